// The frame's craft scheduling: which workshop and which of its orders get a tree, the tree's shape (one haul
// per short input row, for the whole shortfall), its publication, and the undo of a tree whose child the
// storage refuses.

#include "game/task/task_lookup.h"
#include "game/block/workshop_placement.h"
#include "game/task/task_trees.h"
#include "tests/game/craft_order_test_world.h"

#include <string>

namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

// Tile x 40 lies in chunk (1, 0), which spans x 32 to 63, so this workshop stands in group B while
// the fixture's own stands in group A.
constexpr block_id SECOND_WORKSHOP = 102;
constexpr world_tile SECOND_WORKSHOP_TILE{40, 9};

// Orders are handed about by id and looked up again at each check, so a test reads the stored
// order as the scheduler left it and not a copy made earlier.
struct Craft_Scheduling : Craft_Order_World {
    // A waiting order put straight into the list (the command would refuse some of these).
    static craftorder_id put_order(CRAFT_ORDER_TYPE type, const TypeInfo* item, s32 amount, Workshop* workshop = shop()) {
        // The id is set when the order is made, before it enters the list, so the id of this local
        // copy also finds the stored order.
        CraftOrder order = make_craft_order(type, item, amount);
        workshop->orders.push_back(order);
        return order.id;
    }
    // Searches a single workshop's list: an order of the second workshop is found only when that
    // workshop is passed along with its id.
    static CraftOrder* order_of(craftorder_id id, Workshop* workshop = shop()) {
        return find_workshop_craft_order(workshop, id);
    }
    // `place` counts root tasks only, as children never enter the queue. at() throws when the
    // queue is shorter, so a missing tree fails the test here instead of reading past the end.
    static CraftTask* root_at(std::size_t place, player_id owner = ADA) {
        return task_as<CraftTask>(get_task(manager(owner)->taskqueue.at(place)));
    }
    // Keeps the order of the root's child list, which lets a test compare haul i with the i-th
    // short input row.
    static std::vector<CraftHaulTask*> hauls(const Task* root) {
        std::vector<CraftHaulTask*> out;
        for (task_id id : root->children) out.push_back(task_as<CraftHaulTask>(get_task(id)));
        return out;
    }
    // Builds an idle mill in the already loaded chunk (1, 0). Its owner is ADA too, so the trees
    // of both workshops land in one queue and their order can be compared.
    Workshop* add_second_workshop() {
        Workshop second{};
        second.block.id = SECOND_WORKSHOP;
        second.block.pos = SECOND_WORKSHOP_TILE;
        second.block.owner_id = ADA;
        second.type = WORKSHOP_TYPE::MILL;
        second.workshopstate = WORKSHOP_STATE::IDLE;
        Chunk* b = get_chunk(chunk_key(1, 0));
        EXPECT_TRUE(kind_storage_add(&b->blocks, second));
        register_block_chunk(SECOND_WORKSHOP, b->key);
        note_workshop_chunk(b);
        // Looks the workshop up in the chunk: callers must change the stored record, since the
        // local `second` ends with this call.
        return shop(SECOND_WORKSHOP, SECOND_WORKSHOP_TILE);
    }
};

