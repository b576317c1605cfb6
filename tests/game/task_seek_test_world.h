#pragma once

// The task tests' world grown for seeking work: the player BOB has a worker in each of the two groups
// (WORKER_A in A, WORKER_B in B), READY grass chunks run from (0, 0) to (4, 0), and "now" for deferrals
// and retry slots is the fixture's `now`, stepped by the test.

#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/task/task_clock.h"
#include "game/task/task_selection.h"
#include "tests/game/task_test_world.h"

struct Task_Seek_World : Task_Test_World {
    static constexpr entity_id WORKER_A = 9;
    static constexpr world_tile WORKER_A_TILE{2, 3};
    f64 now = 100.0;

    void SetUp() override {
        Task_Test_World::SetUp();
        if (HasFatalFailure()) return;
        set_task_clock_source(&now);
        for (s64 x = 2; x <= 4; ++x) ASSERT_NE(Test_World::grass_chunk_in_a_group(chunk_key(x, 0)), nullptr);
        add_fobble(WORKER_A, BOB, group_a, tile_to_world_center(WORKER_A_TILE));
    }

    void TearDown() override {
        set_task_clock_source(nullptr);
        task_seek_shortcut_enabled = true;
        Task_Test_World::TearDown();
    }

    static Fobble* add_fobble(entity_id id, player_id owner, ChunkGroup* group, world_pos p) {
        Fobble fobble{};
        fobble.entity.id = id;
        fobble.entity.owner_id = owner;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        fobble.entity.p = p;
        EXPECT_TRUE(entity_storage_add(&group->entities, fobble));
        register_entity_in_group(id, group);
        return get_fobble(id);
    }

    static Fobble* worker(entity_id id) { return get_fobble(id); }
    static std::vector<task_id>& queue(player_id owner = BOB) { return manager(owner)->taskqueue; }

    // A stored root of the kind at the tile, queued.
    template <class Kind>
    static Kind* root_at(world_tile tile, player_id owner = BOB) {
        Kind task = fresh<Kind>(owner);
        task.task.location = tile;
        return task_add_root(manager(owner), task);
    }

    // A build task at the tile with one haul child.
    static BuildTask* build_with_haul(world_tile tile, block_id block, player_id owner = BOB) {
        return add_build_task(manager(owner), tile, block, owner, true);
    }
    static Task* first_child(const Task* parent) { return get_task(parent->children.at(0)); }
};
