#pragma once

// What one group does in one fixed step. The per-kind updates (the creatures' and the resource blocks')
// belong to the floors above: they are reached through `chunk_group_update_table`, one procedure per kind,
// null for a kind without a per-step rule (a bed, a wall: an empty entry is a kind with nothing to do, not a
// missing hook). The game's installer (`install_game_rules`, game/behaviour/game_rules.h) fills the table
// once at start-up before the group threads step and before any chunk is loaded, and it is read-only
// afterwards; tests fill it with procedures of their own.
//
// A block kind may also have an acting rule: which of its blocks the update has work for (a growing
// bush, a tree worked down with a producer named). With a rule, a step visits only the chunk's acting
// blocks of the kind (game/chunk/acting_blocks.h), which the rule keeps up to date; without one, every
// live block of a kind with an update is visited.

#include "game/chunk/chunk_group.h"
#include "game/object/block_storage.h"
#include "game/object/entity_storage.h"

#include <array>

using Entity_Update_Procedure = void (*)(Entity* creature, f32 dt);
using Block_Update_Procedure = void (*)(Block* block, f32 dt);
// Whether the kind's update has work for the block in its present state. It must hold whenever the
// update would change the block or record anything, and never for a DESTROYED block.
using Block_Acting_Rule = bool (*)(const Block* block);

struct ChunkGroupUpdateTable {
    // In ENTITY_TYPE order (cow, fobble, pig) and BLOCK_TYPE order (bed ... iron ore): index = code - 1.
    std::array<Entity_Update_Procedure, Entity_Kinds::size> entities{};
    std::array<Block_Update_Procedure, Block_Kinds::size> blocks{};
    std::array<Block_Acting_Rule, Block_Kinds::size> block_acts{};
};

extern ChunkGroupUpdateTable chunk_group_update_table;

// Around a frame's steps: each of the group's chunks must be loaded, else "chunk group % contains missing
// chunk %" stops the process. The first also finds the chunks for the frame's steps; the second looks them
// up again only when the chunk table changed since they were found. The per-chunk work before and after the
// steps is empty.
void pre_update_chunk_group(ChunkGroup* group);
void post_update_chunk_group(ChunkGroup* group);

// One fixed step: the live cows, then the live fobbles, then the live pigs, each in storage order; then the
// blocks of each chunk in the group's order (a missing chunk stops the process as above).
void update_chunk_group(ChunkGroup* group, f32 dt);

// One fixed step of a chunk's blocks: kinds in BLOCK_TYPE order, each in storage order, skipping DESTROYED
// (for a kind with an acting rule, only its acting blocks).
void update_chunk(Chunk* chunk, f32 dt);
