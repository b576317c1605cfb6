#pragma once

// A small world for the recorder and player tests: chunk (0, 0) in group 1, chunk (10, 10) in group 2, a
// loaded chunk (5, 5) in no group, and test-local id counters. Everything is torn down after each test.

#include "game/chunk/tilemap.h"
#include "game/item/item_ids.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_manager.h"
#include "tests/game/committed_change_printing.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <vector>

struct Journal_Test_World : testing::Test {
    Test_World world;
    Id_Counter& item_ids = world.item_ids;
    ChunkGroup* group_a = nullptr;
    ChunkGroup* group_b = nullptr;

    static constexpr world_tile TILE_A{3, 4};
    static constexpr world_tile TILE_B{10 * 32 + 1, 10 * 32 + 2};
    static constexpr world_tile TILE_UNGROUPED{5 * 32, 5 * 32};
    static constexpr world_tile TILE_UNLOADED{-100, -100};

    void SetUp() override {
        world.start();
        group_a = grouped_chunk(chunk_key(0, 0))->group;
        group_b = grouped_chunk(chunk_key(10, 10))->group;
        init_chunk(chunk_key(5, 5));
    }

    void TearDown() override {
        reset_authoritative_host();
        deinit_authoritative_players();
        world.stop();
    }

    static Chunk* grouped_chunk(chunk_key key) {
        Chunk* chunk = init_chunk(key);
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        return chunk;
    }

    static CommittedChangeJournal* host() { return &authoritative_host.committed_changes; }
    static std::vector<CommittedWorldChange>& entries(CommittedChangeJournal* journal) { return journal->changes; }
    static std::vector<CommittedWorldChange>& entries(ChunkGroup* group) { return group->committed_changes.changes; }

    // Every journal, so a test can say that exactly one of them holds an entry.
    std::vector<CommittedChangeJournal*> all_journals() {
        std::vector<CommittedChangeJournal*> journals{host()};
        for (ChunkGroup& group : world_tilemap.chunk_groups) journals.push_back(&group.committed_changes);
        return journals;
    }
};
