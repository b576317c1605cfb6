// Haul scheduling on the real item store, task storage and stockpile table: one haul's reservations and
// publications, each refused check, the per-frame scheduler's choices, and what a haul that ends undelivered
// gives back (its tile, once) with the 10 s wait of its log; a drop-off the worker cannot walk to is never
// chosen.

#include "game/stockpile/stockpile_hauling.h"

#include "game/chunk/chunk_group_assignment.h"
#include "game/behaviour/fobble_needs.h"
#include "game/chunk/chunk_geometry.h"
#include "game/item/item_hold.h"
#include "game/navigation/tile_search.h"
#include "game/stockpile/stockpile_world.h"
#include "game/task/task_cancel.h"
#include "game/task/task_release.h"
#include "tests/game/task_seek_test_world.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

using Op = CommittedWorldOperation;

struct Haul_Scheduling : Task_Seek_World {
    stockpile_id pile_id = 0;  // BOB's, 3 × 1 tiles in group A

    void SetUp() override {
        Task_Seek_World::SetUp();
        if (HasFatalFailure()) return;
        task_seek_shortcut_enabled = false;
        Stockpile* made = create_stockpile_in_world(BOB, {10, 10}, {13, 11});
        ASSERT_NE(made, nullptr);
        pile_id = made->id;
    }

    Stockpile* bobs() const { return get_stockpile(pile_id); }
    static ItemStack* stack(item_id id) { return get_item_raw(id); }
    static item_id log_at(world_tile tile, s64 count = 2, player_id owner = BOB, ItemOwner holder = ground_a()) {
        return put(holder, tile, count, type_of<Log>(), owner);
    }
    static const ItemSlot& slot_at(Stockpile* stockpile, world_tile tile) {
        return stockpile->item_slots.slots[static_cast<std::size_t>(stockpile_slot_index(stockpile, tile))];
    }
    static StockpileHaulTask* haul_for(item_id id) {
        StockpileHaulTask* found = nullptr;
        for (player_id owner : {ADA, BOB})
            kind_storage_find_first(manager(owner)->tasks, [&](const Task& task) {
                if (task.task_type != type_of<StockpileHaulTask>()) return false;
                auto* haul = task_as<StockpileHaulTask>(get_task(task.id));
                if (haul->itemid != id || haul->task.state == TASK_STATE::CANCELLED) return false;
                found = haul;
                return true;
            });
        return found;
    }
    static s64 all_changes(CommittedWorldObjectKind kind, u64 id, Op operation) {
        s64 count = 0;
        auto add = [&](const std::vector<CommittedWorldChange>& journal) {
            for (const CommittedWorldChange& change : journal)
                count += change.kind == kind && change.id == id && change.operation == operation;
        };
        for (ChunkGroup& group : world_tilemap.chunk_groups) add(group.committed_changes.changes);
        add(host()->changes);
        return count;
    }
    // Not idle: the woken seeks pass them by and new hauls stay queued.
    static void keep_workers_busy() {
        for (entity_id id : {WORKER_A, WORKER_B}) worker(id)->state = FOBBLE_STATE::HUNTING;
    }
    static void clear_journals() {
        for (ChunkGroup& group : world_tilemap.chunk_groups) clear_committed_change_journal(&group.committed_changes);
        clear_committed_change_journal(host());
    }
};

