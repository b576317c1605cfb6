// The Attack, Eat and Sleep leaves on the real creatures, paths, items, events and beds: the strike range,
// the strike timer, the kill with its meat, event and destroy, the chase's planning, a refused meat spawn,
// a meal, and a sleep whose bed goes; a chase's searches held to the walks' rules (a prey's tile that could not
// be reached is not searched again before its retry, the group's budget per step).

#include "game/behaviour/hunt_leaf.h"
#include "game/behaviour/need_leaves.h"
#include "game/navigation/unreachable_walk_targets.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/walk_search_budget.h"
#include "game/navigation/tile_search.h"

#include "game/object/records/animals.h"
#include "game/entity/huntable.h"
#include "game/item/item_hold.h"
#include "game/item/item_store.h"
#include "game/object/specialization_json.h"
#include "tests/game/leaf_test_world.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace {

using enum BehaviourReturnType;
using enum BEHAVIOUR_NODE_TYPE;
using Op = CommittedWorldOperation;

// The shared stage for the hunt, search and need tests: worker A stands on one fixed tile and each
// test adds its own prey, task and leaf. Leaves are ticked directly with a chosen task, so no task
// assignment or behaviour tree runs in between, and a test can hand a leaf a task that does not
// suit it.
struct Hunt_Leaf : Leaf_World {
    static constexpr entity_id PREY = 60;
    static constexpr world_tile HUNTER_TILE{5, 20};

    void SetUp() override {
        Leaf_World::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the lines below would go on with a world that was not fully built.
        if (HasFatalFailure()) return;
        install_hunt_and_need_leaves();
        stand(a(), HUNTER_TILE);
    }

    // Stores the animal in group A and registers its id there before looking it up again: the
    // caller needs the stored record, not the local `animal`, which ends with this call. An owner
    // of 0 makes it wild. Two animals alive in one test need different ids.
    template <class Kind = Cow>
    Entity* add_prey(world_pos p, player_id owner = 0, entity_id id = PREY) {
        Kind animal{};
        animal.entity.id = id;
        animal.entity.owner_id = owner;
        animal.entity.health = 100;
        animal.entity.lifecycle_state = ENTITY_STATE::NONE;
        animal.entity.p = p;
        EXPECT_TRUE(entity_storage_add(&group_a->entities, animal));
        register_entity_in_group(id, group_a);
        return get_entity_raw(id);
    }
    // Makes a task with each call, so a test that ticks the same hunt repeatedly must keep the
    // pointer.
    static HuntTask* hunt(entity_id target = PREY) {
        HuntTask* task = root_at<HuntTask>(HUNTER_TILE);
        task->target = target;
        return task;
    }
    AttackNode* attack_node() { return behaviour_node_as<ATTACK>(node(ATTACK)); }
    // Lets the test choose the length of a tick. The steps used with it (0.5, 0.25, 0.125) are
    // exact in binary, so the timers add up without rounding and can be compared at their limits.
    static BehaviourReturnType tick_dt(AttackNode* leaf, HuntTask* task, f32 dt) {
        return tick_behaviour_node(a(), &leaf->base, &task->task, dt);
    }
    // Only x changes, so the distance to the hunter is `dx` itself. It is measured from where the
    // hunter stands at the time of the call.
    static world_pos east_of_hunter(f32 dx) {
        const world_pos p = a()->entity.p;
        return {p.x + dx, p.y};
    }
};