// One tree covers one cycle, not the whole order. The order is for 2 Flour, but a cycle takes 4
// ItemWheat and 4 are held, so the shortfall is 0 and the root has no haul, although both cycles
// together would need 8.
TEST_F(Craft_Scheduling, AWorkshopHoldingEveryInputGetsALoneRootPublishedAsOneTree) {
    put(workshop(), WORKSHOP_TILE, 4, type_of<ItemWheat>());
    const craftorder_id id = order(type_of<Flour>(), 2);
    // Empties the journals of whatever the setup and the order command recorded, so the counts
    // below belong to the scheduling alone.
    forget_changes();

    ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
    ASSERT_EQ(manager(ADA)->taskqueue.size(), 1u);
    const CraftTask* root = root_at(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->task.task_type, type_of<CraftTask>());
    EXPECT_EQ(root->task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(root->task.owner_id, ADA);
    EXPECT_EQ(root->task.parent_id, 0u);
    EXPECT_EQ(root->task.revision, 1u);
    EXPECT_EQ(root->task.location, WORKSHOP_TILE);
    EXPECT_EQ(root->workshopid, WORKSHOP);
    EXPECT_EQ(root->craftorderid, id);
    EXPECT_EQ(root->item_type, type_of<Flour>());
    EXPECT_TRUE(root->task.children.empty());

    EXPECT_EQ(order_of(id)->state, CRAFT_ORDER_STATE::INPROGRESS);
    // The last field is the scope: the workshop for the order's change, 0 for the tree's.
    EXPECT_EQ(changes(Kind::CRAFT_ORDER), (std::vector<CommittedWorldChange>{{Kind::CRAFT_ORDER, Op::UPDATE, id, 2, WORKSHOP}}));
    EXPECT_EQ(changes(Kind::TASK_TREE), (std::vector<CommittedWorldChange>{{Kind::TASK_TREE, Op::CREATE, root->task.id, 1, 0}}));
    // The order's update and the tree's creation are all that is recorded; a change for each task
    // or for the workshop would raise this number.
    EXPECT_EQ(journal_size(), 2);
    // The workshop's state is the crafters' to change.
    EXPECT_EQ(shop()->workshopstate, WORKSHOP_STATE::IDLE);
}

// The cases share one mill, so each must leave it without stock and without orders, or the next
// case would compute its shortfall from leftovers.
TEST_F(Craft_Scheduling, EachShortInputRowGetsOneHaulForItsWholeShortfallInRowOrder) {
    struct Row {
        const TypeInfo* item;
        s32 amount;
    };
    struct Case {
        std::string name;
        const TypeInfo* output;
        std::vector<Row> held;
        std::vector<Row> hauled;
    };
    // The third case shows the sum: ItemBed needs 2 Log and 3 ItemWheat. With 5 Log held that row
    // is covered and gets no haul, and its surplus helps no other row; with 1 ItemWheat held the
    // haul is for 3 - 1 = 2.
    const std::vector<Case> cases = {
        {"2 Log needed, 1 held", type_of<Axe>(), {{type_of<Log>(), 1}}, {{type_of<Log>(), 1}}},
        {"two short rows", type_of<ItemBed>(), {}, {{type_of<Log>(), 2}, {type_of<ItemWheat>(), 3}}},
        {"second row short only", type_of<ItemBed>(), {{type_of<Log>(), 5}, {type_of<ItemWheat>(), 1}},
         {{type_of<ItemWheat>(), 2}}},
        {"other kinds held count for nothing", type_of<Axe>(), {{type_of<Flour>(), 9}}, {{type_of<Log>(), 2}}},
    };
    for (const Case& c : cases) {
        for (const Row& row : c.held) put(workshop(), WORKSHOP_TILE, row.amount, row.item);
        order(c.output);
        ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1) << c.name;
        // A new root is added at the back, so the last entry is this case's tree whether or not
        // roots of earlier cases are still queued.
        const CraftTask* root = root_at(manager(ADA)->taskqueue.size() - 1);
        const std::vector<CraftHaulTask*> children = hauls(&root->task);
        // Must stop the test on a mismatch, because the loop below uses the same index for
        // `children` and `c.hauled`.
        ASSERT_EQ(children.size(), c.hauled.size()) << c.name;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const CraftHaulTask* haul = children[i];
            ASSERT_NE(haul, nullptr) << c.name;
            EXPECT_EQ(haul->item_type, c.hauled[i].item) << c.name << " row " << i;
            EXPECT_EQ(haul->itemamount, c.hauled[i].amount) << c.name << " row " << i;
            EXPECT_EQ(haul->task.parent_id, root->task.id) << c.name;
            EXPECT_EQ(haul->task.owner_id, ADA) << c.name;
            EXPECT_EQ(haul->task.state, TASK_STATE::QUEUED) << c.name;
            EXPECT_EQ(haul->task.location, WORKSHOP_TILE) << c.name;
            EXPECT_EQ(haul->workshopid, WORKSHOP) << c.name;
            EXPECT_EQ(haul->haul_state, HAUL_STATE::START) << c.name;
            EXPECT_FALSE(haul->has_found_item) << c.name;
            // The root takes its id before its children do; the test of the refused child relies
            // on this numbering.
            EXPECT_GT(haul->task.id, root->task.id) << c.name;
            // Children are stored, never queued.
            EXPECT_EQ(std::count(manager(ADA)->taskqueue.begin(), manager(ADA)->taskqueue.end(), haul->task.id), 0)
                << c.name;
        }
        // The next case starts from an empty store and no waiting order.
        deinit_workshop_authoritative_runtime(shop());
        // Scheduling starts a new cycle only in an IDLE workshop, so the state is set again after
        // the runtime has been torn down.
        shop()->workshopstate = WORKSHOP_STATE::IDLE;
    }
}

