#pragma once

// A world for tests that need the tile map: runtime values and id counters of the test's own, bound as the
// server binds its own, the game's rules installed by the server's own installer (game/behaviour/game_rules.h),
// and the tile map set up with its eight group threads. A test that wants only some rules (a still world, its
// own leaves or updates) changes the tables after `start`. `stop` stops the threads, resets the world storage,
// empties the rule tables and rebuilds the tile map, so the next test starts from a new one.

#include "engine/math/vec2l.h"
#include "game/object/id_counter.h"
#include "game/object/ids.h"
#include "game/world_clock/world_clock.h"

struct Chunk;
struct ChunkGroup;
struct Player;

// Everything of the game that outlives a test and that a test may change, back to what a new process has:
// the group threads stopped, the players, chunks, groups and stockpiles with their id counters, the contracts,
// the home claims, the host's queue and journals, the budgets and per-player bounds with their refusal
// intervals and address ties, the unloaded creature counts, the exchange's ids, the rule tables and the
// runtime binding. Every test binary but the fuzz entries' runs it before each test (fresh_game_state.cpp),
// so a test starts from the world its fixture makes, whatever ran before it and in whatever order.
void reset_game_state_of_tests();

struct Test_World {
    f32 fixed_step = 1.0f / 240.0f;
    f64 time_scale = 1.0;
    s64 world_seed = 1337;
    Id_Counter block_ids;
    Id_Counter entity_ids;
    Id_Counter item_ids;
    Id_Counter craft_order_ids;
    Id_Counter task_ids;
    WorldClock clock;
    s64 live_craft_order_count = 0;

    Test_World() = default;
    Test_World(const Test_World&) = delete;
    Test_World& operator=(const Test_World&) = delete;

    void start();
    void stop();

    // One frame of the game as the server's stages run it, without network or database: the timetable pass
    // at the clock's time, the queued commands drained, the crossers migrated, the groups stepped by
    // `real_seconds`, the journals committed (to the installed consumer, if any) and the clock advanced.
    void frame(f64 real_seconds);

    // A READY chunk of grass, joined to a group by the ordinary rule.
    static Chunk* grass_chunk_in_a_group(chunk_key key);
    // A READY chunk of grass in a new group of its own: a strip of them makes every chunk border a border
    // between groups, which is where the threaded tests want their creatures and items to cross.
    static Chunk* grass_chunk_in_its_own_group(chunk_key key);

    // A player in the players table with the defaults and an empty task manager of its own.
    static Player* add_player_with_task_manager(player_id id);
};
