// The timetable pass over the real task system: what a fobble first seen at work counts as, a pause taken or
// refused, personal tasks cancelled when the hour turns or when they went stale, eating bounded by hunger and
// by the retry time on the world clock with the Bread's reservation given back, the lower id served first,
// and players whose timetable is not valid left alone.

#include "game/object/records/workshop.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/task/task_cancel.h"
#include "tests/game/timetable_test_world.h"

#include <gmock/gmock.h>

namespace {

using enum FOBBLE_TIMETABLE_ACTIVITY;
using testing::ElementsAre;

struct Timetable_Pass : Timetable_World {
    // Worker B out of the way, so that worker A alone is served.
    static void only_worker_a() { worker(WORKER_B)->entity.lifecycle_state = ENTITY_STATE::DESTROYED; }

    // A task of the kind given straight to the worker, as if it had taken it.
    template <class Kind>
    static Kind* assigned(entity_id fobble, world_tile at) {
        Kind* task = root_at<Kind>(at);
        EXPECT_TRUE(task_assign(&task->task, worker(fobble)));
        return task;
    }
    static EatTask* eat_task_for(entity_id fobble, item_id food, world_tile at) {
        EatTask eat = fresh<EatTask>(BOB);
        eat.task.location = at;
        eat.itemid = food;
        eat.target_fobble_id = fobble;
        return task_add_root(manager(BOB), eat);
    }
    static SleepTask* sleep_task_for(entity_id fobble, block_id bed) {
        SleepTask sleep = fresh<SleepTask>(BOB);
        sleep.bedid = bed;
        sleep.target_fobble_id = fobble;
        return task_add_root(manager(BOB), sleep);
    }
    static TASK_STATE state_of(task_id id) { return get_task(id)->state; }
};

TEST_F(Timetable_Pass, AFobbleFirstSeenBuildingInASleepHourIsPausedAndGoesToBed) {
    only_worker_a();
    follow(BOB, SLEEP);
    Bed* cot = bed({6, 3});
    const BuildTask* build = assigned<BuildTask>(WORKER_A, {10, 10});
    ASSERT_EQ(a()->active_timetable_activity, NONE);

    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(build->task.state, TASK_STATE::QUEUED) << "paused";
    EXPECT_THAT(queue(), ElementsAre(build->task.id));
    const SleepTask* sleep = task_of<SleepTask>(a());
    ASSERT_NE(sleep, nullptr);
    EXPECT_EQ(sleep->bedid, cot->block.id);
    EXPECT_EQ(sleep->target_fobble_id, WORKER_A);
    EXPECT_EQ(cot->sleeping_fobble_id, WORKER_A);
    EXPECT_EQ(a()->active_timetable_activity, SLEEP);
    EXPECT_EQ(changes_of(host()->changes, CommittedWorldObjectKind::TASK_TREE, sleep->task.id), 1);

    // The next pass finds it where it should be and changes nothing.
    const s64 journal = journal_size();
    pass();
    EXPECT_EQ(task_of<SleepTask>(a()), sleep);
    EXPECT_EQ(journal_size(), journal);
}

// A craft under way cannot be stopped: the change waits, the fobble crafts on, and the change is carried out
// once the workshop stops crafting.
TEST_F(Timetable_Pass, ACraftUnderWayRefusesThePauseAndTheChangeWaits) {
    only_worker_a();
    follow(BOB, SLEEP);
    bed({6, 3});
    Workshop* shop = place<Workshop>({12, 12});
    shop->workshopstate = WORKSHOP_STATE::CRAFTING;
    CraftTask* craft = root_at<CraftTask>(shop->block.pos);
    craft->workshopid = shop->block.id;
    ASSERT_TRUE(task_assign(&craft->task, a()));

    for (int frame = 0; frame < 2; ++frame) {
        pass();
        EXPECT_EQ(a()->taskid, craft->task.id);
        EXPECT_EQ(a()->pending_timetable_activity, SLEEP);
        EXPECT_EQ(a()->active_timetable_activity, WORK) << "first seen at work: counted as working";
        EXPECT_EQ(craft->task.state, TASK_STATE::ASSIGNED);
    }
    shop->workshopstate = WORKSHOP_STATE::IDLE;
    pass();
    EXPECT_EQ(craft->task.state, TASK_STATE::QUEUED);
    EXPECT_NE(task_of<SleepTask>(a()), nullptr);
    EXPECT_EQ(a()->pending_timetable_activity, NONE);
    EXPECT_EQ(a()->active_timetable_activity, SLEEP);
}

// The hour turning back to the fobble's own activity clears a pending change without stopping anything.
TEST_F(Timetable_Pass, APendingChangeIsDroppedWhenTheHourComesBack) {
    only_worker_a();
    Workshop* shop = place<Workshop>({12, 12});
    shop->workshopstate = WORKSHOP_STATE::CRAFTING;
    CraftTask* craft = root_at<CraftTask>(shop->block.pos);
    craft->workshopid = shop->block.id;
    ASSERT_TRUE(task_assign(&craft->task, a()));
    follow(BOB, SLEEP);
    pass();
    ASSERT_EQ(a()->pending_timetable_activity, SLEEP);
    follow(BOB, WORK);
    pass();
    EXPECT_EQ(a()->pending_timetable_activity, NONE);
    EXPECT_EQ(a()->taskid, craft->task.id);
}

TEST_F(Timetable_Pass, AnEaterWhoseHourTurnsToWorkDropsTheMealAndTakesWorkInTheSamePass) {
    only_worker_a();
    follow(BOB, EAT);
    a()->hunger = 40.0f;
    const item_id loaf = bread({5, 3});
    pass();
    const EatTask* eat = task_of<EatTask>(a());
    ASSERT_NE(eat, nullptr);
    const task_id eat_id = eat->task.id;
    EXPECT_EQ(eat->itemid, loaf);
    EXPECT_EQ(eat->task.location, (world_tile{5, 3}));
    EXPECT_TRUE(reserved(loaf));
    const WoodCutTask* cut = root_at<WoodCutTask>({7, 7});

    follow(BOB, WORK);
    Log_Capture capture;
    pass();
    EXPECT_EQ(state_of(eat_id), TASK_STATE::CANCELLED);
    EXPECT_TRUE(capture.contains(sprint("task.cancel id=% type=EatTask owner=2 reason=timetable activity changed", eat_id)))
        << capture.text();
    EXPECT_FALSE(reserved(loaf)) << "the meal gives its Bread back";
    EXPECT_EQ(a()->taskid, cut->task.id) << "work taken in the same pass";
    EXPECT_EQ(a()->active_timetable_activity, WORK);
}

// Eat tasks, then sleep tasks, each in storage order, that target the fobble and are not its current task;
// finished ones and the current one stay.
TEST_F(Timetable_Pass, StalePersonalTasksAreCancelledEatBeforeSleep) {
    only_worker_a();
    follow(BOB, FREE_TIME);
    const Bed* cot = bed({6, 3});
    const task_id stale_sleep = sleep_task_for(WORKER_A, cot->block.id)->task.id;
    const task_id stale_eat = eat_task_for(WORKER_A, 0, {5, 3})->task.id;
    EatTask* done = eat_task_for(WORKER_A, 0, {5, 3});
    done->task.state = TASK_STATE::COMPLETED;
    const task_id others = eat_task_for(WORKER_B, 0, {5, 3})->task.id;

    Log_Capture capture;
    pass();
    EXPECT_THAT(capture.matching("stale timetable personal task"),
                ElementsAre(sprint("[Warning] [Tasks] task.cancel id=% type=EatTask owner=2 reason=stale timetable personal task\n", stale_eat),
                            sprint("[Warning] [Tasks] task.cancel id=% type=SleepTask owner=2 reason=stale timetable personal task\n",
                                   stale_sleep)));
    EXPECT_EQ(done->task.state, TASK_STATE::COMPLETED);
    EXPECT_EQ(state_of(others), TASK_STATE::QUEUED) << "worker B is not in this pass";
    EXPECT_EQ(a()->state, FOBBLE_STATE::FREE_TIME);
}

TEST_F(Timetable_Pass, HungerDecidesWhetherAFobbleEats) {
    only_worker_a();
    follow(BOB, EAT);
    struct Case {
        f32 hunger;
        bool eats;
    } cases[] = {{100.0f, false}, {120.0f, false}, {99.99f, true}};
    const item_id loaf = bread({5, 3});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hunger);
        a()->hunger = c.hunger;
        pass();
        EXPECT_EQ(task_of<EatTask>(a()) != nullptr, c.eats);
        EXPECT_EQ(reserved(loaf), c.eats);
        EXPECT_EQ(a()->state, FOBBLE_STATE::IDLE);
        if (a()->taskid) task_cancel(get_task(a()->taskid), "test", WORKER_A);
    }
}