// Checks the rule twice for each spoiled cow: in the predicate and through the leaf, which must
// fail in its first tick and not start a chase.
TEST_F(Hunt_Leaf, OnlyAWildLivingCowOrPigIsPrey) {
    EXPECT_FALSE(is_huntable_entity(nullptr));
    Entity* cow = add_prey(east_of_hunter(10));
    EXPECT_TRUE(is_huntable_entity(cow));
    const struct {
        const char* what;
        void (*spoil)(Entity*);
    } cases[] = {
        {"owned", [](Entity* e) { e->owner_id = BOB; }},
        {"dead", [](Entity* e) { e->health = 0; }},
        {"destroyed", [](Entity* e) { e->lifecycle_state = ENTITY_STATE::DESTROYED; }},
    };
    for (const auto& c : cases) {
        // The copy supplies the three fields that the cases may spoil. They are put back one by
        // one below, so each case differs from a good prey in a single respect; a new case that
        // spoils another field must restore that too.
        Entity saved = *cow;
        c.spoil(cow);
        EXPECT_FALSE(is_huntable_entity(cow)) << c.what;
        EXPECT_EQ(tick(node(ATTACK), &hunt()->task), FAILURE) << c.what;
        cow->owner_id = saved.owner_id;
        cow->health = saved.health;
        cow->lifecycle_state = saved.lifecycle_state;
    }
    EXPECT_FALSE(is_huntable_entity(&a()->entity)) << "a fobble";
    // The target here is the hunter itself, a living creature of the wrong kind.
    EXPECT_EQ(tick(node(ATTACK), &hunt(WORKER_A)->task), FAILURE);
    EXPECT_EQ(tick(node(ATTACK), &hunt(4444)->task), FAILURE) << "no such creature";
    EXPECT_EQ(tick(node(ATTACK), &root_at<EatTask>(HUNTER_TILE)->task), FAILURE) << "not a hunt";
    // The pig takes the next id because the cow is still stored under PREY.
    EXPECT_TRUE(is_huntable_entity(add_prey<Pig>(east_of_hunter(20), 0, PREY + 1)));
}

TEST_F(Hunt_Leaf, StrikeRangeEndsAtFortyUnitsAndLeavingItResetsTheTimer) {
    Entity* cow = add_prey(east_of_hunter(40.0f));
    HuntTask* task = hunt();
    AttackNode* leaf = attack_node();
    // A speed other than zero, so that the check for a standing striker below cannot pass by
    // default.
    a()->entity.v = {3, 3};
    EXPECT_EQ(tick_dt(leaf, task, 0.5f), RUNNING);
    EXPECT_EQ(a()->state, FOBBLE_STATE::HUNTING);
    EXPECT_FLOAT_EQ(leaf->attack_timer, 0.5f) << "in range at 40.0";
    EXPECT_EQ(a()->entity.v, vec2{}) << "a striker stands";
    EXPECT_FALSE(leaf->hascalculatedpath);

    // Moved by hand just past the limit. The two ticks together make 1.0 s, the time between
    // strikes, so the timer must drop to zero here and not merely pause; otherwise stepping in and
    // out of range would add up to a strike.
    cow->p = east_of_hunter(40.01f);
    EXPECT_EQ(tick_dt(leaf, task, 0.5f), RUNNING);
    EXPECT_EQ(leaf->attack_timer, 0.0f) << "out of range at 40.01: the timer starts over";
    EXPECT_TRUE(leaf->hascalculatedpath) << "and the chase plans";
    EXPECT_EQ(cow->health, 100);
}

