// Craft trees that end before their cycle can close, run by the real fobble step, tree and leaves on the
// group threads, frames as the server runs them (the scheduling after the commands, the crossers'
// migration, the groups' step): the order goes back to waiting with one UPDATE and is scheduled again the
// next frame, or, when its own cycle was running, the cycle is abandoned; a removal still ends in one
// DESTROY. Then the command stage adds and removes orders while workers of two groups finish MANY orders in
// the same frames, and the live craft-order count keeps to the orders that exist.

#include "game/behaviour/behaviour_tick.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/behaviour/fobble_update.h"
#include "game/item/item_store.h"
#include "tests/game/craft_order_test_world.h"
#include "tests/game/leaf_test_world.h"

#include <functional>
#include <random>

namespace {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

constexpr f64 FRAME = 1.0 / 60.0;

struct Craft_Flows : Craft_Order_World_Of<Leaf_World> {
    Craft_Flows() { workshop_owner = BOB; }

    void SetUp() override {
        Craft_Order_World_Of<Leaf_World>::SetUp();
        if (HasFatalFailure()) return;
        chunk_group_update_table = {};
        install_fobble_update(&chunk_group_update_table);
        for (entity_id id : {WORKER_A, WORKER_B}) worker(id)->entity.health = 100;
        put(workshop(), WORKSHOP_TILE, 8, type_of<ItemWheat>(), BOB);
    }
    void TearDown() override {
        chunk_group_update_table = {};
        Craft_Order_World_Of<Leaf_World>::TearDown();
    }