TEST_F(Haul_Scheduling, OneHaulReservesTheTileAndTheStackAndPublishesThree) {
    keep_workers_busy();
    const item_id log = log_at({4, 4});
    clear_journals();
    const u64 revision = bobs()->revision;
    const u64 stack_revision = stack(log)->revision;
    StockpileHaulTask* haul = schedule_stockpile_haul_transaction(get_player(BOB), stack(log), bobs(), {11, 10});
    ASSERT_NE(haul, nullptr);
    EXPECT_EQ(haul->task.location, world_tile(11, 10));
    EXPECT_EQ(haul->task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(haul->task.owner_id, BOB);
    EXPECT_EQ(haul->task.parent_id, 0u);
    EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
    EXPECT_EQ(haul->itemid, log);
    EXPECT_EQ(haul->stockpileid, pile_id);
    EXPECT_EQ(queue().back(), haul->task.id);

    const ItemSlot& reserved = slot_at(bobs(), {11, 10});
    EXPECT_EQ(reserved.state, ITEM_SLOT_STATE::RESERVED);
    EXPECT_EQ(reserved.stack_id, 0u);
    EXPECT_EQ(reserved.index, 0) << "the reservation's index is 0, not its grid place";
    EXPECT_EQ(reserved.owner, make_stockpile_item_owner(pile_id));
    EXPECT_EQ(bobs()->current, 1);
    EXPECT_TRUE(item_state_has(stack(log)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(bobs()->revision, revision + 1);
    EXPECT_EQ(stack(log)->revision, stack_revision + 1);
    EXPECT_EQ(all_changes(CommittedWorldObjectKind::STOCKPILE, pile_id, Op::UPDATE), 1);
    EXPECT_EQ(all_changes(CommittedWorldObjectKind::ITEM, log, Op::UPDATE), 1);
    ASSERT_EQ(all_changes(CommittedWorldObjectKind::TASK_TREE, haul->task.id, Op::CREATE), 1);
    for (const CommittedWorldChange& change : host()->changes)
        if (change.kind == CommittedWorldObjectKind::TASK_TREE) {
            EXPECT_EQ(change.revision, 1u);
        }
}

TEST_F(Haul_Scheduling, AnUnpublishedHaulIsQueuedAndTakenOutAgainWhole) {
    TaskManager* bobs_tasks = manager(BOB);
    EXPECT_EQ(stockpile_add_haul_task_unpublished(nullptr, 5, pile_id, {10, 10}, BOB), nullptr);
    EXPECT_EQ(stockpile_add_haul_task_unpublished(bobs_tasks, 0, pile_id, {10, 10}, BOB), nullptr);
    EXPECT_EQ(stockpile_add_haul_task_unpublished(bobs_tasks, 5, 0, {10, 10}, BOB), nullptr);
    EXPECT_EQ(stockpile_add_haul_task_unpublished(bobs_tasks, 5, pile_id, {10, 10}, 0), nullptr);
    const std::vector<task_id> before = queue();
    clear_journals();
    StockpileHaulTask* haul = stockpile_add_haul_task_unpublished(bobs_tasks, 5, pile_id, {11, 10}, BOB);
    ASSERT_NE(haul, nullptr);
    const task_id id = haul->task.id;
    EXPECT_EQ(queue().back(), id);
    EXPECT_EQ(haul->task.revision, 1u);
    EXPECT_EQ(haul->task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(journal_size(), 0) << "nothing published";
    EXPECT_FALSE(stockpile_remove_haul_task_unpublished(nullptr, haul));
    EXPECT_FALSE(stockpile_remove_haul_task_unpublished(bobs_tasks, nullptr));
    EXPECT_TRUE(stockpile_remove_haul_task_unpublished(bobs_tasks, haul));
    EXPECT_EQ(get_task(id), nullptr);
    EXPECT_EQ(queue(), before);
}

TEST_F(Haul_Scheduling, EveryRefusedCheckChangesNothing) {
    const item_id log = log_at({4, 4});
    Stockpile* other = create_stockpile_in_world(ADA, {14, 10}, {15, 11});
    const stockpile_id other_id = other->id;
    Player lacking;
    lacking.id = BOB;
    struct Case {
        const char* what;
        std::function<StockpileHaulTask*(Haul_Scheduling&)> call;
    };
    const Case cases[] = {
        {"no player", [&](Haul_Scheduling& t) { return schedule_stockpile_haul_transaction(nullptr, stack(log), t.bobs(), {10, 10}); }},
        {"no task manager", [&](Haul_Scheduling& t) { return schedule_stockpile_haul_transaction(&lacking, stack(log), t.bobs(), {10, 10}); }},
        {"no stack", [&](Haul_Scheduling& t) { return schedule_stockpile_haul_transaction(get_player(BOB), nullptr, t.bobs(), {10, 10}); }},
        {"empty stack", [&](Haul_Scheduling& t) {
             stack(log)->count = 0;
             auto* made = schedule_stockpile_haul_transaction(get_player(BOB), stack(log), t.bobs(), {10, 10});
             stack(log)->count = 2;
             return made;
         }},
        {"destroyed stack", [&](Haul_Scheduling& t) {
             stack(log)->state = ITEM_STATE::DESTROYED;
             auto* made = schedule_stockpile_haul_transaction(get_player(BOB), stack(log), t.bobs(), {10, 10});
             stack(log)->state = ITEM_STATE::NONE;
             return made;
         }},
        {"reserved stack", [&](Haul_Scheduling& t) {
             stack(log)->state = ITEM_STATE::RESERVED;
             auto* made = schedule_stockpile_haul_transaction(get_player(BOB), stack(log), t.bobs(), {10, 10});
             stack(log)->state = ITEM_STATE::NONE;
             return made;
         }},
        {"no stockpile", [&](Haul_Scheduling&) { return schedule_stockpile_haul_transaction(get_player(BOB), stack(log), nullptr, {10, 10}); }},
        {"another player's stockpile",
         [&](Haul_Scheduling&) { return schedule_stockpile_haul_transaction(get_player(BOB), stack(log), get_stockpile(other_id), {14, 10}); }},
        {"a full stockpile", [&](Haul_Scheduling& t) {
             t.bobs()->current = t.bobs()->capacity;
             auto* made = schedule_stockpile_haul_transaction(get_player(BOB), stack(log), t.bobs(), {10, 10});
             stockpile_recount_current(t.bobs());
             return made;
         }},
        {"a tile outside", [&](Haul_Scheduling& t) { return schedule_stockpile_haul_transaction(get_player(BOB), stack(log), t.bobs(), {13, 10}); }},
        {"a taken tile", [&](Haul_Scheduling& t) {
             t.bobs()->item_slots.slots[0].state = ITEM_SLOT_STATE::OCCUPIED;
             auto* made = schedule_stockpile_haul_transaction(get_player(BOB), stack(log), t.bobs(), {10, 10});
             t.bobs()->item_slots.slots[0].state = ITEM_SLOT_STATE::NONE;
             return made;
         }},
    };
    clear_journals();
    const u64 revision = bobs()->revision;
    const u64 stack_revision = stack(log)->revision;
    const std::size_t queued = queue().size();
    const u64 next_task = world.task_ids.next.load();
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(*this), nullptr) << c.what;
        EXPECT_EQ(bobs()->revision, revision) << c.what;
        EXPECT_EQ(bobs()->current, 0) << c.what;
        EXPECT_EQ(stack(log)->revision, stack_revision) << c.what;
        EXPECT_EQ(stack(log)->state, ITEM_STATE::NONE) << c.what;
        EXPECT_EQ(queue().size(), queued) << c.what;
        EXPECT_EQ(world.task_ids.next.load(), next_task) << c.what << ": no task id taken";
        EXPECT_EQ(journal_size(), 0) << c.what;
    }
}

TEST_F(Haul_Scheduling, TheSchedulerHaulsEachLooseLogOnceToTheNearestWorkersOwner) {
    keep_workers_busy();
    const item_id adas_log = log_at({2, 4}, 1, ADA);  // nearest BOB's worker A: hauled for BOB
    const item_id berries = put(ground_a(), {3, 4}, 5, type_of<Berry>(), BOB);
    const item_id held = log_at({3, 3}, 1, BOB, make_entity_item_owner(WORKER_A));  // not on the ground
    const item_id reserved = log_at({5, 5});
    stack(reserved)->state = ITEM_STATE::RESERVED;
    // A group without any fobble.
    Chunk* lonely = init_chunk(chunk_key(9, 9));
    lonely->tiles.fill(TILE_TYPE::GRASS);
    lonely->generation_state = ChunkGenerationState::READY;
    ChunkGroup* empty_group = activate_new_group();
    lonely->group = empty_group;
    lonely->chunk_group = empty_group->id;
    empty_group->chunks.push_back(lonely->key);
    const item_id far_log = put(make_chunk_group_item_owner(empty_group->id), {9 * 32 + 3, 9 * 32 + 3}, 1, type_of<Log>(), BOB);

    EXPECT_EQ(schedule_stockpile_hauling(), 1);
    StockpileHaulTask* haul = haul_for(adas_log);
    ASSERT_NE(haul, nullptr);
    EXPECT_EQ(haul->task.owner_id, BOB) << "the nearest worker's owner, not the log's";
    EXPECT_EQ(haul->task.location, world_tile(10, 10));
    EXPECT_EQ(haul_for(berries), nullptr);
    EXPECT_EQ(haul_for(held), nullptr);
    EXPECT_EQ(haul_for(reserved), nullptr);
    EXPECT_EQ(haul_for(far_log), nullptr) << "a group without fobbles";
    EXPECT_EQ(schedule_stockpile_hauling(), 0) << "a reserved log is not scheduled twice";

    // Full: every slot reserved or occupied.
    log_at({6, 6});
    log_at({7, 7});
    EXPECT_EQ(schedule_stockpile_hauling(), 2);
    EXPECT_EQ(bobs()->current, 3);
    const item_id one_too_many = log_at({8, 8});
    EXPECT_EQ(schedule_stockpile_hauling(), 0);
    EXPECT_EQ(haul_for(one_too_many), nullptr);
}

// In one pass each log of a group goes to the owner of the worker nearest it, the first of equals in the
// group's storage order, whichever log the pass met first.
TEST_F(Haul_Scheduling, EachLogOfAPassGoesToTheOwnerOfTheWorkerNearestIt) {
    keep_workers_busy();
    ASSERT_NE(create_stockpile_in_world(ADA, {20, 10}, {23, 11}), nullptr);
    constexpr entity_id ADAS_WORKER = 77;
    constexpr entity_id BOBS_TWIN = 78;  // on the same tile, stored after: never the nearest
    for (const auto& [id, owner] : {std::pair{ADAS_WORKER, ADA}, std::pair{BOBS_TWIN, BOB}}) {
        Fobble* made = add_fobble(id, owner, group_a, tile_to_world_center({24, 4}));
        ASSERT_NE(made, nullptr);
        made->state = FOBBLE_STATE::HUNTING;
    }
    const struct {
        world_tile at;
        player_id hauled_for;
    } logs[] = {{{26, 6}, ADA}, {{3, 4}, BOB}, {{22, 2}, ADA}, {{4, 6}, BOB}};
    std::vector<item_id> ids;
    for (const auto& log : logs) ids.push_back(log_at(log.at));
    EXPECT_EQ(schedule_stockpile_hauling(), 4);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        StockpileHaulTask* haul = haul_for(ids[i]);
        ASSERT_NE(haul, nullptr);
        EXPECT_EQ(haul->task.owner_id, logs[i].hauled_for);
    }
}

// The pass files a group's workers by place; its answer stays the closest-fobble search's over the whole
// group, among workers scattered over the chunk, two of them on one point, and logs anywhere.
TEST_F(Haul_Scheduling, ThePassPicksTheWorkerTheClosestFobbleSearchPicksWhereverTheyStand) {
    keep_workers_busy();
    ASSERT_NE(create_stockpile_in_world(ADA, {16, 20}, {26, 23}), nullptr);
    ASSERT_NE(create_stockpile_in_world(BOB, {16, 25}, {26, 28}), nullptr);
    u64 state = 12345;
    auto next = [&](u64 bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % bound;
    };
    constexpr f32 CHUNK_WIDTH = static_cast<f32>(32 * TILE_SIZE);
    for (entity_id id = 100; id < 124; ++id) {
        const world_pos p{static_cast<f32>(next(static_cast<u64>(CHUNK_WIDTH))), static_cast<f32>(next(static_cast<u64>(CHUNK_WIDTH)))};
        Fobble* made = add_fobble(id, id % 2 ? ADA : BOB, group_a, p);
        ASSERT_NE(made, nullptr);
        made->state = FOBBLE_STATE::HUNTING;
    }
    // Equals: the first stored wins, whichever owner it has.
    for (const auto& [id, owner] : {std::pair<entity_id, player_id>{130, ADA}, {131, BOB}}) {
        Fobble* made = add_fobble(id, owner, group_a, tile_to_world({30, 2}));
        ASSERT_NE(made, nullptr);
        made->state = FOBBLE_STATE::HUNTING;
    }
    std::vector<world_tile> tiles{{30, 2}, {31, 0}, {0, 9}};
    while (tiles.size() < 24) {
        const world_tile tile(static_cast<s64>(next(32)), static_cast<s64>(next(10)));
        if (std::find(tiles.begin(), tiles.end(), tile) == tiles.end()) tiles.push_back(tile);
    }
    std::vector<std::pair<item_id, player_id>> logs;
    for (world_tile tile : tiles) {
        const Fobble* nearest = get_closest_fobble(tile);
        ASSERT_NE(nearest, nullptr);
        logs.emplace_back(log_at(tile, 1), nearest->entity.owner_id);
    }
    const auto hauled = std::count_if(logs.begin(), logs.end(), [](const auto& log) { return log.second == ADA || log.second == BOB; });
    EXPECT_GT(hauled, 10);
    EXPECT_LT(hauled, static_cast<std::ptrdiff_t>(logs.size())) << "some nearest worker is another player's";
    EXPECT_EQ(schedule_stockpile_hauling(), hauled);
    for (std::size_t i = 0; i < logs.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "log at " << tiles[i].x << "," << tiles[i].y);
        StockpileHaulTask* haul = haul_for(logs[i].first);
        if (logs[i].second != ADA && logs[i].second != BOB) {
            EXPECT_EQ(haul, nullptr) << "the nearest worker's owner has no stockpile";
            continue;
        }
        ASSERT_NE(haul, nullptr);
        EXPECT_EQ(haul->task.owner_id, logs[i].second);
    }
}