// A strike falls due after each full second in range and takes 25 health. With ticks of 0.25 s
// that is ticks 4, 8, 12 and 16: 100, 75, 50, 25, 0.
TEST_F(Hunt_Leaf, TheFourthStrikeKillsWithMeatEventAndDestroy) {
    const struct {
        const char* what;
        bool pig;
        s64 meat;
    } cases[] = {{"cow", false, COW_RAW_MEAT}, {"pig", true, PIG_RAW_MEAT}};
    entity_id id = PREY;
    for (const auto& c : cases) {
        // A new id for each case, as the body of the last one stays in storage, only marked
        // destroyed.
        ++id;
        Entity* prey = c.pig ? add_prey<Pig>(east_of_hunter(30), 0, id) : add_prey<Cow>(east_of_hunter(30), 0, id);
        const world_tile prey_tile = world_to_tile(prey->p);
        HuntTask* task = hunt(id);
        AttackNode* leaf = attack_node();
        // Events of the earlier case are still in the list, so the test compares with the count
        // before this hunt.
        const std::size_t events = group_a->economic_events.events.size();
        s64 ticks = 0;
        BehaviourReturnType result = RUNNING;
        std::vector<s32> health_seen;
        // The cap of 100 ticks ends the loop if the prey never dies; the assertion after it then
        // reports the case.
        while (result == RUNNING && ticks < 100) {
            result = tick_dt(leaf, task, 0.25f);
            ++ticks;
            // Health is sampled after each strike that leaves the prey alive. The killing tick
            // returns SUCCESS and is left out, hence three values for four strikes.
            if (result == RUNNING && ticks % 4 == 0) health_seen.push_back(get_entity_raw(id)->health);
        }
        ASSERT_EQ(result, SUCCESS) << c.what;
        EXPECT_EQ(ticks, 16) << c.what << ": four seconds in range";
        EXPECT_EQ(health_seen, (std::vector<s32>{75, 50, 25})) << c.what;
        Entity* dead = get_entity_raw(id);
        EXPECT_EQ(dead->health, 0);
        EXPECT_TRUE(entity_is_destroyed(*dead));
        // Four strikes and the destroy are expected to leave a single change for the prey in its
        // group's journal.
        EXPECT_EQ(changes_of(entries(group_a), CommittedWorldObjectKind::ENTITY, id), 1);
        // The cow's meat is still on the ground when the pig dies, so the second case expects the
        // sum of both.
        EXPECT_EQ(item_amount(BOB, type_of<RawMeat>(), owner_kind_mask(OWNER_KIND::CHUNK_GROUP), 0),
                  c.pig ? COW_RAW_MEAT + PIG_RAW_MEAT : COW_RAW_MEAT)
            << c.what << ": on the ground for the task's owner";
        // Must stop the test on a mismatch, since `back()` on an empty list is undefined.
        ASSERT_EQ(group_a->economic_events.events.size(), events + 1) << c.what;
        const EconomicProductionEvent& event = group_a->economic_events.events.back();
        EXPECT_EQ(event.kind, ECONOMIC_PRODUCTION_KIND::HUNTING);
        EXPECT_EQ(event.producer_id, BOB);
        EXPECT_EQ(event.source_id, id);
        EXPECT_EQ(event.location, prey_tile);
        ASSERT_EQ(event.line_count, 1);
        EXPECT_EQ(event.lines[0].item_type, type_of<RawMeat>());
        EXPECT_EQ(event.lines[0].quantity, c.meat);
    }
}

// The meat has to be placed before the prey is harmed. If the order were turned round, a refused
// spawn would leave a dead cow without its meat.
TEST_F(Hunt_Leaf, ARefusedMeatSpawnLeavesThePreyUnharmedAndStrikingGoesOn) {
    Entity* cow = add_prey(east_of_hunter(30));
    // One strike from death, so the very next strike is the one that must place the meat.
    cow->health = 25;
    const world_tile prey_tile = world_to_tile(cow->p);
    // A ground stack of meat on the prey's tile that cannot take three more.
    put(ground_a(), prey_tile, std::numeric_limits<s64>::max() - 1, type_of<RawMeat>(), BOB);
    HuntTask* task = hunt();
    AttackNode* leaf = attack_node();
    Log_Capture capture;
    // Two rounds of four quarter-second ticks bring two due strikes. The second round shows that a
    // refusal does not end the hunt or block later attempts.
    for (int second = 0; second < 2; ++second) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(tick_dt(leaf, task, 0.25f), RUNNING);
        EXPECT_EQ(cow->health, 25) << second;
        EXPECT_FALSE(entity_is_destroyed(*cow)) << second;
    }
    // One line for each refused strike, two in all, and not one for each of the eight ticks.
    EXPECT_EQ(capture.matching(sprint("hunt.loot failed target=% type=Cow count=3 error=", PREY)).size(), 2u);
}