TEST_F(Craft_Scheduling, OneTreePerWorkshopAndFrameAndEachAsksForTheFullShortfall) {
    put(workshop(), WORKSHOP_TILE, 1, type_of<Log>());
    const craftorder_id first = order(type_of<Axe>());
    const craftorder_id second = order(type_of<Axe>());

    ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
    EXPECT_EQ(order_of(first)->state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(order_of(second)->state, CRAFT_ORDER_STATE::NONE);
    // The workshop stays IDLE, so the next frame serves the next order; the log the first tree hauls for
    // is not there yet and does not count.
    ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
    EXPECT_EQ(order_of(second)->state, CRAFT_ORDER_STATE::INPROGRESS);
    ASSERT_EQ(manager(ADA)->taskqueue.size(), 2u);
    for (std::size_t place : {0u, 1u}) {
        const std::vector<CraftHaulTask*> children = hauls(&root_at(place)->task);
        ASSERT_EQ(children.size(), 1u);
        // Both trees compute 2 needed less the same 1 held, which is 1. The first tree reserves
        // nothing of the stock, and its haul is not subtracted for the second.
        EXPECT_EQ(children[0]->itemamount, 1);
    }
    EXPECT_EQ(root_at(1)->craftorderid, second);
    // Both orders are in progress by now, so an idle workshop alone is no reason for another tree.
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 0);
}

TEST_F(Craft_Scheduling, OrdersThatCannotRunArePassedOverForTheNextWaitingOne) {
    struct Case {
        std::string name;
        CRAFT_ORDER_TYPE type;
        s32 amount;
        CRAFT_ORDER_STATE state;
    };
    for (const Case& c : std::vector<Case>{
             {"MANY of 0", CRAFT_ORDER_TYPE::MANY, 0, CRAFT_ORDER_STATE::NONE},
             {"MANY below 0", CRAFT_ORDER_TYPE::MANY, -3, CRAFT_ORDER_STATE::NONE},
             {"kind NONE", CRAFT_ORDER_TYPE::NONE, 1, CRAFT_ORDER_STATE::NONE},
             {"already in progress", CRAFT_ORDER_TYPE::INFINITE, 0, CRAFT_ORDER_STATE::INPROGRESS},
         }) {
        // The order to be skipped goes in first: list order decides, so it would get the tree if
        // it were able to run.
        const craftorder_id skipped = put_order(c.type, type_of<Flour>(), c.amount);
        order_of(skipped)->state = c.state;
        // An INFINITE order with amount 0 is served, while the MANY order of 0 above is not: the
        // amount counts only for MANY.
        const craftorder_id next = put_order(CRAFT_ORDER_TYPE::INFINITE, type_of<Flour>(), 0);
        ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1) << c.name;
        EXPECT_EQ(root_at(manager(ADA)->taskqueue.size() - 1)->craftorderid, next) << c.name;
        EXPECT_EQ(order_of(skipped)->state, c.state) << c.name;
        // Empties the list so that the next case's skipped order is again the first one.
        shop()->orders.clear();
    }
}