// The pass passes by logs whose nearest worker cannot haul them (a player without a stockpile, unowned,
// destroyed) without searching wherever workers who can stand far off; near the border of that reach each
// log still goes where the closest-fobble search sends it. The workers span the chunk, so the pass files
// them in cells of 8 × 8 tiles from the origin; BOB's WORKER_A stands at (2.5, 3.5).
TEST_F(Haul_Scheduling, ALogGoesWhereTheClosestFobbleSearchSendsItNearTheEdgeOfAHaulersReach) {
    keep_workers_busy();
    constexpr player_id CAROL = 40;  // a player without a stockpile
    ASSERT_NE(Test_World::add_player_with_task_manager(CAROL), nullptr);
    ASSERT_NE(create_stockpile_in_world(ADA, {16, 20}, {26, 23}), nullptr);
    ASSERT_NE(create_stockpile_in_world(BOB, {16, 25}, {26, 28}), nullptr);
    const struct {
        f32 x, y;  // in tiles
        player_id owner;
        bool destroyed;
    } workers[] = {
        {0, 0, CAROL, false},        {31.9f, 31.9f, CAROL, false},  // the grid's corners
        {7.9f, 4, ADA, false},       {15.9f, 4, CAROL, false},      // a hauler's cell and the next one
        {7.9f, 16, BOB, false},      {23.9f, 23.9f, CAROL, false},  // a hauler two cells from a keeper
        {30, 10, CAROL, false},      {27, 30, 0, false},            // far from every hauler
        {24, 14, BOB, true},
    };
    entity_id id = 200;
    for (const auto& w : workers) {
        Fobble* made = add_fobble(id++, w.owner, group_a, {w.x * TILE_SIZE, w.y * TILE_SIZE});
        ASSERT_NE(made, nullptr);
        made->state = FOBBLE_STATE::HUNTING;
        if (w.destroyed) made->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    }
    const struct {
        world_tile at;
        player_id hauled_for;  // 0: no haul
    } logs[] = {
        {{8, 4}, ADA},     // one cell on from ADA's worker, whose cell holds CAROL's
        {{16, 16}, BOB},   // two cells on, in the cell of CAROL's worker, BOB's still nearer
        {{16, 4}, 0},      // CAROL's own
        {{31, 8}, 0},      // three cells from any hauler
        {{27, 29}, 0},     // the unowned worker's
        {{24, 13}, 0},     // the destroyed worker's
        {{2, 4}, BOB},     // WORKER_A's
    };
    std::vector<item_id> ids;
    for (const auto& log : logs) {
        const Fobble* nearest = get_closest_fobble(log.at);
        ASSERT_NE(nearest, nullptr);
        const bool hauls = !entity_is_destroyed(nearest->entity) && (nearest->entity.owner_id == ADA || nearest->entity.owner_id == BOB);
        ASSERT_EQ(hauls ? nearest->entity.owner_id : 0, log.hauled_for) << "the layout is not the one meant, at " << log.at.x << "," << log.at.y;
        ids.push_back(log_at(log.at, 1));
    }
    EXPECT_EQ(schedule_stockpile_hauling(), 3);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "log at " << logs[i].at.x << "," << logs[i].at.y);
        StockpileHaulTask* haul = haul_for(ids[i]);
        if (logs[i].hauled_for == 0) {
            EXPECT_EQ(haul, nullptr);
            continue;
        }
        ASSERT_NE(haul, nullptr);
        EXPECT_EQ(haul->task.owner_id, logs[i].hauled_for);
    }
}