TEST_F(Hunt_Leaf, TheChasePlansOnceEveryHalfSecondOrAtOnceWhenThePreyChangesTile) {
    Entity* cow = add_prey(tile_to_world_center({20, 20}));
    HuntTask* task = hunt();
    AttackNode* leaf = attack_node();
    s64 plans = 0;
    // A tick counts as a plan when it leaves the replan timer at exactly its full interval; a tick
    // without a plan leaves it partly run down.
    auto step = [&] {
        EXPECT_EQ(tick_dt(leaf, task, 0.125f), RUNNING);
        if (leaf->repath_timer == ATTACK_REPLAN_INTERVAL) ++plans;
    };
    // Twelve ticks of 0.125 s make 1.5 s. Plans fall on ticks 1, 5 and 9, so the thirteenth tick
    // below is the next one due.
    for (int i = 0; i < 12; ++i) step();
    EXPECT_EQ(plans, 3) << "1.5 s of a prey standing still";
    EXPECT_EQ(leaf->last_target_tile, world_tile(20, 20));
    // The next tile to walk to is at the back of `path`; once the path is used up, the hunter
    // steers for the endpoint the leaf has kept.
    EXPECT_EQ(a()->target_p, vec2(tile_to_world_center(a()->path.empty() ? leaf->path_endpoint : a()->path.back())));
    EXPECT_GT(changes_of(entries(group_a), CommittedWorldObjectKind::ENTITY, WORKER_A), 0) << "published as it steers";

    step();  // 0.5 s after the last plan
    EXPECT_EQ(plans, 4);
    plans = 0;
    step();  // the timer is not due
    EXPECT_EQ(plans, 0);
    // One tile further, only two ticks after the plan on tick 13. The timer would not be due
    // before tick 17, so the plan counted next can only come from the change of tile.
    cow->p = tile_to_world_center({20, 21});
    step();
    EXPECT_EQ(plans, 1) << "a prey on another tile is planned for at once";
    EXPECT_EQ(leaf->last_target_tile, world_tile(20, 21));
}

// The ring of eight walls leaves the prey's own tile free, so it is the way there that is missing.
// The leaf gives up in one tick and reports the failure in the log, while the task's `walk_failed`
// flag stays unset.
TEST_F(Hunt_Leaf, APreyThatCannotBeReachedFailsWithItsLineButNoWalkFailure) {
    const world_tile pen{15, 20};
    for (s64 dx = -1; dx <= 1; ++dx)
        for (s64 dy = -1; dy <= 1; ++dy)
            if (dx != 0 || dy != 0) place<Wall>({pen.x + dx, pen.y + dy});
    add_prey(tile_to_world_center(pen));
    HuntTask* task = hunt();
    Log_Capture capture;
    EXPECT_EQ(tick(node(ATTACK), &task->task), FAILURE);
    EXPECT_TRUE(capture.contains(sprint("hunt path failed: fobble=% task=% target=% start=% target_tile=%", WORKER_A,
                                        task->task.id, PREY, HUNTER_TILE, pen)));
    EXPECT_FALSE(task->task.walk_failed);
}

// Any search a chase makes on this thread: over tiles, or over the regions of chunks.
s64 searches_on_this_thread() {
    // The counts belong to the calling thread and keep growing. Callers therefore compare a value
    // from before the tick with one from after it, both read on the thread that runs the tick.
    const NavigationCounts& counts = navigation_counts_on_this_thread();
    return counts.tile_searches + counts.region_searches;
}

// Remembered unreachable tiles and group budgets outlive a single test. Both are cleared before
// and after each one, so that an earlier failed search cannot suppress a search here, nor one made
// here affect a later test.
struct Hunt_Search : Hunt_Leaf {
    void SetUp() override {
        Hunt_Leaf::SetUp();
        forget_unreachable_walk_targets();
        reset_walk_search_budgets();
    }
    void TearDown() override {
        forget_unreachable_walk_targets();
        reset_walk_search_budgets();
        Hunt_Leaf::TearDown();
    }
    // A prey inside a ring of walls, whose tile and neighbours no chase can reach.
    void pen_prey(world_tile pen, entity_id id = PREY) {
        for (s64 dx = -1; dx <= 1; ++dx)
            for (s64 dy = -1; dy <= 1; ++dy)
                if (dx != 0 || dy != 0) place<Wall>({pen.x + dx, pen.y + dy});
        add_prey(tile_to_world_center(pen), 0, id);
    }
};