TEST_F(Craft_Scheduling, WorkshopsThatCannotTakeATreeGetNoneAndTheirOrdersWait) {
    constexpr player_id NO_MANAGER = 5;
    // A player who is known but has no task manager. This keeps that case apart from owner 77, who
    // is not set up as a player at all.
    Player bare;
    init_player_defaults(&bare);
    bare.id = NO_MANAGER;
    authoritative_players[NO_MANAGER] = bare;
    struct Case {
        std::string name;
        void (*prepare)(Workshop*);
    };
    // Each case spoils one condition of a workshop that could otherwise take a tree, so a tree
    // that appears points to the one check that failed.
    const std::vector<Case> cases = {
        {"crafting", [](Workshop* w) { w->workshopstate = WORKSHOP_STATE::CRAFTING; }},
        {"not yet placed", [](Workshop* w) { w->workshopstate = WORKSHOP_STATE::NONE; }},
        {"under construction", [](Workshop* w) { w->block.state = BLOCK_STATE::BUILDING; }},
        {"destroyed", [](Workshop* w) { w->block.state = BLOCK_STATE::DESTROYED; }},
        {"chunk not ready",
         [](Workshop* w) { get_chunk(w->block.pos)->generation_state = ChunkGenerationState::GENERATING_TILES; }},
        {"owner without task manager", [](Workshop* w) { w->block.owner_id = NO_MANAGER; }},
        {"owner unknown", [](Workshop* w) { w->block.owner_id = 77; }},
        {"recipe of another workshop type", [](Workshop* w) { w->type = WORKSHOP_TYPE::BAKERY; }},
    };
    const craftorder_id id = order(type_of<Flour>());
    for (const Case& c : cases) {
        forget_changes();
        c.prepare(shop());
        EXPECT_EQ(schedule_authoritative_workshop_crafts(), 0) << c.name;
        EXPECT_EQ(order_of(id)->state, CRAFT_ORDER_STATE::NONE) << c.name;
        // A count of 0 also rules out tasks that were stored but never queued, which the queue
        // alone would not show.
        EXPECT_EQ(manager(ADA)->tasks->count, 0) << c.name;
        EXPECT_EQ(journal_size(), 0) << c.name;
        // Back to a built, idle mill of ADA in a READY chunk.
        shop()->workshopstate = WORKSHOP_STATE::IDLE;
        shop()->block.state = BLOCK_STATE::NONE;
        shop()->block.owner_id = ADA;
        shop()->type = WORKSHOP_TYPE::MILL;
        get_chunk(WORKSHOP_TILE)->generation_state = ChunkGenerationState::READY;
    }
    // The same order gets its tree once everything is restored, which proves that the zeros above
    // came from the spoiled conditions and not from the order.
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 1);
}

TEST_F(Craft_Scheduling, ACycleUnderWayWhoseOrderWaitsGetsItsTaskBackWithoutHauls) {
    // The mill holds no ItemWheat: a new cycle of Flour would need a haul, the one under way needs none.
    const craftorder_id earlier = put_order(CRAFT_ORDER_TYPE::MANY, type_of<Flour>(), 1);
    // Stands behind `earlier` in the list, so choosing by list order would give the wrong one: a
    // running cycle goes by `active_craftorder_id` instead.
    const craftorder_id cycling = put_order(CRAFT_ORDER_TYPE::MANY, type_of<Flour>(), 3);
    Workshop* mill = shop();
    // A cycle half done, set up by hand: state, recipe, progress and order id together describe
    // it. Entry 0 of the test catalogue is Flour, the item of both orders.
    mill->workshopstate = WORKSHOP_STATE::CRAFTING;
    mill->active_recipe = recipe_catalogue[0];
    mill->has_active_recipe = true;
    mill->craft_progress = 0.5f;
    mill->active_craftorder_id = cycling;
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 1);
    EXPECT_EQ(order_of(cycling)->state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(order_of(earlier)->state, CRAFT_ORDER_STATE::NONE) << "a crafting workshop starts no other cycle";
    ASSERT_EQ(manager(ADA)->taskqueue.size(), 1u);
    const CraftTask* root = root_at(0);
    EXPECT_EQ(root->craftorderid, cycling);
    EXPECT_TRUE(root->task.children.empty());
    EXPECT_EQ(mill->workshopstate, WORKSHOP_STATE::CRAFTING);
    // Exact comparison is right here: 0.5 has an exact float value, and handing the task back must
    // not touch the progress.
    EXPECT_EQ(mill->craft_progress, 0.5f);
    // Its task holds the order now: nothing more while the cycle runs.
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 0);

    // A cycle of no order in memory, or one whose order has its task, is given nothing.
    for (craftorder_id cycle_of : {craftorder_id{0}, craftorder_id{999}}) {
        // With no matching order in the list the scheduler does not fall back on `earlier`,
        // although that one is waiting and could run.
        mill->active_craftorder_id = cycle_of;
        EXPECT_EQ(schedule_authoritative_workshop_crafts(), 0) << cycle_of;
        EXPECT_EQ(order_of(earlier)->state, CRAFT_ORDER_STATE::NONE) << cycle_of;
    }
}