    // One frame: the command stage's scheduling, the crossers' migration, the groups' step.
    static void frame() {
        schedule_authoritative_workshop_crafts();
        migrate_group_crossers();
        run_chunk_groups(FRAME);
    }
    static bool run_until(const std::function<bool()>& done, s64 limit = 3000) {
        for (s64 i = 0; i < limit; ++i) {
            frame();
            if (done()) return true;
        }
        return false;
    }
    static CraftOrder* order_of(craftorder_id id) { return find_workshop_craft_order(shop(), id); }
    static const CraftTask* held_craft(entity_id fobble) {
        const Task* task = get_task(worker(fobble)->taskid);
        return task && task->task_type == type_of<CraftTask>() ? task_as<CraftTask>(task) : nullptr;
    }
    // A worker that starves at its next step.
    void starve_next_step(entity_id fobble) {
        world.clock.rate = 1.0;
        Fobble* f = worker(fobble);
        f->hunger = 0.0f;
        f->entity.health = 1;
        f->starvation_accum = 0.999f;
    }
    // The order's revision rose by exactly one and its last change is that UPDATE.
    static void expect_one_update(craftorder_id id, u64 revision_before) {
        EXPECT_EQ(order_of(id)->revision, revision_before + 1);
        const std::vector<CommittedWorldChange> published = changes(Kind::CRAFT_ORDER);
        ASSERT_FALSE(published.empty());
        EXPECT_EQ(published.back(), (CommittedWorldChange{Kind::CRAFT_ORDER, Op::UPDATE, id, revision_before + 1, WORKSHOP}));
    }
};

TEST_F(Craft_Flows, ASecondOrderMeetingARunningCycleWaitsAgainAndARemovalEndsInOneDestroy) {
    worker(WORKER_A)->abilities.crafting = 0;  // its cycle never closes by itself
    const craftorder_id first = order(type_of<Flour>(), 5);
    const craftorder_id second = order(type_of<Flour>(), 5);
    ASSERT_TRUE(run_until([&] { return held_craft(WORKER_A) && held_craft(WORKER_B); }, 10));
    EXPECT_EQ(held_craft(WORKER_A)->craftorderid, first);
    EXPECT_EQ(held_craft(WORKER_B)->craftorderid, second);

    ASSERT_TRUE(run_until([&] { return order_of(second)->state == CRAFT_ORDER_STATE::NONE; }));
    // The first order's cycle runs on: its recipe, its order, its worker.
    EXPECT_EQ(shop()->workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_EQ(shop()->active_craftorder_id, first);
    EXPECT_EQ(order_of(first)->state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(order_of(second)->revision, 3u);  // created, scheduled, released
    EXPECT_EQ(get_task(worker(WORKER_B)->taskid), nullptr);

    // Removing the running order ends its cycle and its tree; the released one is scheduled again.
    forget_changes();
    ASSERT_TRUE(remove(BOB, first).ok);
    EXPECT_EQ(changes(Kind::CRAFT_ORDER),
              (std::vector<CommittedWorldChange>{{Kind::CRAFT_ORDER, Op::DESTROY, first, 2, WORKSHOP}}));
    EXPECT_EQ(shop()->workshopstate, WORKSHOP_STATE::IDLE);
    frame();
    EXPECT_EQ(order_of(second)->state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(live_orders(), 1);
}

TEST_F(Craft_Flows, AWorkerStarvingOnItsWayLeavesItsOrderWaitingForTheNextFrame) {
    const craftorder_id id = order(type_of<Flour>(), 2);
    ASSERT_TRUE(run_until([&] { return held_craft(WORKER_A) != nullptr; }, 1));
    ASSERT_EQ(worker(WORKER_A)->state, FOBBLE_STATE::WALKING);
    const u64 revision = order_of(id)->revision;
    forget_changes();
    starve_next_step(WORKER_A);
    ASSERT_TRUE(run_until([&] { return order_of(id)->state == CRAFT_ORDER_STATE::NONE; }, 2));
    expect_one_update(id, revision);
    EXPECT_EQ(shop()->workshopstate, WORKSHOP_STATE::IDLE);
    // The next frame makes the tree again.
    frame();
    EXPECT_EQ(order_of(id)->state, CRAFT_ORDER_STATE::INPROGRESS);
}

TEST_F(Craft_Flows, ACrafterStarvingMidCycleAbandonsTheCycle) {
    worker(WORKER_A)->abilities.crafting = 0;
    const craftorder_id id = order(type_of<Flour>(), 2);
    ASSERT_TRUE(run_until([&] { return shop()->workshopstate == WORKSHOP_STATE::CRAFTING; }));
    ASSERT_EQ(shop()->active_craftorder_id, id);
    const u64 revision = order_of(id)->revision;
    forget_changes();
    starve_next_step(WORKER_A);
    ASSERT_TRUE(run_until([&] { return order_of(id)->state == CRAFT_ORDER_STATE::NONE; }, 2));
    expect_one_update(id, revision);
    EXPECT_EQ(shop()->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_FALSE(shop()->has_active_recipe);
    EXPECT_EQ(shop()->active_craftorder_id, 0u);
    // The consumed inputs are not given back: 4 of the 8 are left.
    EXPECT_EQ(sum_items_of_type_in_storage(&shop()->item_slots, type_of<ItemWheat>()), 4);
    frame();
    EXPECT_EQ(order_of(id)->state, CRAFT_ORDER_STATE::INPROGRESS);
}

// Two groups' workers finish MANY orders while the command stage adds and removes orders every frame.
using Craft_Order_Threads = Craft_Flows;

TEST_F(Craft_Order_Threads, OrdersAddedAndRemovedWhileCyclesFinishKeepTheLiveCount) {
    constexpr world_tile SECOND_TILE{36, 9};
    Workshop* made = place<Workshop>(SECOND_TILE, BLOCK_STATE::NONE, BOB);
    ASSERT_NE(made, nullptr);
    // `place` numbers blocks itself: the second workshop is found by what it got.
    const block_id second_id = made->block.id;
    made->type = WORKSHOP_TYPE::MILL;
    made->workshopstate = WORKSHOP_STATE::IDLE;
    put(workshop(), WORKSHOP_TILE, 4000, type_of<ItemWheat>(), BOB);
    put({OWNER_KIND::WORKSHOP, second_id}, SECOND_TILE, 4000, type_of<ItemWheat>(), BOB);
    for (entity_id id : {WORKER_A, WORKER_B}) worker(id)->abilities.crafting = 40;

    std::mt19937 draw(7);
    s64 finished_cycles = 0;
    for (s64 f = 0; f < 600; ++f) {
        const bool here = draw() % 2 == 0;
        const world_tile tile = here ? WORKSHOP_TILE : SECOND_TILE;
        const block_id id = here ? WORKSHOP : second_id;
        if (draw() % 3 != 0) {
            // A full workshop refuses the order and changes nothing; the count must hold either way.
            const bool full = shop(id, tile)->orders.size() >= WORKSHOP_CRAFT_ORDER_LIMIT;
            EXPECT_EQ(add(BOB, CRAFT_ORDER_TYPE::MANY, type_of<Flour>(), 1 + static_cast<s32>(draw() % 3), tile, id).ok, !full);
        } else {
            const Workshop* at = shop(id, tile);
            if (!at->orders.empty()) {
                const craftorder_id gone = at->orders[draw() % at->orders.size()].id;
                EXPECT_TRUE(remove(BOB, gone, tile, id).ok);
            }
        }
        const s64 before = static_cast<s64>(shop()->orders.size() + shop(second_id, SECOND_TILE)->orders.size());
        frame();
        commit_authoritative_world_changes();
        const s64 after = static_cast<s64>(shop()->orders.size() + shop(second_id, SECOND_TILE)->orders.size());
        finished_cycles += before - after;
        ASSERT_EQ(live_orders(), after) << "frame " << f;
    }
    // The cycles did close orders on the group threads while the commands ran.
    EXPECT_GT(finished_cycles, 0);
}

}  // namespace