// The failed search is remembered for the tile and not for the hunter: worker B, who has not
// searched yet, is refused without a search too. The hunt still fails and logs its line each time,
// whether or not it searched.
TEST_F(Hunt_Search, APreyThatCannotBeReachedIsSearchedForOncePerRetryWhicheverHunterAsks) {
    const world_tile pen{15, 20};
    pen_prey(pen);
    HuntTask* task = hunt();
    s64 before = searches_on_this_thread();
    EXPECT_EQ(tick(node(ATTACK), &task->task), FAILURE);
    EXPECT_GT(searches_on_this_thread() - before, 0) << "the first chase searches";

    struct Case {
        const char* when;
        f64 later;  // seconds after the failed search
        entity_id hunter;
        bool searches;
    };
    // The order matters. The last case searches again and fails anew, so a case placed after it
    // would no longer be measured from the first failure. The retry time itself already counts as
    // passed; 0.01 s earlier does not.
    const Case cases[] = {
        {"the same hunter at once", 0.0, WORKER_A, false},
        {"another hunter at once", 0.0, WORKER_B, false},
        {"just before the retry time", UNREACHABLE_WALK_TARGET_SECONDS - 0.01, WORKER_A, false},
        {"when the retry time has passed", UNREACHABLE_WALK_TARGET_SECONDS, WORKER_A, true},
    };
    // Taken once, so that the cases' offsets do not add up as the clock is moved.
    const f64 failed_at = now;
    for (const Case& c : cases) {
        now = failed_at + c.later;
        // Puts whichever worker is asking on the same start tile, which the expected log line
        // names.
        stand(worker(c.hunter), HUNTER_TILE);
        Log_Capture capture;
        before = searches_on_this_thread();
        EXPECT_EQ(tick(node(ATTACK), &task->task, worker(c.hunter)), FAILURE) << c.when;
        EXPECT_EQ(searches_on_this_thread() - before > 0, c.searches) << c.when;
        EXPECT_TRUE(capture.contains(sprint("hunt path failed: fobble=% task=% target=% start=% target_tile=%",
                                            c.hunter, task->task.id, PREY, HUNTER_TILE, pen)))
            << c.when << ": the line stays";
        EXPECT_FALSE(task->task.walk_failed) << c.when;
    }
}

