#pragma once

// The world of the walking and work leaf tests: the task tests' world for seeking work (player BOB's worker
// A at (2, 3) in group A = chunk (0, 0), worker B in group B = chunk (1, 0), grass chunks on to (4, 0) in B),
// with the real leaves in the tick table, game time standing still (hunger changes nothing) and the leaf
// nodes a test makes freed at its end.

#include "game/behaviour/behaviour_builders.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/walk_leaf.h"
#include "game/behaviour/work_leaves.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_geometry.h"
#include "game/behaviour/fobble_update.h"
#include "game/chunk/block_lookups.h"
#include "game/object/block_storage.h"
#include "tests/game/task_seek_test_world.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <vector>

struct Leaf_World : Task_Seek_World {
    static constexpr f32 STEP = 1.0f / 240.0f;
    std::vector<BehaviourNode*> nodes;
    block_id next_block = 5000;

    void SetUp() override {
        Task_Seek_World::SetUp();
        if (HasFatalFailure()) return;
        reset_behaviour_tick_table();
        install_walk_and_work_leaves();
        world.clock.rate = 0.0;
    }
    void TearDown() override {
        for (BehaviourNode* node : nodes) destroy_behaviour(node);
        reset_behaviour_tick_table();
        Task_Seek_World::TearDown();
    }

    static Fobble* a() { return worker(WORKER_A); }

    BehaviourNode* node(BEHAVIOUR_NODE_TYPE kind) {
        nodes.push_back(make_behaviour_node(kind));
        return nodes.back();
    }
    WalkNode* walk_node() { return behaviour_node_as<BEHAVIOUR_NODE_TYPE::WALK>(node(BEHAVIOUR_NODE_TYPE::WALK)); }

    static BehaviourReturnType tick(BehaviourNode* leaf, Task* task, Fobble* fobble = nullptr) {
        return tick_behaviour_node(fobble ? fobble : a(), leaf, task, STEP);
    }
    static BehaviourReturnType tick(WalkNode* walk, Task* task, Fobble* fobble = nullptr) {
        return tick(&walk->base, task, fobble);
    }

    // Ticks until the leaf answers something other than RUNNING or the limit is reached; the ticks taken.
    static s64 tick_until_done(BehaviourNode* leaf, Task* task, s64 limit, BehaviourReturnType* result) {
        for (s64 i = 1; i <= limit; ++i) {
            *result = tick(leaf, task);
            if (*result != BehaviourReturnType::RUNNING) return i;
        }
        return limit;
    }

    // A block of the kind placed on the tile through the world's storage (occupancy and index included).
    template <class Kind>
    Kind* place(world_tile tile, BLOCK_STATE state = BLOCK_STATE::NONE, player_id owner = BOB) {
        Kind block{};
        block.block.id = next_block++;
        block.block.pos = tile;
        block.block.owner_id = owner;
        block.block.state = state;
        Chunk* chunk = get_chunk(world_tile_to_chunk_key(tile));
        EXPECT_NE(chunk, nullptr);
        EXPECT_TRUE(insert_block_into_world_storage(chunk, block)) << sprint("%", tile);
        return get_kind_from_chunk_raw<Kind>(tile, block.block.id);
    }

    static void stand(Fobble* fobble, world_tile tile) {
        fobble->entity.p = tile_to_world_center(tile);
        fobble->entity.v = {};
        fobble->entity.a = {};
    }
};