TEST_F(Haul_Scheduling, ACancelledHaulFreesItsTileOnceAndItsLogWaitsTenSeconds) {
    keep_workers_busy();
    const item_id log = log_at({4, 4});
    ASSERT_EQ(schedule_stockpile_hauling(), 1);
    StockpileHaulTask* haul = haul_for(log);
    ASSERT_NE(haul, nullptr);
    const task_id first = haul->task.id;
    EXPECT_EQ(slot_at(bobs(), {10, 10}).state, ITEM_SLOT_STATE::RESERVED);
    clear_journals();
    const u64 revision = bobs()->revision;

    task_cancel(get_task(first), "test", 0);
    EXPECT_EQ(slot_at(bobs(), {10, 10}).state, ITEM_SLOT_STATE::NONE);
    EXPECT_EQ(slot_at(bobs(), {10, 10}).index, 0) << "a fresh grid slot";
    EXPECT_EQ(bobs()->current, 0);
    EXPECT_EQ(bobs()->revision, revision + 1);
    EXPECT_EQ(all_changes(CommittedWorldObjectKind::STOCKPILE, pile_id, Op::UPDATE), 1);
    EXPECT_FALSE(item_state_has(stack(log)->state, ITEM_STATE::RESERVED));

    // The same log waits 10 s (on the task clock) before its next haul; another log does not.
    const item_id other = log_at({6, 6});
    EXPECT_EQ(schedule_stockpile_hauling(), 1);
    EXPECT_NE(haul_for(other), nullptr);
    now += 9.9;
    EXPECT_EQ(schedule_stockpile_hauling(), 0);
    now += 0.2;
    EXPECT_EQ(schedule_stockpile_hauling(), 1);
    ASSERT_NE(haul_for(log), nullptr);
    EXPECT_NE(haul_for(log)->task.id, first);
}