// Without Bread the next try waits 300 game seconds on the world clock; a meal that cannot be made gives its
// reservation back and waits as well.
TEST_F(Timetable_Pass, AFailedMealIsTriedAgainOnlyAfterThreeHundredGameSeconds) {
    only_worker_a();
    follow(BOB, EAT);
    a()->hunger = 30.0f;
    world.clock.elapsed_game_seconds = 1000.0;
    pass();
    EXPECT_EQ(a()->timetable_retry_at, 1300.0);
    const item_id loaf = bread({5, 3});
    world.clock.elapsed_game_seconds = 1299.5;
    now += 100.0;  // real time moves on: the task clock is not the timetable's
    pass();
    EXPECT_EQ(a()->taskid, 0u);
    EXPECT_FALSE(reserved(loaf));

    // At 1300 it tries, but no eat task can be made (no task manager): the Bread is let go again.
    TaskManager* kept = get_player(BOB)->task_manager;
    get_player(BOB)->task_manager = nullptr;
    world.clock.elapsed_game_seconds = 1300.0;
    pass();
    get_player(BOB)->task_manager = kept;
    EXPECT_EQ(a()->taskid, 0u);
    EXPECT_FALSE(reserved(loaf));
    EXPECT_EQ(a()->timetable_retry_at, 1600.0);

    world.clock.elapsed_game_seconds = 1600.0;
    pass();
    EXPECT_NE(task_of<EatTask>(a()), nullptr);
    EXPECT_TRUE(reserved(loaf));
    EXPECT_EQ(a()->timetable_retry_at, 0.0);
}

