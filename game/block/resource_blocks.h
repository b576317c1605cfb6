#pragma once

// What the terrain resources and wheat fields do on their own, one fixed step at a time: a bush or a sown
// wheat field grows to GROWN over about ten simulated seconds; a tree or an iron ore that work brought down
// to health 0, with the player who worked it named as producer, turns into its yield on its own tile for
// that player, is counted as production and is destroyed. Each kind's acting rule (block_acting_rules.h)
// says when its blocks have such work, so a group step reaches only those.
//
// Threads: on the group thread that simulates the block's chunk (or the main thread while the groups are
// parked). Growth touches the block, its chunk's acting set and the group's journal only. A depletion also
// places items and takes item and event ids, which other groups share: its spawn, its records and the tree's
// wake-up of idle fobbles run in one shared-state hold.

#include "game/object/records/block_kinds.h"
#include "game/chunk/chunk_group_update.h"

// Growth per simulated second of a bush or wheat field.
inline constexpr f32 RESOURCE_GROWTH_PER_SECOND = 0.1f;

// A GROWING field grows; every other state is left alone and records nothing.
void update_block(Wheat* wheat, f32 dt);
// An IDLE bush starts again from 0 and grows in the same step; a GROWING one grows.
void update_block(Bush* bush, f32 dt);
// A worked-down tree or ore with a producer depletes; dt is not used.
void update_block(Tree* tree, f32 dt);
void update_block(IronOre* ore, f32 dt);

// The kinds' updates in BLOCK_TYPE order, null for the kinds without one, as
// `ChunkGroupUpdateTable::blocks` holds them.
std::array<Block_Update_Procedure, Block_Kinds::size> block_update_procedures();

// Puts the updates and their acting rules into `chunk_group_update_table`: once at start-up, before any
// chunk is loaded, so that every chunk's acting set is built by the rules it is stepped with.
void install_block_updates();

// Forgets which trees and ores have warned of a yield they can never give (a new world, a test).
void reset_resource_block_warnings();

struct TypeInfo;

// What a depletion sets off above the blocks: a felled tree's logs wake the fobbles whose work waits for a
// stack of that kind, which is the task system's to do (`install_item_announcement_hook` in
// game/task/task_manager.h fills it, called by `install_game_rules`, game/behaviour/game_rules.h). Filled once
// at start-up, before the groups step, and read without a
// lock by the group threads afterwards; a felled tree that finds it empty stops the process, as its
// fobbles would otherwise wait for logs that are there.
struct ResourceBlockHooks {
    // Called outside the shared-state hold with the kind of the stack that became available.
    void (*announce_available_item)(const TypeInfo* item_type) = nullptr;
};
extern ResourceBlockHooks resource_block_hooks;
