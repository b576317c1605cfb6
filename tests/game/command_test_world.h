#pragma once

// The small world of the command tests: chunk (0, 0) READY grass in a group, with one WATER tile; chunk
// (1, 0) READY grass beside it; chunk (5, 5) loaded but not generated; everything else unloaded. Players:
// ACTOR and OTHER with task managers, NO_TASKS without one. Commands run through the host's queue and drain.
// Ids come from the world's own counters.

#include "game/chunk/chunk.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/block_lookups.h"
#include "game/object/block_storage.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <vector>

struct Command_Test_World : testing::Test {
    static constexpr player_id ACTOR = 7;
    static constexpr player_id OTHER = 8;
    static constexpr player_id NO_TASKS = 9;
    static constexpr world_tile WATER{7, 8};
    static constexpr world_tile NOT_READY{5 * 32 + 1, 5 * 32 + 1};
    static constexpr world_tile UNLOADED{-100, -100};

    Test_World world;
    Chunk* home = nullptr;
    Chunk* east = nullptr;
    Chunk* generating = nullptr;

    void SetUp() override {
        world.start();
        home = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
        east = Test_World::grass_chunk_in_a_group(chunk_key(1, 0));
        generating = init_chunk(chunk_key(5, 5));
        home->tiles[static_cast<std::size_t>(chunk_tile_index(WATER))] = TILE_TYPE::WATER;
        reset_authoritative_host();
        for (player_id id : {ACTOR, OTHER, NO_TASKS}) {
            Player player;
            init_player_defaults(&player);
            player.id = id;
            if (id != NO_TASKS) {
                player.task_manager = new TaskManager;
                init_task_manager(player.task_manager);
            }
            authoritative_players.emplace(id, std::move(player));
        }
    }

    void TearDown() override {
        reset_authoritative_host();
        deinit_authoritative_players();
        world.stop();
    }

    // Through the queue and the drain, as a request's command runs.
    static AuthoritativeCommandResult run(player_id actor, const PlayerCommand& command) {
        EXPECT_TRUE(enqueue_authoritative_game_command(actor, command));
        EXPECT_EQ(drain_authoritative_game_commands(), 1);
        return authoritative_host.last_result;
    }

    static TaskManager* manager(player_id id) { return get_player(id)->task_manager; }

    // Every change recorded since the last commit: the host journal's, then each group's.
    static std::vector<CommittedWorldChange> recorded_changes() {
        std::vector<CommittedWorldChange> all = authoritative_host.committed_changes.changes;
        for (const ChunkGroup& group : world_tilemap.chunk_groups)
            all.insert(all.end(), group.committed_changes.changes.begin(), group.committed_changes.changes.end());
        return all;
    }
    static s64 changes_of(CommittedWorldObjectKind kind, CommittedWorldOperation operation) {
        s64 n = 0;
        for (const CommittedWorldChange& change : recorded_changes()) n += change.kind == kind && change.operation == operation;
        return n;
    }

    // What a refused command must leave as it found it.
    struct World_Counts {
        s64 blocks = 0;
        s64 tasks = 0;
        std::vector<task_id> actor_queue;
        s64 changes = 0;
        bool operator==(const World_Counts&) const = default;
    };
    World_Counts counts() const {
        World_Counts c;
        for (const Chunk* chunk : {home, east, generating}) c.blocks += static_cast<s64>(chunk->blocks.count);
        for (auto& [id, player] : authoritative_players)
            if (player.task_manager) c.tasks += static_cast<s64>(player.task_manager->tasks->count);
        c.actor_queue = manager(ACTOR)->taskqueue;
        c.changes = static_cast<s64>(recorded_changes().size());
        return c;
    }

    // A block of the kind stored on the tile with the id and no owner, complete (BUILDING cleared), as
    // generation and hydration leave a resource; the stored block.
    template <class Kind>
    Kind* place(world_tile tile, block_id id) {
        world.block_ids.raise_past(id);  // as a load keeps the counter past the ids it read
        Kind block{};
        block.block.id = id;
        block.block.pos = tile;
        EXPECT_TRUE(insert_block_into_world_storage(get_chunk(tile), block)) << id;
        return get_kind_from_chunk_raw<Kind>(tile, id);
    }

    // Makes the task id `ahead` places past the counter's next one taken, so that the task that would get
    // it is refused by its storage: a finished task of OTHER holds it.
    void take_task_id_ahead(u64 ahead) {
        SleepTask blocker{};
        blocker.task.id = world.task_ids.peek() + ahead;
        blocker.task.owner_id = OTHER;
        blocker.task.state = TASK_STATE::COMPLETED;
        ASSERT_TRUE(task_storage_add(manager(OTHER)->tasks, blocker));
    }
};
