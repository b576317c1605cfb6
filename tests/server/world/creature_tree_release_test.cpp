// Where a working fobble's behaviour tree goes when the fobble goes: a fobble that starves mid-task, a
// fobble whose destroy is finalised while it still holds a tree, and the groups' reset with fobbles at
// work. Every node is counted through the node allocator; built with the address sanitizer, the leak check
// at exit watches the rest of what these paths free.

#include "game/behaviour/behaviour_builders.h"
#include "game/behaviour/behaviour_node.h"
#include "game/behaviour/fobble_needs.h"
#include "game/behaviour/fobble_update.h"
#include "game/simulation/authoritative_host.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/task/task_lifecycle.h"
#include "targets/server/adapters/world/pending_destroys.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/connection/persistence_state.h"
#include "tests/game/task_seek_test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

constexpr f32 STEP = 1.0f / 240.0f;

struct Node_Count {
    std::vector<void*> allocated;
    std::vector<void*> released;
    std::set<void*> live() const {
        std::multiset<void*> out(allocated.begin(), allocated.end());
        for (void* memory : released) {
            auto at = out.find(memory);
            if (at == out.end()) ADD_FAILURE() << "a node released that was never handed out, or released twice";
            else out.erase(at);
        }
        return {out.begin(), out.end()};
    }
};
Node_Count nodes;

void* count_allocate(std::size_t size, std::size_t align) {
    void* memory = ::operator new(size, std::align_val_t(align));
    nodes.allocated.push_back(memory);
    return memory;
}
void count_release(void* memory, std::size_t size, std::size_t align) {
    nodes.released.push_back(memory);
    ::operator delete(memory, size, std::align_val_t(align));
}

struct Creature_Tree_Release : Task_Seek_World {

    void SetUp() override {
        nodes = {};
        behaviour_node_allocator = {count_allocate, count_release};
        Task_Seek_World::SetUp();
        if (HasFatalFailure()) return;
        install_server_world_change_consumers();
        world.clock.rate = 0.0;  // hunger moves only where a test says so
    }
    void TearDown() override {
        pending_server_destroys.clear();
        reset_server_world_change_consumers();
        reset_server_persistence_state();
        Task_Seek_World::TearDown();
        reset_behaviour_node_allocator();
    }

    // The worker picks up a wood cut as a seek hands it over: its tree is built by its first step.
    Fobble* working(entity_id id, world_tile tile) {
        Fobble* fobble = worker(id);
        WoodCutTask* cut = root_at<WoodCutTask>(tile, fobble->entity.owner_id);
        EXPECT_TRUE(task_assign(&cut->task, fobble));
        update(fobble, STEP);
        EXPECT_EQ(cut->task.state, TASK_STATE::RUNNING);
        EXPECT_NE(fobble->behaviour, nullptr);
        return fobble;
    }
};

TEST_F(Creature_Tree_Release, AStarvedWorkersTreeIsFreedOnceAndItsDestroyFinalisesWithNothingLeft) {
    Fobble* a = working(WORKER_A, {6, 4});
    ASSERT_FALSE(nodes.allocated.empty());
    a->hunger = 0.0f;
    a->entity.health = 1;
    a->starvation_accum = 0.99f;
    world.clock.rate = 1.0;
    update(a, 1.0f);
    ASSERT_TRUE(entity_is_destroyed(a->entity));
    EXPECT_EQ(a->behaviour, nullptr);
    EXPECT_TRUE(nodes.live().empty()) << "the dying fobble's tree goes at its death";

    commit_authoritative_world_changes();
    // The fobble's destroy waits beside its cancelled task's.
    ASSERT_EQ(std::count_if(pending_server_destroys.begin(), pending_server_destroys.end(),
                            [](const ServerPendingDestroy& entry) {
                                return entry.kind == CommittedWorldObjectKind::ENTITY && entry.id == WORKER_A;
                            }),
              1);
    retry_pending_server_destroys();
    EXPECT_TRUE(pending_server_destroys.empty());
    EXPECT_EQ(get_fobble_raw(WORKER_A), nullptr) << "the finalised destroy takes the fobble out of its group";
    EXPECT_TRUE(nodes.live().empty());
}

TEST_F(Creature_Tree_Release, ADestroyFinalisedWhileTheCreatureStillHoldsATreeFreesIt) {
    Fobble* a = working(WORKER_A, {6, 4});
    const std::size_t built = nodes.allocated.size();
    ASSERT_GT(built, 0u);
    // Destroyed by a path other than its own step, its tree still in place.
    a->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    ASSERT_TRUE(record_entity_committed_change(&a->entity, CommittedWorldOperation::DESTROY));
    commit_authoritative_world_changes();
    retry_pending_server_destroys();
    EXPECT_EQ(get_fobble_raw(WORKER_A), nullptr);
    EXPECT_TRUE(nodes.live().empty());
    EXPECT_EQ(nodes.released.size(), built);
}

TEST_F(Creature_Tree_Release, TheGroupsResetFreesTheTreesOfFobblesAtWork) {
    add_fobble(77, BOB, group_b, tile_to_world_center({40, 8}));
    working(WORKER_A, {6, 4});
    working(77, {44, 8});
    working(WORKER_B, {45, 9});
    ASSERT_EQ(nodes.live().size(), nodes.allocated.size());
    world.stop();
    EXPECT_TRUE(nodes.live().empty());
    world.start();  // for the fixture's own teardown
}

}  // namespace