TEST_F(Timetable_Pass, APlayerWithAnInvalidTimetableIsLeftAlone) {
    only_worker_a();
    PlayerTimetable broken = all(SLEEP);
    broken.schema_version = 2;
    get_player(BOB)->timetable = broken;
    bed({6, 3});
    const task_id stale = eat_task_for(WORKER_A, 0, {5, 3})->task.id;
    const s64 journal = journal_size();
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(reconcile_player_timetable(get_player(BOB), t()), 0);
    EXPECT_EQ(state_of(stale), TASK_STATE::QUEUED);
    EXPECT_EQ(a()->taskid, 0u);
    EXPECT_EQ(a()->active_timetable_activity, NONE);
    EXPECT_EQ(journal_size(), journal);
}

// Many players in one pass, their fobbles' ids interleaved and spread over both groups: each fobble gets its
// own owner's hour, never a neighbour's in the ids; an owner whose timetable is not valid, an owner not in the
// players table and a player without fobbles change nothing, and the count is that of the reconciled fobbles.
TEST_F(Timetable_Pass, EveryFobbleFollowsItsOwnOwnersHour) {
    constexpr player_id EATER = 5, BROKEN = 6, NO_FOBBLES = 9;
    for (player_id id : {EATER, BROKEN, NO_FOBBLES}) Test_World::add_player_with_task_manager(id);
    follow(ADA, FREE_TIME);
    follow(BOB, WORK);
    follow(EATER, EAT);
    follow(BROKEN, SLEEP);
    get_player(BROKEN)->timetable.schema_version = 2;
    follow(NO_FOBBLES, SLEEP);
    const struct {
        entity_id id;
        player_id owner;
        FOBBLE_TIMETABLE_ACTIVITY activity;  // after the pass
        FOBBLE_STATE state;
    } fobbles[] = {
        {WORKER_B, BOB, WORK, FOBBLE_STATE::IDLE},       {WORKER_A, BOB, WORK, FOBBLE_STATE::IDLE},
        {CARRIER, OWNER, NONE, FOBBLE_STATE::WALKING},   {20, ADA, FREE_TIME, FOBBLE_STATE::FREE_TIME},
        {21, EATER, EAT, FOBBLE_STATE::IDLE},            {22, BROKEN, NONE, FOBBLE_STATE::WALKING},
        {30, EATER, EAT, FOBBLE_STATE::IDLE},            {31, ADA, FREE_TIME, FOBBLE_STATE::FREE_TIME},
    };
    for (const auto& f : fobbles) {
        if (!worker(f.id)) {
            const bool in_a = f.id % 2 == 0;
            add_fobble(f.id, f.owner, in_a ? group_a : group_b, tile_to_world_center({in_a ? 12 : 44, static_cast<s64>(f.id % 30)}));
        }
        worker(f.id)->hunger = 50.0f;
        worker(f.id)->state = FOBBLE_STATE::WALKING;
    }
    at_hour(3);

    EXPECT_EQ(pass(), 6);
    for (const auto& f : fobbles) {
        const Fobble* fobble = worker(f.id);
        EXPECT_EQ(fobble->active_timetable_activity, f.activity) << f.id;
        EXPECT_EQ(fobble->state, f.state) << f.id;
        EXPECT_EQ(fobble->timetable_retry_at, f.owner == EATER ? t() + 300.0 : 0.0) << f.id << ": no Bread to eat";
    }
    EXPECT_EQ(reconcile_player_timetable(get_player(EATER), t()), 2);
    EXPECT_EQ(reconcile_player_timetable(get_player(NO_FOBBLES), t()), 0);
}