// Three steps for one hunter: no path and no budget, so it waits; a fresh budget, so it plans; a
// path but no budget, so it walks on along the old path.
TEST_F(Hunt_Search, AChaseWaitsForItsGroupsBudgetAndPlansInTheNextStepOrKeepsToThePathItHas) {
    add_prey(tile_to_world_center({20, 20}));
    HuntTask* task = hunt();
    AttackNode* leaf = attack_node();
    WalkSearchBudget& budget = walk_search_budget_of(group_a->id);
    struct Outcome {
        BehaviourReturnType result = FAILURE;
        s64 searches = 0;
    };
    // One tick of the chase as group A's thread runs it.
    const auto tick_on_group = [&] {
        Outcome out;
        // The tick needs a thread marked as group A's, and the search counts are read inside it
        // because they are kept for each thread.
        std::thread group_thread([&] {
            mark_group_thread(group_a->id);
            const s64 before = searches_on_this_thread();
            out.result = tick_dt(leaf, task, 0.125f);
            out.searches = searches_on_this_thread() - before;
            mark_group_thread(0);
        });
        // `out` is filled by reference on the other thread, so it may be read only after the join.
        group_thread.join();
        return out;
    };

    begin_walk_search_step(&budget);
    // Set after the step has begun, because beginning a step makes the budget available again.
    budget.spent = WALK_SEARCH_TILES_PER_STEP;  // the group's other walkers spent this step's budget
    a()->entity.v = {1, 1};
    Outcome waited = tick_on_group();
    EXPECT_EQ(waited.result, RUNNING);
    EXPECT_EQ(waited.searches, 0) << "no search over the budget";
    EXPECT_FALSE(leaf->hascalculatedpath);
    EXPECT_EQ(a()->entity.v, vec2{}) << "without a path the hunter stands";
    EXPECT_EQ(budget.waiting.count(WORKER_A), 1u) << "and waits in the queue";

    begin_walk_search_step(&budget);
    Outcome planned = tick_on_group();
    EXPECT_EQ(planned.result, RUNNING);
    EXPECT_GT(planned.searches, 0) << "the next step's budget";
    EXPECT_TRUE(leaf->hascalculatedpath);
    EXPECT_EQ(budget.waiting.count(WORKER_A), 0u);
    EXPECT_GT(budget.spent, 0) << "charged to the group";

    // The replan falls due with the budget spent: the hunter goes on along the path it has.
    const std::size_t path_before = a()->path.size();
    // Forces the replan to fall due although the prey has not moved.
    leaf->repath_timer = 0;
    begin_walk_search_step(&budget);
    budget.spent = WALK_SEARCH_TILES_PER_STEP;
    const vec2 p_before = vec2(a()->entity.p);
    Outcome kept = tick_on_group();
    EXPECT_EQ(kept.result, RUNNING);
    EXPECT_EQ(kept.searches, 0);
    // The path may get shorter as tiles are reached, but no new one may replace it.
    EXPECT_LE(a()->path.size(), path_before);
    EXPECT_NE(vec2(a()->entity.p), p_before) << "steered on along the old path";
}

using Need_Leaf = Hunt_Leaf;

// A bread is worth 50 hunger, up to a limit of 100: 70 becomes 100 and not 120, while 20 becomes
// 70.
TEST_F(Need_Leaf, EatingTakesOneBreadAndCapsHunger) {
    const struct {
        s64 count;
        f32 hunger_before, hunger_after;
    } cases[] = {{1, 70.0f, 100.0f}, {3, 20.0f, 70.0f}};
    for (const auto& c : cases) {
        const item_id bread = put(ground_a(), HUNTER_TILE, c.count, type_of<Bread>(), BOB);
        {
            // The inner block ends this hold before the leaf is ticked. The stack is marked
            // reserved so that the check below can show that the meal clears the mark.
            Item_Hold hold({bread});
            item_state_set(&get_item(bread)->state, ITEM_STATE::RESERVED);
        }
        EatTask* eat = root_at<EatTask>(HUNTER_TILE);
        eat->itemid = bread;
        eat->target_fobble_id = WORKER_A;
        a()->hunger = c.hunger_before;
        ASSERT_EQ(tick(node(EAT), &eat->task), SUCCESS) << c.count;
        EXPECT_EQ(a()->state, FOBBLE_STATE::EATING);
        EXPECT_FLOAT_EQ(a()->hunger, c.hunger_after) << c.count;
        Item_Hold hold({bread});
        const ItemStack* stack = get_item_raw(bread);
        ASSERT_NE(stack, nullptr);
        EXPECT_FALSE(item_state_has(stack->state, ITEM_STATE::RESERVED));
        if (c.count == 1) {
            EXPECT_TRUE(item_state_has(stack->state, ITEM_STATE::DESTROYED)) << "the last bread";
            // The last bread is used up through its state and not its count, so a count of 1 alone
            // does not mean that there is bread left to eat.
            EXPECT_EQ(stack->count, 1) << "its count stays";
        } else {
            EXPECT_FALSE(item_state_has(stack->state, ITEM_STATE::DESTROYED));
            EXPECT_EQ(stack->count, c.count - 1);
        }
        EXPECT_EQ(changes_of(entries(group_a), CommittedWorldObjectKind::ITEM, bread), 1);
    }
}

