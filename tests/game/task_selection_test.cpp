// How a free fobble picks its work: the queue's rotation and clean-up, trees yielding one leaf at a time,
// retry slots and deferrals that wait on time, the distance limit of wood cutting, tools and material,
// personal tasks and the timetable; and the two notifications that wake idle fobbles.

#include "game/block/block_removal.h"
#include "game/block/resource_blocks.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/creature_effects.h"
#include "game/item/item_store.h"
#include "game/task/exchange_task_reach.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "tests/game/task_seek_test_world.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

namespace {

using Selection = Task_Seek_World;

// A craft at the workshop with one haul of the goods under it: the haul, queued.
Task* craft_haul_of(const TypeInfo* goods) {
    using World = Task_Seek_World;
    CraftTask craft = World::fresh<CraftTask>(World::BOB);
    craft.task.location = World::WORKSHOP_TILE;
    const task_id root = task_add_root(World::manager(World::BOB), craft)->task.id;
    CraftHaulTask haul = World::fresh<CraftHaulTask>(World::BOB, root);
    haul.task.location = World::WORKSHOP_TILE;
    haul.item_type = goods;
    return &task_add_child(World::manager(World::BOB), root, haul)->task;
}

TEST_F(Selection, FinishedAndMissingRootsLeaveTheQueueAndTheRunnableLeafIsTaken) {
    for (bool leaf_is_root : {true, false}) {
        SCOPED_TRACE(leaf_is_root ? "the root is its own leaf" : "the leaf is a child");
        queue().clear();
        WoodCutTask* done = root_at<WoodCutTask>({4, 4});
        done->task.state = TASK_STATE::COMPLETED;
        queue().push_back(987654);  // no such task
        put(ground_a(), GROUND_A, 1, type_of<Log>(), BOB);
        Task* runnable = leaf_is_root ? &root_at<WoodCutTask>({5, 4})->task : &build_with_haul({5, 4}, 300)->task;
        Task* leaf = leaf_is_root ? runnable : first_child(runnable);

        worker(WORKER_A)->assigned = false;
        worker(WORKER_A)->taskid = 0;
        fobble_seek_task(worker(WORKER_A));

        EXPECT_EQ(leaf->state, TASK_STATE::ASSIGNED);
        EXPECT_EQ(leaf->assigned_fobble_id, WORKER_A);
        EXPECT_EQ(worker(WORKER_A)->taskid, leaf->id);
        EXPECT_TRUE(worker(WORKER_A)->assigned);
        const std::vector<task_id> expected = leaf_is_root ? std::vector<task_id>{} : std::vector<task_id>{runnable->id};
        EXPECT_EQ(queue(), expected);
    }
}

TEST_F(Selection, AnUnfinishedChildBlocksItsLaterSiblingsAndItsParent) {
    BuildTask* build = build_with_haul({5, 4}, 300);
    BuildsiteHaulTask* second = add_buildsite_haul_task(manager(BOB), build);
    ASSERT_NE(second, nullptr);
    Task* first = first_child(&build->task);

    for (TASK_STATE state : {TASK_STATE::RUNNING, TASK_STATE::ASSIGNED}) {
        first->state = state;
        EXPECT_EQ(get_next_subtask(&build->task), nullptr);
        fobble_seek_task(worker(WORKER_A));
        EXPECT_EQ(second->task.state, TASK_STATE::QUEUED);
        EXPECT_FALSE(worker(WORKER_A)->assigned);
    }
    // A finished child no longer holds the next one back, even before it is unlinked.
    first->state = TASK_STATE::COMPLETED;
    EXPECT_EQ(get_next_subtask(&build->task), &second->task);
    second->task.state = TASK_STATE::CANCELLED;
    EXPECT_EQ(get_next_subtask(build->task.id), &build->task);
    build->task.state = TASK_STATE::COMPLETED;
    EXPECT_EQ(get_next_subtask(&build->task), nullptr);
}

TEST_F(Selection, AChildLeafSendsItsRootToTheBackAndAnEmptyRootLeavesTheQueue) {
    put(ground_a(), GROUND_A, 1, type_of<Log>(), BOB);
    BuildTask* build = build_with_haul({5, 4}, 300);
    WoodCutTask* cut = root_at<WoodCutTask>({6, 4});
    MineOreTask* mine = root_at<MineOreTask>({7, 4});
    ASSERT_EQ(queue(), (std::vector<task_id>{build->task.id, cut->task.id, mine->task.id}));

    fobble_seek_task(worker(WORKER_A));
    EXPECT_EQ(worker(WORKER_A)->taskid, build->task.children[0]);
    EXPECT_EQ(queue(), (std::vector<task_id>{cut->task.id, mine->task.id, build->task.id}));

    fobble_seek_task(worker(WORKER_B));
    EXPECT_EQ(worker(WORKER_B)->taskid, cut->task.id);
    EXPECT_EQ(queue(), (std::vector<task_id>{mine->task.id, build->task.id}));
}

TEST_F(Selection, NoRouteClosesTheLeafToThatFobbleForOneSecondOnly) {
    // Standing on ground that was never generated, the lost fobble has no route anywhere.
    constexpr entity_id LOST = 11;
    add_fobble(LOST, BOB, group_a, tile_to_world_center({700, 700}));
    WoodCutTask* cut = root_at<WoodCutTask>({6, 4});

    fobble_seek_task(worker(LOST));
    EXPECT_EQ(cut->task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(cut->task.assignment_retries[0].fobble_id, LOST);
    EXPECT_DOUBLE_EQ(cut->task.assignment_retries[0].retry_at, now + 1.0);
    EXPECT_TRUE(task_retry_blocks_fobble(&cut->task, LOST, now + 0.5));
    EXPECT_FALSE(task_retry_blocks_fobble(&cut->task, LOST, now + 1.0));
    EXPECT_EQ(cut->task.next_assignment_attempt_time, 0.0) << "no deferral for everyone";

    // Within the second the slot is not renewed: the leaf is skipped before the route test.
    now += 0.5;
    fobble_seek_task(worker(LOST));
    EXPECT_DOUBLE_EQ(cut->task.assignment_retries[0].retry_at, 100.0 + 1.0);
    EXPECT_EQ(cut->task.assignment_retries[1].fobble_id, 0u);

    fobble_seek_task(worker(WORKER_A));
    EXPECT_EQ(cut->task.assigned_fobble_id, WORKER_A);
}

// A worker with no route takes no slot from another worker's live wait: with more cut-off workers than slots
// they would take them from each other at every seek, and a wait such as a failed walk's would not hold. It
// still looks again only after a second. A slot whose wait has ended is free for it.
TEST_F(Selection, NoRouteTakesNoSlotFromAnotherWorkersLiveWait) {
    constexpr entity_id LOST = 11;
    add_fobble(LOST, BOB, group_a, tile_to_world_center({700, 700}));
    const struct {
        const char* what;
        f64 first_wait;  // WORKER_A's wait, the earliest of the eight slots
        bool lost_gets_a_slot;
    } cases[] = {
        {"every slot live", 2.0, false},
        {"the earliest wait over", -1.0, true},
    };
    s64 x = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        queue().clear();
        WoodCutTask* cut = root_at<WoodCutTask>({x++, 4});
        record_task_assignment_retry(&cut->task, WORKER_A, now, c.first_wait);
        for (entity_id other = 100; other < 100 + TASK_ASSIGNMENT_RETRY_SLOTS - 1; ++other)
            record_task_assignment_retry(&cut->task, other, now, 10.0);

        fobble_seek_task(worker(LOST));
        EXPECT_EQ(task_retry_blocks_fobble(&cut->task, LOST, now), c.lost_gets_a_slot);
        EXPECT_EQ(task_retry_blocks_fobble(&cut->task, WORKER_A, now), c.first_wait > 0) << "its wait holds";
        EXPECT_TRUE(worker(LOST)->seek_memo.valid);
        EXPECT_DOUBLE_EQ(worker(LOST)->seek_memo.wake_at, now + 1.0) << "it looks again after a second";
    }
}

// A seek that finds no route to an exchange task asks for the task to be judged; once the groups have
// stepped, the main thread cancels it when no fobble of its owner has a route, and the deposit's stack is
// free again. A task of another kind is not asked about.
TEST_F(Selection, AnExchangeTaskNoFobbleOfItsOwnerCanReachIsCancelledAndItsStackFreed) {
    constexpr entity_id LOST = 11;
    add_fobble(LOST, ADA, group_a, tile_to_world_center({700, 700}));
    const item_id berries = put(ground_a(), GROUND_A, 5, type_of<Berry>(), ADA);
    {
        World_Shared_Hold hold;
        item_state_set(&get_item(berries)->state, ITEM_STATE::RESERVED);
    }
    ExchangeDepositTask deposit = fresh<ExchangeDepositTask>(ADA);
    deposit.task.location = EXCHANGE_TILE;
    deposit.exchangeid = EXCHANGE;
    deposit.itemid = berries;
    deposit.amount = 5;
    Task* task = &task_add_root(manager(ADA), deposit)->task;
    WoodCutTask* cut = root_at<WoodCutTask>({6, 4}, ADA);

    fobble_seek_task(worker(LOST));
    EXPECT_EQ(task->state, TASK_STATE::QUEUED) << "judged on the main thread, after the step";
    EXPECT_EQ(cancel_unreachable_exchange_tasks(), 1);
    EXPECT_EQ(task->state, TASK_STATE::CANCELLED);
    EXPECT_FALSE(item_state_has(get_item(berries)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(cut->task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(cancel_unreachable_exchange_tasks(), 0);
}

TEST_F(Selection, RetrySlotsRenewTheirOwnerAndOverwriteTheEarliestWhenFull) {
    WoodCutTask* cut = root_at<WoodCutTask>({6, 4});
    Task* task = &cut->task;
    // Eight fobbles fill the slots; 3 and 6 share the earliest time.
    const f64 times[8] = {5.0, 4.0, 6.0, 2.0, 7.0, 9.0, 2.0, 8.0};
    for (entity_id f = 1; f <= 8; ++f) record_task_assignment_retry(task, 100 + f, times[f - 1] - 1.0, 1.0);
    for (std::size_t s = 0; s < 8; ++s) {
        EXPECT_EQ(task->assignment_retries[s].fobble_id, 101 + s) << s;
        EXPECT_DOUBLE_EQ(task->assignment_retries[s].retry_at, times[s]) << s;
    }

    const struct {
        const char* what;
        entity_id fobble;
        f64 now;
        std::size_t slot;
        f64 retry_at;
    } steps[] = {
        {"a fobble already in a slot is renewed there", 105, 20.0, 4, 21.0},
        {"the ninth takes the first of the two earliest", 200, 30.0, 3, 31.0},
        {"the tenth takes the other one", 201, 30.0, 6, 31.0},
        {"then the earliest left", 202, 30.0, 1, 31.0},
    };
    for (const auto& step : steps) {
        record_task_assignment_retry(task, step.fobble, step.now, 1.0);
        EXPECT_EQ(task->assignment_retries[step.slot].fobble_id, step.fobble) << step.what;
        EXPECT_DOUBLE_EQ(task->assignment_retries[step.slot].retry_at, step.retry_at) << step.what;
        s64 holding = 0;
        for (const TaskAssignmentRetry& slot : task->assignment_retries) holding += slot.fobble_id == step.fobble;
        EXPECT_EQ(holding, 1) << step.what;
    }
    record_task_assignment_retry(nullptr, 1, 0, 1);
    record_task_assignment_retry(task, 0, 0, 1);
    EXPECT_EQ(task->assignment_retries[0].fobble_id, 101u) << "null task and fobble 0 write nothing";
    EXPECT_FALSE(task_retry_blocks_fobble(task, 0, 0));
    EXPECT_FALSE(task_retry_blocks_fobble(nullptr, 101, 0));
}

TEST_F(Selection, WoodIsCutWithin128TilesOfTheFobbleAndOreAtAnyDistance) {
    Fobble* origin = add_fobble(12, ADA, group_a, world_pos{});
    const struct {
        const char* what;
        bool wood;
        world_tile tile;
        bool taken;
    } cases[] = {
        {"wood 128 tiles away", true, {128, 0}, true},
        {"wood 129 tiles away", true, {129, 0}, false},
        {"ore 129 tiles away", false, {129, 0}, true},
    };
    for (const auto& c : cases) {
        queue(ADA).clear();
        origin->assigned = false;
        origin->taskid = 0;
        Task* task = c.wood ? &root_at<WoodCutTask>(c.tile, ADA)->task : &root_at<MineOreTask>(c.tile, ADA)->task;
        fobble_seek_task(origin);
        EXPECT_EQ(task->state == TASK_STATE::ASSIGNED, c.taken) << c.what;
        EXPECT_EQ(task->assignment_retries[0].fobble_id, 0u) << c.what << ": no slot";
        EXPECT_EQ(task->next_assignment_attempt_time, 0.0) << c.what << ": no deferral";
    }
}

TEST_F(Selection, AHaulWithoutMaterialWaitsTenSecondsOrUntilALogIsAnnounced) {
    BuildTask* build = build_with_haul({5, 4}, 300);
    WoodCutTask* far = root_at<WoodCutTask>({150, 0});  // too far for either fobble: stays queued
    auto* haul = task_as<BuildsiteHaulTask>(first_child(&build->task));

    fobble_seek_task(worker(WORKER_A));
    EXPECT_EQ(haul->task.state, TASK_STATE::QUEUED);
    EXPECT_DOUBLE_EQ(haul->task.next_assignment_attempt_time, now + 10.0);
    EXPECT_EQ(queue(), (std::vector<task_id>{far->task.id, build->task.id})) << "the waiting root goes to the back";

    // A log lying around is not enough: the leaf waits out its ten seconds.
    const item_id log = put(ground_b(), GROUND_B, 1, type_of<Log>(), BOB);
    fobble_seek_task(worker(WORKER_B));
    EXPECT_EQ(haul->task.state, TASK_STATE::QUEUED);

    // The announcement ends the wait and wakes the idle fobbles at once, A's group first.
    notify_idle_fobbles_of_available_item(type_of<Log>());
    EXPECT_EQ(haul->task.state, TASK_STATE::ASSIGNED);
    EXPECT_EQ(haul->task.assigned_fobble_id, WORKER_A);
    EXPECT_TRUE(haul->has_found_item);
    EXPECT_EQ(haul->itemid, log);
    EXPECT_TRUE(item_state_has(get_item(log)->state, ITEM_STATE::RESERVED));

    // Another kind announced does not touch a haul's deferral.
    BuildTask* other = build_with_haul({6, 4}, 301);
    Task* other_haul = first_child(&other->task);
    other_haul->next_assignment_attempt_time = now + 10.0;
    notify_idle_fobbles_of_available_item(type_of<Berry>());
    EXPECT_DOUBLE_EQ(other_haul->next_assignment_attempt_time, now + 10.0);
}

// An announcement ends the wait of the hauls that wait for its kind only: build hauls for logs, craft hauls
// for their own goods. A player whose storage holds only hauls of other goods, or none, is left alone.
TEST_F(Selection, AnAnnouncedItemEndsOnlyTheWaitsOfHaulsForItsKind) {
    const struct {
        const char* what;
        bool craft;
        const TypeInfo* announced;
        bool ends;
    } cases[] = {
        // The craft hauls first, while the storage holds no build haul that would have the queue walked.
        {"a craft haul of flour, flour announced", true, type_of<Flour>(), true},
        {"a craft haul of flour, logs announced", true, type_of<Log>(), false},
        {"a build haul, logs announced", false, type_of<Log>(), true},
        {"a build haul, berries announced", false, type_of<Berry>(), false},
    };
    block_id block = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        queue().clear();
        Task* leaf = nullptr;
        if (c.craft) {
            leaf = craft_haul_of(type_of<Flour>());
        } else {
            leaf = first_child(&build_with_haul({5, 4}, ++block)->task);
        }
        // A wait of its own length, so that an ended one shows whatever a seek then makes of the haul.
        leaf->next_assignment_attempt_time = now + 5.0;
        notify_idle_fobbles_of_available_item(c.announced);
        EXPECT_EQ(leaf->next_assignment_attempt_time != now + 5.0, c.ends);
    }
}

// A haul carries only its owner's goods, and only those a fobble of the owner can walk to: a stack of
// another player beside the worker, or the owner's own stack cut off by water, leaves the haul waiting
// (queued, nothing reserved) where the nearest stack of anyone would have sent the worker off. Without any
// stack of the owner's the haul is deferred for everyone; with one out of this worker's reach only this
// worker waits.
TEST_F(Selection, AHaulTakesOnlyItsOwnersStacksThatItsFobbleCanReach) {
    constexpr world_tile ISLAND{20, 20};
    enum class Outcome { TAKEN, DEFERRED, WORKERS_SLOT };
    const struct {
        const char* what;
        bool craft;           // a craft haul of Flour, else a build-site haul of Log
        player_id stack_owner;
        bool in_stockpile;
        bool walled_in;
        Outcome outcome;
    } cases[] = {
        {"build: another player's log beside the worker", false, ADA, false, false, Outcome::DEFERRED},
        {"craft: another player's flour beside the worker", true, ADA, false, false, Outcome::DEFERRED},
        {"build: the owner's log cut off by water", false, BOB, false, true, Outcome::WORKERS_SLOT},
        {"build: the owner's log on the ground", false, BOB, false, false, Outcome::TAKEN},
        {"craft: the owner's flour in a stockpile", true, BOB, true, false, Outcome::TAKEN},
    };
    Chunk* a = get_chunk(chunk_key(0, 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        queue().clear();
        Fobble* hauler = worker(WORKER_A);
        hauler->assigned = false;
        hauler->taskid = 0;
        for (s64 dy = -1; dy <= 1; ++dy)
            for (s64 dx = -1; dx <= 1; ++dx)
                a->tiles[static_cast<std::size_t>((ISLAND.y + dy) * 32 + ISLAND.x + dx)] =
                    c.walled_in ? TILE_TYPE::WATER : TILE_TYPE::GRASS;
        const TypeInfo* kind = c.craft ? type_of<Flour>() : type_of<Log>();
        const world_tile tile = c.walled_in ? ISLAND : c.in_stockpile ? STOCKPILE_IN_A : WORKER_A_TILE;
        const item_id stack = put(c.in_stockpile ? stockpile() : ground_a(), tile, 3, kind, c.stack_owner);

        Task* leaf = nullptr;
        if (c.craft) {
            leaf = craft_haul_of(kind);
        } else {
            leaf = first_child(&build_with_haul({5, 4}, 300)->task);
        }
        fobble_seek_task(hauler);

        const ItemStack* seen = get_item(stack);
        ASSERT_NE(seen, nullptr);
        const bool taken = c.outcome == Outcome::TAKEN;
        EXPECT_EQ(item_state_has(seen->state, ITEM_STATE::RESERVED), taken);
        if (taken) {
            EXPECT_EQ(leaf->state, TASK_STATE::ASSIGNED);
            EXPECT_EQ(leaf->assigned_fobble_id, WORKER_A);
        } else {
            EXPECT_EQ(leaf->state, TASK_STATE::QUEUED) << "waits, not cancelled";
            const bool deferred = c.outcome == Outcome::DEFERRED;
            EXPECT_DOUBLE_EQ(leaf->next_assignment_attempt_time, deferred ? now + 10.0 : 0.0);
            EXPECT_EQ(task_retry_blocks_fobble(leaf, WORKER_A, now + 9.9), !deferred);
            EXPECT_FALSE(task_retry_blocks_fobble(leaf, WORKER_A, now + 10.0));
        }
        World_Shared_Hold hold;
        get_item(stack)->state = ITEM_STATE::DESTROYED;  // out of the next case's way
    }
}

// The owner's log lies where one worker can walk and the other, walled in by water, cannot. The walled-in
// worker seeking first must not hold the haul back from the other: its seek finds no walk to the site and
// passes the haul over for its own shut-in patch alone, neither deferring the haul for everyone nor taking a
// retry slot, however many slots other workers' waits already hold.
TEST_F(Selection, AHaulOutOfOneWorkersReachWaitsForThatWorkerOnly) {
    Chunk* a = get_chunk(chunk_key(0, 0));
    for (s64 dy = -1; dy <= 1; ++dy)
        for (s64 dx = -1; dx <= 1; ++dx)
            if (dx != 0 || dy != 0)
                a->tiles[static_cast<std::size_t>((WORKER_A_TILE.y + dy) * 32 + WORKER_A_TILE.x + dx)] = TILE_TYPE::WATER;
    const item_id log = put(ground_b(), GROUND_B, 2, type_of<Log>(), BOB);
    const struct {
        const char* what;
        int others_waiting;  // live slots of other workers already on the haul
    } cases[] = {
        {"a free slot", 0},
        {"every slot held by others", TASK_ASSIGNMENT_RETRY_SLOTS},
    };
    block_id site = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        queue().clear();
        for (entity_id id : {WORKER_A, WORKER_B}) {
            worker(id)->assigned = false;
            worker(id)->taskid = 0;
        }
        Task* haul = first_child(&build_with_haul({5, 4}, site++)->task);
        for (int o = 0; o < c.others_waiting; ++o) record_task_assignment_retry(haul, 100 + static_cast<entity_id>(o), now, 5.0);
        const u64 generation = manager(BOB)->work_generation.load();

        fobble_seek_task(worker(WORKER_A));
        EXPECT_EQ(haul->state, TASK_STATE::QUEUED);
        EXPECT_EQ(worker(WORKER_A)->taskid, 0u);
        EXPECT_FALSE(item_state_has(get_item(log)->state, ITEM_STATE::RESERVED));
        EXPECT_FALSE(task_retry_blocks_fobble(haul, WORKER_A, now)) << "no slot taken";
        EXPECT_DOUBLE_EQ(haul->next_assignment_attempt_time, 0.0) << "not deferred for everyone";
        EXPECT_EQ(manager(BOB)->work_generation.load(), generation) << "no other worker's slot taken";
        for (int o = 0; o < c.others_waiting; ++o) EXPECT_TRUE(task_retry_blocks_fobble(haul, 100 + static_cast<entity_id>(o), now));

        fobble_seek_task(worker(WORKER_B));
        EXPECT_EQ(haul->state, TASK_STATE::ASSIGNED);
        EXPECT_EQ(haul->assigned_fobble_id, WORKER_B);
        EXPECT_EQ(task_as<BuildsiteHaulTask>(haul)->itemid, log);
        World_Shared_Hold hold;
        ItemStack* taken = get_item(log);
        item_state_clear(&taken->state, ITEM_STATE::RESERVED);  // free again for the next case
    }
}

// A felled tree announces its logs once its depletion's hold has ended: the waiting haul is taken at once,
// with the new stack (the announcement's seeks search routes, which would stop the process under a hold).
TEST_F(Selection, AFelledTreesLogsEndTheHaulsWaitAndAreTaken) {
    BuildTask* build = build_with_haul({5, 4}, 300);
    auto* haul = task_as<BuildsiteHaulTask>(first_child(&build->task));
    fobble_seek_task(worker(WORKER_A));
    ASSERT_EQ(haul->task.state, TASK_STATE::QUEUED);
    ASSERT_DOUBLE_EQ(haul->task.next_assignment_attempt_time, now + 10.0);

    Tree tree{};
    tree.block.id = 900;
    tree.block.pos = {6, 4};
    tree.block.health = 0;
    tree.economic_producer_id = BOB;
    Chunk* a = get_chunk(chunk_key(0, 0));
    ASSERT_TRUE(kind_storage_add(&a->blocks, tree));
    register_block_chunk(tree.block.id, a->key);
    Tree* felled = find_in_storage_by_id<Tree>(&a->blocks, tree.block.id);
    update_block(felled, 1.0f / 240.0f);

    ASSERT_NE(0, u8(felled->block.state) & u8(BLOCK_STATE::DESTROYED));
    EXPECT_EQ(haul->task.state, TASK_STATE::ASSIGNED);
    EXPECT_EQ(haul->task.assigned_fobble_id, WORKER_A);
    ASSERT_TRUE(haul->has_found_item);
    World_Shared_Hold hold;
    const ItemStack* logs = get_item(haul->itemid);
    ASSERT_NE(nullptr, logs);
    EXPECT_EQ(logs->item_type, type_of<Log>());
    EXPECT_EQ(logs->count, 64);
}

TEST_F(Selection, ToolsAreClaimedWhenWantedAndARequiredOneMissingSkipsWithoutDeferral) {
    const struct {
        const char* what;
        TASK_TOOL_REQUIREMENT requirement;
        bool axe_on_ground;
        bool axe_equipped;
        bool assigned;
        bool claims_ground_axe;
    } cases[] = {
        {"optional, none anywhere", TASK_TOOL_REQUIREMENT::OPTIONAL, false, false, true, false},
        {"required, none anywhere", TASK_TOOL_REQUIREMENT::REQUIRED, false, false, false, false},
        {"required, one on the ground", TASK_TOOL_REQUIREMENT::REQUIRED, true, false, true, true},
        {"an equipped axe beats one on the ground", TASK_TOOL_REQUIREMENT::REQUIRED, true, true, true, false},
    };
    entity_id next_worker = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        queue().clear();
        Fobble* cutter = add_fobble(next_worker++, BOB, group_a, tile_to_world_center({4, 6}));
        const item_id ground_axe = c.axe_on_ground ? put(ground_a(), GROUND_A, 1, type_of<Axe>(), BOB) : 0;
        if (c.axe_equipped) {
            const item_id held = put(make_entity_item_owner(cutter->entity.id), {4, 6}, 1, type_of<Axe>(), BOB);
            cutter = worker(cutter->entity.id);
            ASSERT_FALSE(cutter->entity.item_slots.slots.empty());
            cutter->equipped_tool_id = held;
        }
        WoodCutTask cut = fresh<WoodCutTask>(BOB);
        cut.task.location = {6, 4};
        cut.task.tool.requirement = c.requirement;
        Task* task = &task_add_root(manager(BOB), cut)->task;

        fobble_seek_task(cutter);
        EXPECT_EQ(task->state == TASK_STATE::ASSIGNED, c.assigned);
        EXPECT_EQ(task->claimed_tool_id, c.claims_ground_axe ? ground_axe : 0);
        if (ground_axe != 0) {
            EXPECT_EQ(item_state_has(get_item(ground_axe)->state, ITEM_STATE::RESERVED), c.claims_ground_axe);
        }
        if (!c.assigned) {
            EXPECT_EQ(task->next_assignment_attempt_time, 0.0);
            EXPECT_EQ(queue(), std::vector<task_id>{task->id}) << "skipped in place";
        }
        if (ground_axe != 0) {
            World_Shared_Hold hold;
            item_state_clear(&get_item(ground_axe)->state, ITEM_STATE::RESERVED);
            get_item(ground_axe)->state = ITEM_STATE::DESTROYED;  // out of the next case's way
        }
    }
}

TEST_F(Selection, ADepositWhoseItemIsGoneOrForeignWaitsAtEverySeek) {
    const item_id foreign = put(ground_a(), GROUND_A, 1, type_of<Log>(), ADA);
    for (item_id item : {foreign, item_id{424242}}) {
        queue().clear();
        ExchangeDepositTask deposit = fresh<ExchangeDepositTask>(BOB);
        deposit.task.location = {5, 5};
        deposit.itemid = item;
        Task* task = &task_add_root(manager(BOB), deposit)->task;
        for (int seek = 0; seek < 2; ++seek) {
            fobble_seek_task(worker(WORKER_A));
            EXPECT_EQ(task->state, TASK_STATE::QUEUED) << item;
            EXPECT_DOUBLE_EQ(task->next_assignment_attempt_time, now + 10.0) << item;
            now += 10.0;
        }
    }
    // The owner's own stack is taken.
    queue().clear();
    ExchangeDepositTask deposit = fresh<ExchangeDepositTask>(BOB);
    deposit.task.location = {5, 5};
    deposit.itemid = put(ground_a(), GROUND_A, 1, type_of<Log>(), BOB);
    Task* own = &task_add_root(manager(BOB), deposit)->task;
    fobble_seek_task(worker(WORKER_A));
    EXPECT_EQ(own->state, TASK_STATE::ASSIGNED);
}

TEST_F(Selection, PersonalTasksAreNeverSoughtAndOnlyTheirTargetIsAssigned) {
    EatTask eat = fresh<EatTask>(BOB);
    eat.target_fobble_id = WORKER_A;
    Task* meal = &task_add_root(manager(BOB), eat)->task;
    SleepTask sleep = fresh<SleepTask>(BOB);
    sleep.target_fobble_id = WORKER_B;
    Task* nap = &task_add_root(manager(BOB), sleep)->task;

    fobble_seek_task(worker(WORKER_A));
    fobble_seek_task(worker(WORKER_B));
    EXPECT_EQ(meal->state, TASK_STATE::QUEUED);
    EXPECT_EQ(nap->state, TASK_STATE::QUEUED);
    EXPECT_TRUE(task_is_personal(meal));
    EXPECT_FALSE(task_is_personal(nullptr));

    EXPECT_FALSE(task_assign(meal, worker(WORKER_B)));
    EXPECT_FALSE(task_assign(nap, worker(WORKER_A)));
    EXPECT_TRUE(task_assign(meal, worker(WORKER_A)));
    EXPECT_EQ(queue(), std::vector<task_id>{nap->id});
    EXPECT_FALSE(task_assign(meal, worker(WORKER_A))) << "no longer QUEUED";
}

TEST_F(Selection, NoWorkIsTakenInASleepHourNorByADyingFobble) {
    WoodCutTask* cut = root_at<WoodCutTask>({6, 4});
    world.clock.elapsed_game_seconds = 2 * 3600.0;  // 02:00, a sleeping hour by default
    fobble_seek_task(worker(WORKER_A));
    EXPECT_EQ(cut->task.state, TASK_STATE::QUEUED);

    world.clock.elapsed_game_seconds = 8 * 3600.0;
    Fobble* dying = get_fobble_raw(WORKER_A);
    dying->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    fobble_seek_task(dying);
    EXPECT_FALSE(task_assign(&cut->task, dying));
    EXPECT_EQ(cut->task.state, TASK_STATE::QUEUED);
    EXPECT_FALSE(dying->assigned);

    fobble_seek_task(worker(WORKER_B));
    EXPECT_EQ(cut->task.assigned_fobble_id, WORKER_B);
}

TEST_F(Selection, AssignmentRecordsTaskAndFobbleAndLogsOnce) {
    Log_Capture capture;
    WoodCutTask* cut = root_at<WoodCutTask>({6, 4});
    const std::size_t before_a = entries(group_a).size();
    fobble_seek_task(worker(WORKER_A));
    EXPECT_EQ(changes_of(entries(group_a), CommittedWorldObjectKind::TASK, cut->task.id), 1);
    EXPECT_EQ(changes_of(entries(group_a), CommittedWorldObjectKind::ENTITY, WORKER_A), 1);
    EXPECT_EQ(entries(group_a).size(), before_a + 2);
    EXPECT_EQ(cut->task.revision, 2u);
    EXPECT_EQ(capture.matching("task.assign id=").size(), 1u);
    EXPECT_TRUE(capture.contains(sprint("task.assign id=% type=WoodCutTask owner=% fobble=%", cut->task.id, BOB, WORKER_A)));
}

TEST_F(Selection, TheFruitlessLineIsWrittenOnceUntilTheQueueCountChangesOrWorkWasTaken) {
    Log_Capture capture;
    const auto lines = [&] { return capture.matching("no suitable task in queue").size(); };
    Fobble* a = worker(WORKER_A);
    task_seek_shortcut_enabled = false;  // every seek walks, so only the line's own rule keeps it quiet

    fobble_seek_task(a);
    EXPECT_EQ(lines(), 1u);
    EXPECT_TRUE(capture.contains(sprint("fobble_seek_task: fobble=% no suitable task in queue (count=0)", WORKER_A)));
    fobble_seek_task(a);
    EXPECT_EQ(lines(), 1u);

    WoodCutTask* far = root_at<WoodCutTask>({150, 0});
    fobble_seek_task(a);
    EXPECT_EQ(lines(), 2u) << "the count changed";
    fobble_seek_task(a);
    EXPECT_EQ(lines(), 2u);

    WoodCutTask* near = root_at<WoodCutTask>({6, 4});
    fobble_seek_task(a);
    EXPECT_EQ(near->task.assigned_fobble_id, WORKER_A);
    a->assigned = false;
    a->taskid = 0;
    fobble_seek_task(a);
    EXPECT_EQ(lines(), 3u) << "after an assignment the first fruitless seek speaks again";
    EXPECT_EQ(queue(), std::vector<task_id>{far->task.id});
}

TEST_F(Selection, NewWorkWakesTheOwnersIdleFobblesInGroupOrder) {
    Fobble* busy = add_fobble(30, BOB, group_a, tile_to_world_center({6, 6}));
    busy->assigned = true;
    busy->taskid = 5;
    Fobble* walking = add_fobble(31, BOB, group_a, tile_to_world_center({6, 7}));
    walking->state = FOBBLE_STATE::WALKING;
    WoodCutTask* first = root_at<WoodCutTask>({6, 4});
    WoodCutTask* second = root_at<WoodCutTask>({7, 4});
    WoodCutTask* third = root_at<WoodCutTask>({8, 4});

    notify_idle_fobble_of_new_task(get_player(BOB));
    EXPECT_EQ(first->task.assigned_fobble_id, WORKER_A);
    EXPECT_EQ(second->task.assigned_fobble_id, WORKER_B);
    EXPECT_EQ(third->task.state, TASK_STATE::QUEUED) << "busy and working fobbles are not asked";
    EXPECT_EQ(worker(Task_Test_World::CARRIER)->taskid, 0u) << "another owner's fobble is not asked";
}

struct Selection_Among_Accounts : Task_Seek_World, testing::WithParamInterface<s64> {};

// New ground (a generated chunk) wakes every player's idle fobbles; an old world's thousands of accounts
// without a fobble change nothing of who takes what, and an account's first fobble is woken like any other.
TEST_P(Selection_Among_Accounts, WakingEveryPlayerReachesEachOwnersIdleFobbles) {
    const s64 accounts = GetParam();
    constexpr player_id FIRST_ACCOUNT = 100000;
    const player_id newcomer = FIRST_ACCOUNT + static_cast<player_id>(accounts / 2);
    for (s64 n = 0; n < std::max<s64>(accounts, 1); ++n) Test_World::add_player_with_task_manager(FIRST_ACCOUNT + static_cast<player_id>(n));
    const entity_id ada_worker = 40, newcomer_worker = 41;
    add_fobble(ada_worker, ADA, group_a, tile_to_world_center({5, 6}));
    add_fobble(newcomer_worker, newcomer, group_b, tile_to_world_center({40, 6}));
    Fobble* busy = add_fobble(42, newcomer, group_a, tile_to_world_center({5, 7}));
    busy->assigned = true;
    busy->taskid = 5;
    WoodCutTask* bobs_first = root_at<WoodCutTask>({6, 4});
    WoodCutTask* bobs_second = root_at<WoodCutTask>({7, 4});
    WoodCutTask* adas = root_at<WoodCutTask>({8, 4}, ADA);
    WoodCutTask* newcomers = root_at<WoodCutTask>({40, 4}, newcomer);
    WoodCutTask* newcomers_second = root_at<WoodCutTask>({41, 4}, newcomer);

    notify_idle_fobbles_of_every_player();
    EXPECT_EQ(bobs_first->task.assigned_fobble_id, WORKER_A);
    EXPECT_EQ(bobs_second->task.assigned_fobble_id, WORKER_B);
    EXPECT_EQ(adas->task.assigned_fobble_id, ada_worker);
    EXPECT_EQ(newcomers->task.assigned_fobble_id, newcomer_worker);
    EXPECT_EQ(newcomers_second->task.state, TASK_STATE::QUEUED) << "a busy fobble is not asked";
    EXPECT_EQ(worker(Task_Test_World::CARRIER)->taskid, 0u) << "an owner without a player has nobody to wake";
}

INSTANTIATE_TEST_SUITE_P(Accounts, Selection_Among_Accounts, testing::Values(1, 4000),
                         [](const testing::TestParamInfo<s64>& info) { return "Accounts" + std::to_string(info.param); });

}  // namespace

namespace {

// Work walled off from the worker's chunks: the seek passes it over (a 1 s slot for that worker) and takes
// the next; once a wall of the row is taken down, the next seek, with no frame between, sees the route.
TEST_F(Selection, ARouteWalledOffAndOpenedAgainIsSeenByTheNextSeek) {
    // A wall down the whole west edge of chunk (2, 0) parts chunks (0, 0) and (1, 0) from (2, 0) to (4, 0).
    Chunk* edge = get_chunk(chunk_key(2, 0));
    for (s64 y = 0; y < 32; ++y) {
        Wall wall{};
        wall.block.id = 5000 + static_cast<block_id>(y);
        wall.block.pos = {64, y};
        ASSERT_TRUE(insert_block_into_world_storage(edge, wall));
    }
    WoodCutTask* far = root_at<WoodCutTask>({100, 4});
    WoodCutTask* near = root_at<WoodCutTask>({6, 4});

    fobble_seek_task(worker(WORKER_A));
    EXPECT_EQ(near->task.assigned_fobble_id, WORKER_A);
    EXPECT_EQ(far->task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(far->task.assignment_retries[0].fobble_id, WORKER_A) << "no route: a slot for the worker";

    ASSERT_TRUE(remove_block_from_world({64, 17}, 5017));
    fobble_seek_task(worker(WORKER_B));
    EXPECT_EQ(far->task.assigned_fobble_id, WORKER_B) << "the opened row is seen at once";
}

// However often a player's fobbles are woken while the wake-ups are gathered, each idle one seeks once when
// they run, the groups in list order and each group's fobbles in storage order, so that the first of them
// still gets the first choice; nothing runs before. A group thread's wake-ups wait for the pass after the
// step in the same way.
// A worker that found nothing keeps its memo while others take work, start it and finish work of its own
// (none of which opens a piece of the queue), and seeks afresh once a piece of a tree finishes, which may
// open the tree's next: with many workers, each would otherwise send every idle one through the whole queue
// again.
TEST_F(Selection, AFruitlessMemoOutlivesAssignmentsStartsAndLoneCompletionsAndATreesPieceEndsIt) {
    WoodCutTask* wood = root_at<WoodCutTask>({6, 4});
    record_task_assignment_retry(&wood->task, WORKER_B, now, 10.0);
    fobble_seek_task(worker(WORKER_B));
    ASSERT_FALSE(worker(WORKER_B)->assigned);
    const FobbleSeekMemo& memo = worker(WORKER_B)->seek_memo;
    ASSERT_TRUE(memo.valid);
    ASSERT_EQ(memo.work_generation, manager(BOB)->work_generation.load());

    fobble_seek_task(worker(WORKER_A));
    ASSERT_EQ(wood->task.assigned_fobble_id, WORKER_A);
    EXPECT_EQ(memo.work_generation, manager(BOB)->work_generation.load()) << "the assignment left it standing";

    task_start(&wood->task);
    EXPECT_EQ(memo.work_generation, manager(BOB)->work_generation.load()) << "a start opens nothing";
    task_complete(&wood->task, WORKER_A);
    EXPECT_EQ(memo.work_generation, manager(BOB)->work_generation.load()) << "a lone task's end opens nothing";
    ASSERT_TRUE(task_remove_from_storage(&wood->task));
    EXPECT_EQ(memo.work_generation, manager(BOB)->work_generation.load()) << "nor does its removal";

    BuildTask* build = build_with_haul({8, 4}, 500);
    Task* haul = first_child(&build->task);
    worker(WORKER_A)->assigned = false;
    ASSERT_TRUE(task_assign(haul, worker(WORKER_A)));
    fobble_seek_task(worker(WORKER_B));
    ASSERT_FALSE(worker(WORKER_B)->assigned) << "the build waits for its haul";
    ASSERT_EQ(memo.work_generation, manager(BOB)->work_generation.load());
    task_complete(haul, WORKER_A);
    EXPECT_NE(memo.work_generation, manager(BOB)->work_generation.load()) << "the tree's next piece may run now";
}

// Every retry slot of a piece of work live, another worker's retry takes the slot that ends first: its holder
// (WORKER_B, in group B) may take the work now and looks again, at once; WORKER_A, still blocked, keeps its
// memo, and the owner's generation stands. Only a thread of another group than the holder's, which may not
// write the holder's memo, wakes every worker of the owner instead.
TEST_F(Selection, ATakenRetrySlotWakesItsHolderAlone) {
    const struct {
        const char* thread;
        chunk_group_id runs_as;  // 0: the test's own thread
        bool generation_raised;
    } cases[] = {
        {"off the group threads", 0, false},
        {"the holder's group thread", group_b->id, false},
        {"another group's thread", group_a->id, true},
    };
    s64 x = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread);
        queue().clear();
        WoodCutTask* wood = root_at<WoodCutTask>({x++, 4});
        record_task_assignment_retry(&wood->task, WORKER_B, now, 5.0);
        record_task_assignment_retry(&wood->task, WORKER_A, now, 10.0);
        for (entity_id other = 100; other < 100 + TASK_ASSIGNMENT_RETRY_SLOTS - 2; ++other)
            record_task_assignment_retry(&wood->task, other, now, 10.0);
        for (entity_id id : {WORKER_A, WORKER_B}) {
            fobble_seek_task(worker(id));
            ASSERT_FALSE(worker(id)->assigned);
            ASSERT_TRUE(worker(id)->seek_memo.valid);
        }
        const u64 generation = manager(BOB)->work_generation.load();

        std::thread([&] {
            mark_group_thread(c.runs_as);
            World_Shared_Hold hold;
            record_task_assignment_retry(&wood->task, 200, now, 10.0);
            mark_group_thread(0);
        }).join();
        EXPECT_FALSE(task_retry_blocks_fobble(&wood->task, WORKER_B, now)) << "the slot that ends first was taken";
        EXPECT_EQ(manager(BOB)->work_generation.load() != generation, c.generation_raised);
        if (!c.generation_raised) {
            EXPECT_TRUE(worker(WORKER_A)->seek_memo.valid) << "still blocked: no need to look";
            EXPECT_FALSE(worker(WORKER_B)->seek_memo.valid);
        }

        fobble_seek_task(worker(WORKER_B));
        EXPECT_EQ(wood->task.assigned_fobble_id, WORKER_B) << "taken at its holder's next seek";
        worker(WORKER_B)->assigned = false;
        worker(WORKER_B)->taskid = 0;
    }
}

TEST_F(Selection, GatheredWakeUpsCostEachIdleFobbleOneSeekInGroupAndStorageOrder) {
    constexpr entity_id LATE = 32;
    add_fobble(LATE, BOB, group_b, tile_to_world_center({40, 8}));
    const auto fresh_work = [&] {
        for (entity_id id : {WORKER_A, WORKER_B, LATE}) {
            worker(id)->assigned = false;
            worker(id)->taskid = 0;
        }
        queue().clear();
        return std::array<WoodCutTask*, 2>{root_at<WoodCutTask>({6, 4}), root_at<WoodCutTask>({7, 4})};
    };
    struct Way {
        const char* name;
        std::function<void()> wake_many;
        bool runs_after;  // whether the seeks wait for `run_gathered_wakeups`
    };
    const std::vector<Way> ways = {
        {"gathered on the main thread",
         [] {
             Gathered_Wakeups outer;
             {
                 Gathered_Wakeups inner;
                 for (int n = 0; n < 40; ++n) notify_idle_fobble_of_new_task(get_player(BOB));
             }
             EXPECT_EQ(get_task(queue().at(0))->state, TASK_STATE::QUEUED) << "the inner end runs nothing";
             notify_idle_fobble_of_new_task(get_player(BOB));
         },
         false},
        {"asked on group threads",
         [&] {
             for (ChunkGroup* group : {group_a, group_b}) {
                 mark_group_thread(group->id);
                 for (int n = 0; n < 20; ++n) notify_idle_fobble_of_new_task(get_player(BOB));
                 mark_group_thread(0);
             }
         },
         true},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const auto work = fresh_work();
        const s64 before = task_seeks_asked();
        way.wake_many();
        if (way.runs_after) {
            EXPECT_EQ(task_seeks_asked(), before) << "nothing seeks during the step";
            EXPECT_EQ(work[0]->task.state, TASK_STATE::QUEUED);
            run_gathered_wakeups();
        }
        EXPECT_EQ(task_seeks_asked() - before, 3) << "one seek for each of the owner's three idle fobbles";
        EXPECT_EQ(work[0]->task.assigned_fobble_id, WORKER_A) << "group A's fobble chooses first";
        EXPECT_EQ(work[1]->task.assigned_fobble_id, WORKER_B) << "then group B's, in storage order";
        EXPECT_FALSE(worker(LATE)->assigned);
        EXPECT_EQ(worker(Task_Test_World::CARRIER)->taskid, 0u) << "another owner's fobble is not asked";
        run_gathered_wakeups();
        EXPECT_EQ(task_seeks_asked() - before, 3) << "the gathered wake-ups ran once";
    }
}

}  // namespace