// A pass reuses the last one's sorting only while it meets the very same fobbles: a fobble added, one that
// changed owners, one destroyed and a single player's pass in between each show in the next full pass.
TEST_F(Timetable_Pass, EachPassTakesTheFobblesAsTheyStandNow) {
    constexpr player_id IDLER = 7;
    constexpr entity_id NEWCOMER = 40;
    Test_World::add_player_with_task_manager(IDLER);
    follow(BOB, WORK);
    follow(IDLER, FREE_TIME);
    at_hour(3);
    EXPECT_EQ(pass(), 2);
    EXPECT_EQ(pass(), 2);

    add_fobble(NEWCOMER, IDLER, group_a, tile_to_world_center({12, 5}));
    EXPECT_EQ(pass(), 3);
    EXPECT_EQ(worker(NEWCOMER)->active_timetable_activity, FREE_TIME);

    EXPECT_EQ(reconcile_player_timetable(get_player(BOB), t()), 2);
    EXPECT_EQ(pass(), 3);

    a()->entity.owner_id = IDLER;
    EXPECT_EQ(pass(), 3);
    EXPECT_EQ(a()->active_timetable_activity, FREE_TIME) << "the new owner's hour";

    // Worker A crosses into worker B's group: the same fobbles, met in another order and in another record,
    // while the old record's bytes stay in their slot.
    const Fobble* before_crossing = a();
    a()->entity.p = tile_to_world_center({36, 6});
    migrate_group_crossers();
    ASSERT_NE(a(), before_crossing);
    ASSERT_EQ(get_chunk_group(world_to_tile(a()->entity.p)), group_b);
    follow(IDLER, WORK);
    EXPECT_EQ(pass(), 3);
    EXPECT_EQ(a()->active_timetable_activity, WORK) << "the record it stands in now";
    follow(IDLER, FREE_TIME);
    EXPECT_EQ(pass(), 3);
    EXPECT_EQ(a()->active_timetable_activity, FREE_TIME);

    worker(NEWCOMER)->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    EXPECT_EQ(pass(), 2);
}