TEST_F(Haul_Scheduling, APausedHaulFreesItsTileOnceAndALaterCancelLeavesTheNewReservation) {
    const item_id log = log_at({4, 4});
    ASSERT_EQ(schedule_stockpile_hauling(), 1);
    StockpileHaulTask* haul = haul_for(log);
    ASSERT_NE(haul, nullptr);
    const task_id paused = haul->task.id;
    ASSERT_EQ(haul->task.assigned_fobble_id, WORKER_A) << "the idle worker was woken and took it";
    ASSERT_TRUE(task_pause_for_schedule_transition(&haul->task, WORKER_A));
    EXPECT_EQ(slot_at(bobs(), {10, 10}).state, ITEM_SLOT_STATE::NONE);
    EXPECT_EQ(bobs()->current, 0);

    // Meanwhile another log takes the freed tile.
    keep_workers_busy();
    const item_id next = log_at({6, 6});
    ASSERT_EQ(schedule_stockpile_hauling(), 1);
    ASSERT_NE(haul_for(next), nullptr);
    EXPECT_EQ(haul_for(next)->task.location, world_tile(10, 10));
    clear_journals();

    task_cancel(get_task(paused), "test", 0);
    EXPECT_EQ(slot_at(bobs(), {10, 10}).state, ITEM_SLOT_STATE::RESERVED) << "the new haul's reservation stays";
    EXPECT_EQ(bobs()->current, 1);
    EXPECT_EQ(all_changes(CommittedWorldObjectKind::STOCKPILE, pile_id, Op::UPDATE), 0);
}