TEST_F(Need_Leaf, AMealReadBackFromItsStoredTextStillFindsItsBread) {
    const item_id bread = put(ground_a(), HUNTER_TILE, 2, type_of<Bread>(), BOB);
    EatTask* eat = root_at<EatTask>(HUNTER_TILE);
    eat->itemid = bread;
    eat->target_fobble_id = WORKER_A;
    EatTask back{};
    ASSERT_TRUE(specialization_from_json(task_specialization_to_json(&eat->task), back));
    EXPECT_EQ(back.itemid, bread);
    EXPECT_EQ(back.target_fobble_id, WORKER_A);
    // The id that went through the text replaces the original, so the meal depends on what was
    // read back.
    eat->itemid = back.itemid;
    ASSERT_EQ(tick(node(EAT), &eat->task), SUCCESS);
    Item_Hold hold({bread});
    EXPECT_EQ(get_item_raw(bread)->count, 1);
}

// Each case breaks one condition of a valid meal and keeps the others. Hunger is set again for
// each, and a refused meal must leave it at 10.
TEST_F(Need_Leaf, AMealThatIsNotThisFobblesFails) {
    const item_id bread = put(ground_a(), HUNTER_TILE, 2, type_of<Bread>(), BOB);
    const item_id berries = put(ground_a(), HUNTER_TILE, 2, type_of<Berry>(), BOB);
    const item_id adas = put(ground_a(), HUNTER_TILE, 2, type_of<Bread>(), ADA);
    const struct {
        const char* what;
        item_id stack;
        entity_id target;
        player_id task_owner;
    } cases[] = {
        {"another fobble's meal", bread, WORKER_B, BOB}, {"no stack", 9999, WORKER_A, BOB},
        {"not bread", berries, WORKER_A, BOB},           {"another owner's bread", adas, WORKER_A, BOB},
        {"another owner's task", bread, WORKER_A, ADA},
    };
    for (const auto& c : cases) {
        EatTask* eat = root_at<EatTask>(HUNTER_TILE, c.task_owner);
        eat->itemid = c.stack;
        eat->target_fobble_id = c.target;
        a()->hunger = 10.0f;
        EXPECT_EQ(tick(node(EAT), &eat->task), FAILURE) << c.what;
        EXPECT_FLOAT_EQ(a()->hunger, 10.0f) << c.what;
    }
    Item_Hold hold({bread});
    // Three of the cases point at this stack or its owner's task, so an unchanged count shows that
    // no refusal took a bread first.
    EXPECT_EQ(get_item(bread)->count, 2);
}

// The leaf has no end of its own here: it keeps returning RUNNING and holds the bed through
// `sleeping_fobble_id`. The worker was put on tile (5, 20) and the bed on (8, 20), so the leaf
// does not ask it to stand on the bed.
TEST_F(Need_Leaf, SleepHoldsTheBedUntilItIsDestroyed) {
    Bed* bed = place<Bed>({8, 20});
    SleepTask* sleep = root_at<SleepTask>({8, 20});
    sleep->bedid = bed->block.id;
    sleep->target_fobble_id = WORKER_A;
    a()->taskid = sleep->task.id;
    a()->entity.v = {5, 5};
    BehaviourNode* leaf = node(SLEEP);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tick(leaf, &sleep->task), RUNNING);
    EXPECT_EQ(a()->state, FOBBLE_STATE::SLEEPING);
    EXPECT_EQ(a()->entity.v, vec2{});
    EXPECT_EQ(bed->sleeping_fobble_id, WORKER_A);
    // Only the state changes and the record stays in place, so the leaf must look at the state to
    // notice that the bed is gone.
    bed->block.state = BLOCK_STATE::DESTROYED;
    EXPECT_EQ(tick(leaf, &sleep->task), FAILURE) << "at its next tick";
    EXPECT_EQ(tick(node(SLEEP), &root_at<EatTask>({8, 20})->task), FAILURE) << "not a sleep";
}

}  // namespace