// Worker A is stored first (group A comes first), but worker B has the lower id: B gets the one bed, A tries
// again 300 game seconds later.
TEST_F(Timetable_Pass, TwoFobblesAndOneBedTheLowerIdSleeps) {
    ASSERT_LT(WORKER_B, WORKER_A);
    follow(BOB, SLEEP);
    Bed* cot = bed({34, 4});
    world.clock.elapsed_game_seconds = 500.0;
    EXPECT_EQ(pass(), 2);
    EXPECT_EQ(cot->sleeping_fobble_id, WORKER_B);
    EXPECT_NE(task_of<SleepTask>(worker(WORKER_B)), nullptr);
    EXPECT_EQ(a()->taskid, 0u);
    EXPECT_EQ(a()->timetable_retry_at, 800.0);
    EXPECT_EQ(worker(WORKER_B)->timetable_retry_at, 0.0);
}

TEST_F(Timetable_Pass, FreeTimeAndIdleStatesAreRecordedOncePerChange) {
    only_worker_a();
    a()->entity.v = {3.0f, 4.0f};
    follow(BOB, FREE_TIME);
    pass();
    EXPECT_EQ(a()->state, FOBBLE_STATE::FREE_TIME);
    EXPECT_EQ(a()->entity.v, (vec2{0.0f, 0.0f}));
    EXPECT_EQ(changes_of(group_a->committed_changes.changes, CommittedWorldObjectKind::ENTITY, WORKER_A), 1);
    reset_committed_change_journal(&group_a->committed_changes);
    pass();
    EXPECT_EQ(changes_of(group_a->committed_changes.changes, CommittedWorldObjectKind::ENTITY, WORKER_A), 0);
    follow(BOB, WORK);
    pass();
    EXPECT_EQ(a()->state, FOBBLE_STATE::IDLE);
    EXPECT_EQ(changes_of(group_a->committed_changes.changes, CommittedWorldObjectKind::ENTITY, WORKER_A), 1);
}

// Frame by frame on the group threads: the hungry fobble walks to the Bread and eats, and since one loaf
// leaves it short of full, it fetches the second one too; full, it eats no more.
TEST_F(Timetable_Pass, AHungryFobbleEatsLoafAfterLoafUntilFull) {
    only_worker_a();
    follow(BOB, EAT);
    a()->hunger = 40.0f;
    const item_id loaves = bread({8, 3}, BOB, 2);
    const s64 frames = frames_until([&] { return a()->hunger >= 100.0f && a()->taskid == 0; }, 2400);
    ASSERT_LT(frames, 2400) << "hunger " << a()->hunger;
    EXPECT_EQ(get_item(loaves), nullptr) << "both loaves eaten";
    for (int n = 0; n < 30; ++n) world.frame(1.0 / 60.0);
    EXPECT_EQ(a()->taskid, 0u);
    EXPECT_EQ(a()->state, FOBBLE_STATE::IDLE);
    EXPECT_EQ(a()->timetable_retry_at, 0.0);
}

// The sleeper walks to its bed and lies in it; when the hour turns to work the pass wakes it: the sleep task
// is cancelled, the bed is free again and the fobble takes the queued work.
TEST_F(Timetable_Pass, ASleeperLiesInItsBedUntilTheHourTurnsToWork) {
    only_worker_a();
    follow(BOB, SLEEP);
    Bed* cot = bed({7, 3});
    const WoodCutTask* cut = root_at<WoodCutTask>({12, 12});
    ASSERT_LT(frames_until([&] { return a()->state == FOBBLE_STATE::SLEEPING; }, 1200), 1200);
    const SleepTask* sleep = task_of<SleepTask>(a());
    ASSERT_NE(sleep, nullptr);
    const task_id sleep_id = sleep->task.id;
    EXPECT_EQ(cot->sleeping_fobble_id, WORKER_A);
    EXPECT_THAT(queue(), ElementsAre(cut->task.id)) << "no work taken in a sleep hour";

    follow(BOB, WORK);
    Log_Capture capture;
    pass();
    EXPECT_EQ(state_of(sleep_id), TASK_STATE::CANCELLED);
    EXPECT_TRUE(capture.contains(sprint("task.cancel id=% type=SleepTask owner=2 reason=timetable activity changed", sleep_id)));
    EXPECT_EQ(cot->sleeping_fobble_id, 0u);
    EXPECT_EQ(a()->taskid, cut->task.id);
}

}  // namespace