// Where the log can be carried decides the drop-off: a nearer stockpile behind water is passed over for a
// farther one that can be walked to from the log, and a log from which no drop-off of the nearest worker's
// owner can be reached (behind water itself, or the nearest worker a far home's) gets no haul and waits,
// searched again only when its wait is over.
struct Haul_Reach_Case {
    const char* what;
    bool moat_near;  // water round BOB's stockpile in chunk (0, 0)
    bool moat_far;   // water round a second stockpile of BOB in chunk (1, 0)
    bool moat_log;   // water round the log, the worker outside
    bool near_chosen;
    bool far_chosen;  // neither: no haul
};
// By what it shows in the test's name as CTest lists it, not by its bytes, which hold a pointer.
void PrintTo(const Haul_Reach_Case& c, std::ostream* out) { *out << c.what; }

struct Haul_Reach : Haul_Scheduling, testing::WithParamInterface<Haul_Reach_Case> {
    // The ring of tiles round the rectangle [start, end) turned to the kind.
    static void ring(world_tile start, world_tile end, TILE_TYPE kind) {
        for (s64 y = start.y - 1; y <= end.y; ++y)
            for (s64 x = start.x - 1; x <= end.x; ++x) {
                if (x >= start.x && x < end.x && y >= start.y && y < end.y) continue;
                const world_tile tile{x, y};
                get_chunk(world_tile_to_chunk_key(tile))->tiles[local_tile_index(world_tile_to_chunk_tile(tile).local)] =
                    kind;
            }
    }
    static s64 searches() {
        const NavigationCounts& counts = navigation_counts_on_this_thread();
        return counts.tile_searches + counts.region_searches;
    }
};