TEST_F(Craft_Scheduling, AFirstOrderWithoutRecipeBlocksItsWorkshopButNotOthers) {
    // The test catalogue has no recipe for Gold, so the order is put straight into the list, ahead
    // of a valid one.
    put_order(CRAFT_ORDER_TYPE::MANY, type_of<Gold>(), 1);
    const craftorder_id valid = order(type_of<Flour>());
    Workshop* second = add_second_workshop();
    const craftorder_id elsewhere = put_order(CRAFT_ORDER_TYPE::MANY, type_of<Axe>(), 1, second);
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 1);
    EXPECT_EQ(order_of(elsewhere, second)->state, CRAFT_ORDER_STATE::INPROGRESS);
    // Repeated frames show that the block lasts: unlike the orders that are passed over, this one
    // holds its place, and the valid order behind it keeps waiting.
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(schedule_authoritative_workshop_crafts(), 0) << frame;
    EXPECT_EQ(order_of(valid)->state, CRAFT_ORDER_STATE::NONE);
}

TEST_F(Craft_Scheduling, EveryWorkshopIsServedInTheSameFrame) {
    Workshop* second = add_second_workshop();
    const craftorder_id here = order(type_of<Flour>());
    const craftorder_id there = put_order(CRAFT_ORDER_TYPE::MANY, type_of<Axe>(), 1, second);
    // The return value counts trees over all workshops, so the limit of one tree a frame holds for
    // each workshop and not for the world.
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 2);
    EXPECT_EQ(order_of(here)->state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(order_of(there, second)->state, CRAFT_ORDER_STATE::INPROGRESS);
    // Chunk storage order: chunk (0, 0) was loaded first.
    EXPECT_EQ(root_at(0)->workshopid, WORKSHOP);
    EXPECT_EQ(root_at(1)->workshopid, SECOND_WORKSHOP);
    EXPECT_EQ(changes(Kind::TASK_TREE).size(), 2u);
}

TEST_F(Craft_Scheduling, ARefusedChildTakesTheWholeTreeAwayAndTheOrderWaits) {
    const craftorder_id id = order(type_of<ItemBed>());
    // The second child's id is already held by another player's task: the storage refuses it.
    const task_id root_id = world.task_ids.peek();
    GatherTask blocker{};
    blocker.task.id = root_id + 2;
    blocker.task.owner_id = BOB;
    // The blocker sits in BOB's storage and still stops a task of ADA's, as task ids are unique
    // across managers. The first child is stored by then, so there is real work to undo.
    ASSERT_NE(task_add_to_storage(manager(BOB), blocker), nullptr);
    manager(ADA)->taskqueue.push_back(4242);  // an entry of the queue that must keep its place
    forget_changes();

    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 0);
    EXPECT_EQ(order_of(id)->state, CRAFT_ORDER_STATE::NONE);
    EXPECT_EQ(manager(ADA)->tasks->count, 0);
    // The undo may take out only its own root; emptying the queue or cutting it to a fixed length
    // would lose this entry.
    EXPECT_EQ(manager(ADA)->taskqueue, std::vector<task_id>{4242});
    EXPECT_EQ(get_task(root_id), nullptr);
    EXPECT_EQ(get_task(root_id + 1), nullptr);
    // Nothing may stay in the journal for a tree that was withdrawn, or readers would learn of
    // tasks that do not exist.
    EXPECT_EQ(journal_size(), 0);

    // Ids are never given back: the next frame's tree starts above every id taken.
    const task_id next = world.task_ids.peek();
    EXPECT_GT(next, root_id + 2);
    ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
    // The retry succeeds because its ids lie past the blocker's. Its root is at place 1, behind
    // the entry 4242 that kept place 0.
    EXPECT_EQ(root_at(1)->task.id, next);
}

// Calls the undo directly on a complete tree, where the test before reaches it through a failure
// during scheduling.
TEST_F(Craft_Scheduling, ARollbackNeedsManagerAndRootAndRemovesChildrenThenRoot) {
    EXPECT_FALSE(rollback_authoritative_craft_task_tree(nullptr, nullptr));
    order(type_of<ItemBed>());
    ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
    CraftTask* root = root_at(0);
    EXPECT_FALSE(rollback_authoritative_craft_task_tree(manager(ADA), nullptr));
    EXPECT_FALSE(rollback_authoritative_craft_task_tree(nullptr, &root->task));
    // Root and two hauls are still there: a call refused for a missing argument has removed
    // nothing.
    ASSERT_EQ(manager(ADA)->tasks->count, 3);
    // The stored root is gone after this call, so `root` must not be read any more; the checks
    // below use the manager alone.
    EXPECT_TRUE(rollback_authoritative_craft_task_tree(manager(ADA), &root->task));
    EXPECT_EQ(manager(ADA)->tasks->count, 0);
    EXPECT_TRUE(manager(ADA)->taskqueue.empty());
}

}  // namespace