namespace {

// The same world with thousands of accounts more, none with a fobble: the accounts a world gathers over the
// years, half of them with a task manager and all with a valid timetable.
struct Timetable_Pass_Among_Accounts : Timetable_Pass, testing::WithParamInterface<s64> {
    static constexpr s64 EATERS = 16;
    static constexpr entity_id FIRST_EATER_FOBBLE = 500;
    static constexpr player_id FIRST_ACCOUNT = 100000;
    // Scattered ids, so that the table's order is not theirs.
    static player_id eater(s64 n) { return 100 + static_cast<player_id>(n) * 7919; }
    static world_tile eater_tile(s64 n) { return {10 + n % 8, 12 + n / 8}; }

    void add_eater(s64 n, player_id owner) {
        follow(owner, EAT);
        Fobble* fobble = add_fobble(FIRST_EATER_FOBBLE + static_cast<entity_id>(n), owner, group_a, tile_to_world_center(eater_tile(n)));
        fobble->hunger = 40.0f;
        bread(eater_tile(n), owner);
    }
    // The eaters' owners ordered by the ids their eat tasks took, which the pass hands out as it goes.
    static std::vector<player_id> owners_by_meal(const std::vector<player_id>& owners) {
        std::vector<std::pair<task_id, player_id>> meals;
        for (s64 n = 0; n < static_cast<s64>(owners.size()); ++n) {
            const EatTask* eat = task_of<EatTask>(worker(FIRST_EATER_FOBBLE + static_cast<entity_id>(n)));
            if (!eat) return {};
            meals.emplace_back(eat->task.id, owners[static_cast<std::size_t>(n)]);
        }
        std::sort(meals.begin(), meals.end());
        std::vector<player_id> order;
        for (const auto& [id, owner] : meals) order.push_back(owner);
        return order;
    }
    static std::vector<player_id> table_order_of(const std::vector<player_id>& owners) {
        std::vector<player_id> order;
        for (const auto& [id, player] : authoritative_players)
            if (std::find(owners.begin(), owners.end(), id) != owners.end()) order.push_back(id);
        return order;
    }
};

// Every fobble is reconciled and the eaters are served in the players table's order, whatever the number
// of accounts without fobbles; a fobble made for one of those accounts, and one that dies, show in the next
// pass.
TEST_P(Timetable_Pass_Among_Accounts, TheFobblesOwnersAreServedInTheTablesOrder) {
    const s64 accounts = GetParam();
    follow(BOB, WORK);
    std::vector<player_id> owners;
    for (s64 n = 0; n < EATERS; ++n) {
        Test_World::add_player_with_task_manager(eater(n));
        owners.push_back(eater(n));
    }
    for (s64 n = 0; n < accounts; ++n) {
        const player_id id = FIRST_ACCOUNT + static_cast<player_id>(n);
        Player* account = n % 2 == 0 ? Test_World::add_player_with_task_manager(id) : &authoritative_players[id];
        account->id = id;
        account->timetable = all(SLEEP);
    }
    for (s64 n = 0; n < EATERS; ++n) add_eater(n, eater(n));
    at_hour(3);

    EXPECT_EQ(pass(), EATERS + 2);
    EXPECT_EQ(owners_by_meal(owners), table_order_of(owners));
    EXPECT_EQ(a()->active_timetable_activity, WORK);

    // An account's first fobble is reconciled from the next pass on; a dead fobble no longer is.
    if (accounts > 0) {
        const player_id newcomer = FIRST_ACCOUNT + static_cast<player_id>(accounts / 2);
        add_eater(EATERS, newcomer);
        owners.push_back(newcomer);
    }
    worker(WORKER_B)->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    EXPECT_EQ(pass(), static_cast<s64>(owners.size()) + 1);
    EXPECT_EQ(owners_by_meal(owners).size(), owners.size()) << "every eater has its meal";
}

INSTANTIATE_TEST_SUITE_P(Accounts, Timetable_Pass_Among_Accounts, testing::Values(0, 4000),
                         [](const testing::TestParamInfo<s64>& info) { return "Accounts" + std::to_string(info.param); });

}  // namespace