TEST_P(Haul_Reach, TheDropOffIsTheNearestStockpileTheWorkerCanWalkTo) {
    const Haul_Reach_Case& c = GetParam();
    keep_workers_busy();
    const world_tile far_start{40, 20}, far_end{43, 21};
    Stockpile* far = create_stockpile_in_world(BOB, far_start, far_end);
    ASSERT_NE(far, nullptr);
    const stockpile_id far_id = far->id;
    if (c.moat_near) ring({10, 10}, {13, 11}, TILE_TYPE::WATER);
    if (c.moat_far) ring(far_start, far_end, TILE_TYPE::WATER);
    const world_tile log_tile{5, 5};
    if (c.moat_log) ring(log_tile, {log_tile.x + 1, log_tile.y + 1}, TILE_TYPE::WATER);
    const item_id log = log_at(log_tile);

    const s64 made = schedule_stockpile_hauling();
    StockpileHaulTask* haul = haul_for(log);
    if (c.near_chosen || c.far_chosen) {
        EXPECT_EQ(made, 1);
        ASSERT_NE(haul, nullptr);
        EXPECT_EQ(haul->stockpileid, c.near_chosen ? pile_id : far_id);
        EXPECT_EQ(haul->task.location, c.near_chosen ? world_tile(10, 10) : far_start);
        return;
    }
    EXPECT_EQ(made, 0);
    EXPECT_EQ(haul, nullptr);
    EXPECT_EQ(bobs()->current, 0) << "no tile reserved";
    EXPECT_EQ(get_stockpile(far_id)->current, 0);
    EXPECT_FALSE(item_state_has(stack(log)->state, ITEM_STATE::RESERVED));
    EXPECT_TRUE(stockpile_haul_is_waiting(log, now));

    // Within its wait the log costs no search, even with every drop-off open again.
    ring({10, 10}, {13, 11}, TILE_TYPE::GRASS);
    ring(log_tile, {log_tile.x + 1, log_tile.y + 1}, TILE_TYPE::GRASS);
    const s64 before = searches();
    EXPECT_EQ(schedule_stockpile_hauling(), 0);
    EXPECT_EQ(searches(), before);
    now += STOCKPILE_HAUL_RETRY_SECONDS;
    EXPECT_EQ(schedule_stockpile_hauling(), 1);
    ASSERT_NE(haul_for(log), nullptr);
    EXPECT_EQ(haul_for(log)->stockpileid, pile_id);
}

const Haul_Reach_Case haul_reach_cases[] = {
    {"both in reach: the nearer", false, false, false, true, false},
    {"the nearer behind water: the farther", true, false, false, false, true},
    {"the farther behind water: the nearer", false, true, false, true, false},
    {"both behind water: none, and the log waits", true, true, false, false, false},
    {"the log behind water: none, and the log waits", false, false, true, false, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, Haul_Reach, testing::ValuesIn(haul_reach_cases),
                         [](const testing::TestParamInfo<Haul_Reach_Case>& info) { return std::to_string(info.index); });

}  // namespace
