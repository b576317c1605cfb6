// The work leaves on the real blocks, item store, recipes and craft cycle: the wrong task kind and a gone
// block (with the wood cutter's and miner's lines), progress by the step (f32 sums), chopping and mining by
// the held tool, the harvests with their stacks, events and publications, the recipe and craft steps with
// the failures the fobble step turns into an abandoned cycle, and equipping the claimed tool.

#include "game/block/craft_cycle.h"
#include "game/block/workshop_orders.h"
#include "game/economy/economy_ledger.h"
#include "game/item/item_hold.h"
#include "game/item/item_store.h"
#include "game/item/item_transfer.h"
#include "game/recipe/recipe_catalogue.h"
#include "tests/game/leaf_test_world.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace {

using enum BehaviourReturnType;
using enum BEHAVIOUR_NODE_TYPE;
using Op = CommittedWorldOperation;

// Checks one behaviour leaf at a time: a test places blocks, roots a task that names a block by
// id, ticks the leaf with worker A, and then reads back the block, the item store, the worker's
// state and group A's journal. Set-up swaps the global recipe catalogue for two known recipes and
// gives Bob an idle bakery with one order, and tear-down puts the catalogue back. The craft tests
// rely on the workshop, the order and the craft task sharing order id 77. Rows of a case table run
// in one world, so what a row leaves behind is there for the next.
struct Work_Leaf : Leaf_World {
    static constexpr world_tile SPOT{3, 3};  // beside worker A, in group A
    std::vector<Recipe> saved_recipes;

    void SetUp() override {
        Leaf_World::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so it has to be
        // asked for here, before the workshop is used.
        if (HasFatalFailure()) return;
        saved_recipes = recipe_catalogue;
        recipe_catalogue.clear();
        // The position in the catalogue matters: tests pick bread as index 0 and the recipe
        // without outputs as index 1, so a new recipe belongs at the end.
        recipe_catalogue.push_back(recipe(type_of<Bread>(), {{type_of<Flour>(), 2}}, {{type_of<Bread>(), 1}}));
        recipe_catalogue.push_back(recipe(type_of<Pickaxe>(), {}, {}));  // a recipe that makes nothing
        Workshop* ws = shop();
        ws->block.owner_id = BOB;
        ws->type = WORKSHOP_TYPE::BAKERY;
        ws->workshopstate = WORKSHOP_STATE::IDLE;
        // The id has to match the one craft_task() writes. The order starts INPROGRESS, so its
        // change to NONE shows that a cycle was closed or abandoned.
        ws->orders.push_back(CraftOrder{.id = 77, .state = CRAFT_ORDER_STATE::INPROGRESS,
                                          .type = CRAFT_ORDER_TYPE::INFINITE, .item_type = type_of<Bread>()});
    }
    void TearDown() override {
        // The catalogue is global, so without this the two test recipes would leak into later
        // tests in the same process.
        recipe_catalogue = saved_recipes;
        Leaf_World::TearDown();
    }

    // Value initialisation starts both counts at zero and each row raises its count, so an empty
    // list gives a recipe with count 0, which is how the recipe that makes nothing is expressed.
    static Recipe recipe(const TypeInfo* primary, std::vector<RecipeItemRow> inputs, std::vector<RecipeItemRow> outputs) {
        Recipe made{};
        for (const RecipeItemRow& row : inputs) made.inputs[made.input_count++] = row;
        for (const RecipeItemRow& row : outputs) made.outputs[made.output_count++] = row;
        made.primary_output = primary;
        made.workshop_type = WORKSHOP_TYPE::BAKERY;
        return made;
    }
    static Workshop* shop() { return get_kind_from_chunk_raw<Workshop>(WORKSHOP_TILE, WORKSHOP); }

    // Fills in all three links a craft leaf needs: the workshop, the order and the kind to make. A
    // test that wants a failure overrides just one of them.
    static CraftTask* craft_task(const TypeInfo* output = type_of<Bread>()) {
        CraftTask* task = root_at<CraftTask>(WORKSHOP_TILE);
        task->workshopid = WORKSHOP;
        task->craftorderid = 77;
        task->item_type = output;
        return task;
    }
    // Reads group A's journal only, so the block in question must stand on a tile of that group.
    s64 block_changes(block_id id, Op operation) {
        s64 count = 0;
        for (const CommittedWorldChange& change : entries(group_a))
            if (change.kind == CommittedWorldObjectKind::BLOCK && change.id == id && change.operation == operation) ++count;
        return count;
    }
    // Sums stacks lying on the ground in any chunk group; what a worker holds or a workshop stores
    // is not counted. As it is not tied to a tile, leftovers of an earlier row count too.
    static s64 ground_amount(const TypeInfo* kind, player_id owner = BOB) {
        return item_amount(owner, kind, owner_kind_mask(OWNER_KIND::CHUNK_GROUP), 0);
    }
    // Gives null while the group has no events. The pointer leads into the group's own list, so
    // read it before another tick can add to that list.
    static const EconomicProductionEvent* last_event(ChunkGroup* group) {
        const auto& events = group->economic_events.events;
        return events.empty() ? nullptr : &events.back();
    }
};

// Rows fail in one of three ways: the task is of another kind than the leaf serves, its block id
// finds nothing of the right kind, or what it needs is not ready (an IDLE workshop, no claimed
// stack). 424242 is an id no block here has, while the tree's id belongs to a real block of the
// wrong kind.
TEST_F(Work_Leaf, AnotherKindOrAGoneBlockFailsWithNothingChanged) {
    Tree* tree = place<Tree>(SPOT);
    const block_id tree_id = tree->block.id;
    struct Case {
        const char* what;
        BEHAVIOUR_NODE_TYPE leaf;
        std::function<Task*()> make;
    };
    // Each task kind embeds its common Task as a member, so this turns any of them into the one
    // pointer type the table's functions return.
    auto of = [](auto* task) { return &task->task; };
    const Case cases[] = {
        {"build, sow task", BUILD, [&] { return of(root_at<SowTask>(SPOT)); }},
        {"build, no block", BUILD, [&] { BuildTask* t = root_at<BuildTask>(SPOT); t->blockid = 424242; return of(t); }},
        {"sow, build task", SOW, [&] { return of(root_at<BuildTask>(SPOT)); }},
        {"sow, the tree is no wheat", SOW, [&] { SowTask* t = root_at<SowTask>(SPOT); t->wheatid = tree_id; return of(t); }},
        {"reap, gather task", REAP, [&] { return of(root_at<GatherTask>(SPOT)); }},
        {"reap, no wheat", REAP, [&] { ReapTask* t = root_at<ReapTask>(SPOT); t->wheatid = 424242; return of(t); }},
        {"gather, reap task", GATHER, [&] { return of(root_at<ReapTask>(SPOT)); }},
        {"gather, no bush", GATHER, [&] { GatherTask* t = root_at<GatherTask>(SPOT); t->bushid = tree_id; return of(t); }},
        {"set recipe, build task", SET_RECIPE, [&] { return of(root_at<BuildTask>(WORKSHOP_TILE)); }},
        {"set recipe, no workshop", SET_RECIPE, [&] { CraftTask* t = craft_task(); t->workshopid = 424242; return of(t); }},
        {"craft, build task", CRAFT, [&] { return of(root_at<BuildTask>(WORKSHOP_TILE)); }},
        {"craft, an IDLE workshop", CRAFT, [&] { return of(craft_task()); }},
        {"wood cut, mine task", WOOD_CUT, [&] { return of(root_at<MineOreTask>(SPOT)); }},
        {"mine, wood cut task", MINE_ORE, [&] { return of(root_at<WoodCutTask>(SPOT)); }},
        {"equip, no claimed stack", EQUIP_TOOL, [&] { return of(root_at<WoodCutTask>(SPOT)); }},
    };
    for (const Case& c : cases) {
        Task* task = c.make();
        // Set anew for each row, so a leaf that changed the worker's state before checking its
        // task and block would be caught.
        a()->state = FOBBLE_STATE::WALKING;
        // Taken after make(), so that anything rooting the task may have journaled is not blamed
        // on the leaf.
        const s64 before = journal_size();
        EXPECT_EQ(tick(node(c.leaf), task), FAILURE) << c.what;
        EXPECT_EQ(a()->state, FOBBLE_STATE::WALKING) << c.what;
        EXPECT_EQ(journal_size(), before) << c.what;
        EXPECT_EQ(get_kind_from_chunk<Tree>(SPOT, tree_id)->block.health, 100) << c.what;
    }

    // A destroyed block is as gone as a missing one.
    Wheat* field = place<Wheat>({4, 4}, BLOCK_STATE::DESTROYED);
    // The field is ripe, so only its DESTROYED flag can be what stops the harvest.
    field->wheatstate = WHEAT_STATE::GROWN;
    ReapTask* reap = root_at<ReapTask>({4, 4});
    reap->wheatid = field->block.id;
    EXPECT_EQ(tick(node(REAP), &reap->task), FAILURE);
    EXPECT_EQ(ground_amount(type_of<ItemWheat>()), 0);
}

// Tasks are stored as cut, sow, build, craft, build and must be logged as build, build, craft,
// sow, cut. The failing task appears in its own context list as well.
TEST_F(Work_Leaf, AMissingTreeOrOreIsLoggedTheTreeWithEveryTaskOfTheOwnerInKindOrder) {
    // Stored out of kind order: the lines follow TASK_TYPE order, stored order within a kind.
    WoodCutTask* cut = root_at<WoodCutTask>({12, 12});
    cut->treeid = 31337;
    SowTask* sow = root_at<SowTask>({13, 13});
    BuildTask* build_one = root_at<BuildTask>({14, 14});
    CraftTask* craft = root_at<CraftTask>({15, 15});
    BuildTask* build_two = root_at<BuildTask>({16, 16});
    // Tells the two build tasks apart in the log and shows that the state printed is each task's
    // own.
    build_two->task.state = TASK_STATE::RUNNING;
    Log_Capture capture;
    EXPECT_EQ(tick(node(WOOD_CUT), &cut->task), FAILURE);
    std::vector<std::string> expected{
        sprint("[Warning] [Tasks] woodcut failed: missing tree task=% tree=31337 location=(12, 12) fobble=%",
               cut->task.id, WORKER_A)};
    auto context = [](const Task& task, const char* kind, const char* state) {
        return sprint("[Warning] [Tasks] woodcut failed context task id=% type=% state=% owner=% location=%", task.id,
                      kind, state, BOB, task.location);
    };
    expected.push_back(context(build_one->task, "BuildTask", "QUEUED"));
    expected.push_back(context(build_two->task, "BuildTask", "RUNNING"));
    expected.push_back(context(craft->task, "CraftTask", "QUEUED"));
    expected.push_back(context(sow->task, "SowTask", "QUEUED"));
    expected.push_back(context(cut->task, "WoodCutTask", "QUEUED"));
    std::vector<std::string> seen;
    // Copied by value because the line is trimmed below: the text before the tag and the line end
    // are cut off, so the comparison does not depend on what the log puts around a message.
    for (std::string line : capture.lines()) {
        // The phrase begins both the first message and each context line, so one search collects
        // them all in the order they were written.
        const std::size_t at = line.find("[Warning] [Tasks] woodcut failed");
        if (at == std::string::npos) continue;
        line = line.substr(at);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        seen.push_back(line);
    }
    EXPECT_EQ(seen, expected) << capture.text();

    MineOreTask* mine = root_at<MineOreTask>({17, 17});
    mine->oreid = 31338;
    Log_Capture mined;
    EXPECT_EQ(tick(node(MINE_ORE), &mine->task), FAILURE);
    EXPECT_TRUE(mined.contains(sprint("[Warning] [Tasks] mine failed: missing ore task=% ore=31338 location=(17, 17) fobble=%",
                                      mine->task.id, WORKER_A)))
        << mined.text();
    // Only the wood cutter lists the owner's other tasks; a missing ore gives its single line.
    EXPECT_FALSE(mined.contains("context"));
}

// Each row's make() prepares the block and task, the leaf is ticked until it stops running, and
// check() looks at the finished block. The step counts come from adding f32 fractions one step at
// a time, so changing the order or the precision of that sum can move them even if the rate stays
// the same.
TEST_F(Work_Leaf, BuildSowAndCraftProgressByTheStepInF32AndPublishUntilTheyFinish) {
    struct Case {
        const char* what;
        BEHAVIOUR_NODE_TYPE leaf;
        std::function<Task*()> make;
        s64 steps;
        FOBBLE_STATE state;
        std::function<void()> check;
    };
    // Filled by make() and read by check() through reference captures, so they have to outlive the
    // table's functions.
    block_id wall = 0, field = 0, site = 0;
    const Case cases[] = {
        {"build at building 1", BUILD, [&] {
             wall = place<Wall>(SPOT, BLOCK_STATE::BUILDING)->block.id;
             BuildTask* t = root_at<BuildTask>(SPOT);
             t->blockid = wall;
             return &t->task;
         }, 2400, FOBBLE_STATE::BUILDING, [&] {
             const Wall* built = get_kind_from_chunk<Wall>(SPOT, wall);
             EXPECT_EQ(built->block.state, BLOCK_STATE::NONE);
             EXPECT_EQ(built->block.build_progress, 1.0f);
             // A placed block starts at revision 1. Of the 2400 steps the last one does not raise
             // the revision, which leaves 1 + 2399 = 2400.
             EXPECT_EQ(built->block.revision, 1u + 2399) << "published every step but the finishing one";
         }},
        {"sow", SOW, [&] {
             field = place<Wheat>({4, 3}, BLOCK_STATE::BUILDING)->block.id;
             SowTask* t = root_at<SowTask>({4, 3});
             t->wheatid = field;
             return &t->task;
         }, 480, FOBBLE_STATE::SOWING, [&] {
             // A field waits for its sowing with the BUILDING flag set; sowing clears the flag and
             // starts the growth in the same finishing step.
             const Wheat* sown = get_kind_from_chunk<Wheat>({4, 3}, field);
             EXPECT_EQ(sown->block.state, BLOCK_STATE::NONE);
             EXPECT_EQ(sown->wheatstate, WHEAT_STATE::GROWING);
             EXPECT_EQ(sown->block.revision, 1u + 479);
         }},
        {"craft at crafting 1", CRAFT, [&] {
             // Starts in the middle of a cycle, with the recipe already active, so no flour is
             // needed and only the craft leaf's own part is measured.
             shop()->workshopstate = WORKSHOP_STATE::CRAFTING;
             shop()->active_recipe = recipe_catalogue[0];
             shop()->has_active_recipe = true;
             return &craft_task()->task;
         }, 241, FOBBLE_STATE::CRAFTING, [&] {
             EXPECT_EQ(shop()->workshopstate, WORKSHOP_STATE::IDLE);
             EXPECT_FALSE(shop()->has_active_recipe) << "the order's cycle is closed";
             EXPECT_EQ(find_workshop_craft_order(shop(), 77)->state, CRAFT_ORDER_STATE::NONE);
             EXPECT_EQ(ground_amount(type_of<Bread>()), 1);
         }},
        {"a workshop built at building 10 is ready for work", BUILD, [&] {
             Workshop* placed = place<Workshop>({6, 6}, BLOCK_STATE::BUILDING);
             placed->workshopstate = WORKSHOP_STATE::NONE;
             site = placed->block.id;
             // Has to be set inside make(), as the loop resets the abilities just before calling
             // it. Ten times the ability brings 2400 steps down to about 240.
             a()->abilities.building = 10;
             BuildTask* t = root_at<BuildTask>({6, 6});
             t->blockid = site;
             return &t->task;
         }, 240, FOBBLE_STATE::BUILDING, [&] {
             EXPECT_EQ(get_kind_from_chunk<Workshop>({6, 6}, site)->workshopstate, WORKSHOP_STATE::IDLE);
         }},
    };
    for (const Case& c : cases) {
        a()->abilities = Ability{};
        Task* task = c.make();
        BehaviourNode* leaf = node(c.leaf);
        BehaviourReturnType result = RUNNING;
        // The limit is far above the longest row's 2400 steps, so a leaf that never finishes fails
        // the test instead of hanging it.
        const s64 steps = tick_until_done(leaf, task, 10'000, &result);
        EXPECT_EQ(result, SUCCESS) << c.what;
        EXPECT_EQ(a()->state, c.state) << c.what;
        // The f32 sums cross 1 after exactly this many steps; the building-10 case only within one of them.
        if (c.steps == 240) {
            EXPECT_NEAR(steps, c.steps, 1) << c.what;
        } else {
            EXPECT_EQ(steps, c.steps) << c.what;
        }
        c.check();
    }
}

// Health lost per step is the ability times the tool's rate, with a rate of 1 by hand or with the
// wrong tool. At woodcutting 3 with an axe of rate 2 that is 6 a step: 16 steps take 96, and the
// 17th takes the last 4 and must stop at 0, not below.
TEST_F(Work_Leaf, ChoppingAndMiningLowerHealthOncePerStepByTheHeldToolUntilTheProducerIsNamed) {
    struct Case {
        const char* what;
        bool ore;
        const TypeInfo* tool;  // held, or null
        s32 ability;
        s64 steps;
    };
    const Case cases[] = {
        {"tree by hand", false, nullptr, 1, 100},
        {"tree with an axe of rate 2", false, type_of<Axe>(), 1, 50},
        {"tree, a pickaxe does not chop", false, type_of<Pickaxe>(), 1, 100},
        {"tree at woodcutting 3 with an axe", false, type_of<Axe>(), 3, 17},
        {"ore by hand", true, nullptr, 1, 100},
        {"ore with a pickaxe", true, type_of<Pickaxe>(), 1, 50},
    };
    s64 row = 0;
    for (const Case& c : cases) {
        const world_tile tile{8, 8 + 2 * row++};
        a()->abilities = Ability{};
        a()->abilities.woodcutting = c.ability;
        a()->abilities.mining = c.ability;
        // Tools of earlier rows stay in the worker's hands, so the equipped id alone decides the
        // rate: the pickaxe row still needs 100 steps although the axe of the row before is in
        // hand.
        a()->equipped_tool_id = c.tool ? put(make_entity_item_owner(WORKER_A), WORKER_A_TILE, 1, c.tool, BOB) : 0;
        Task* task = nullptr;
        Block* block = nullptr;
        BehaviourNode* leaf = nullptr;
        if (c.ore) {
            IronOre* ore = place<IronOre>(tile);
            MineOreTask* mine = root_at<MineOreTask>(tile);
            mine->oreid = ore->block.id;
            task = &mine->task;
            block = &ore->block;
            leaf = node(MINE_ORE);
        } else {
            Tree* tree = place<Tree>(tile);
            WoodCutTask* cut = root_at<WoodCutTask>(tile);
            cut->treeid = tree->block.id;
            task = &cut->task;
            block = &tree->block;
            leaf = node(WOOD_CUT);
        }
        ASSERT_EQ(block->health, 100);
        // The first step is ticked by itself so that its damage can be shown in a failure message;
        // the 1 added to the count below stands for it.
        EXPECT_EQ(tick(leaf, task), RUNNING) << c.what;
        const s32 per_step = 100 - block->health;
        BehaviourReturnType result = RUNNING;
        const s64 steps = 1 + tick_until_done(leaf, task, 1000, &result);
        EXPECT_EQ(result, SUCCESS) << c.what;
        EXPECT_EQ(steps, c.steps) << c.what << " (" << per_step << " a step)";
        EXPECT_EQ(block->health, 0) << c.what;
        EXPECT_EQ(a()->state, c.ore ? FOBBLE_STATE::MINING : FOBBLE_STATE::WOODCUTTING) << c.what;
        const player_id producer =
            c.ore ? block_as<IronOre>(block)->economic_producer_id : block_as<Tree>(block)->economic_producer_id;
        EXPECT_EQ(producer, BOB) << c.what;
        // Unlike building and sowing, the finishing step is published too, so 17 steps end at
        // revision 18.
        EXPECT_EQ(block->revision, 1u + static_cast<u64>(c.steps)) << c.what << ": published every step, the last one too";
    }
}

// A harvest needs both the GROWN state and a cleared BUILDING flag; the second row has the first
// without the other. The successful row must stay last, because the failing rows expect no wheat
// on the ground anywhere.
TEST_F(Work_Leaf, ReapingSpawnsOnlyFromAGrownFieldWithItsEventAndTheFieldsDestroy) {
    struct Case {
        const char* what;
        WHEAT_STATE state;
        BLOCK_STATE flags;
        BehaviourReturnType result;
    };
    const Case cases[] = {
        {"still growing", WHEAT_STATE::GROWING, BLOCK_STATE::NONE, FAILURE},
        {"grown but not yet sown", WHEAT_STATE::GROWN, BLOCK_STATE::BUILDING, FAILURE},
        {"grown", WHEAT_STATE::GROWN, BLOCK_STATE::NONE, SUCCESS},
    };
    s64 column = 0;
    for (const Case& c : cases) {
        const world_tile tile{10 + column++, 4};
        Wheat* field = place<Wheat>(tile, c.flags);
        field->wheatstate = c.state;
        const block_id id = field->block.id;
        ReapTask* reap = root_at<ReapTask>(tile);
        reap->wheatid = id;
        const s64 events = static_cast<s64>(group_a->economic_events.events.size());
        EXPECT_EQ(tick(node(REAP), &reap->task), c.result) << c.what;
        // Holds for the refused rows as well: the worker is set to REAPING once the field is
        // found, before its ripeness is judged. A task whose field is not found leaves the state
        // alone.
        EXPECT_EQ(a()->state, FOBBLE_STATE::REAPING) << c.what;
        if (c.result == FAILURE) {
            EXPECT_EQ(ground_amount(type_of<ItemWheat>()), 0) << c.what;
            EXPECT_EQ(static_cast<s64>(group_a->economic_events.events.size()), events) << c.what;
            EXPECT_NE(get_kind_from_chunk<Wheat>(tile, id), nullptr) << c.what;
            continue;
        }
        EXPECT_EQ(ground_amount(type_of<ItemWheat>()), REAP_YIELD);
        EXPECT_EQ(get_kind_from_chunk<Wheat>(tile, id), nullptr) << "destroyed, hidden from lookups";
        EXPECT_EQ(block_changes(id, Op::DESTROY), 1);
        const EconomicProductionEvent* event = last_event(group_a);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->kind, ECONOMIC_PRODUCTION_KIND::HARVEST);
        EXPECT_EQ(event->producer_id, BOB);
        EXPECT_EQ(event->source_id, id);
        EXPECT_EQ(event->location, tile);
        ASSERT_EQ(event->line_count, 1);
        EXPECT_EQ(event->lines[0].item_type, type_of<ItemWheat>());
        EXPECT_EQ(event->lines[0].quantity, REAP_YIELD);
        // The event is also journaled under its own id, exactly once, apart from the field's
        // DESTROY entry.
        EXPECT_EQ(changes_of(entries(group_a), CommittedWorldObjectKind::ECONOMIC_PRODUCTION, event->id), 1);
    }
}

TEST_F(Work_Leaf, GatheringTakesOnlyAGrownBushAndARefusedSpawnPutsItBack) {
    // Not grown: left as it was.
    Bush* young = place<Bush>({12, 6});
    young->bushstate = BUSH_STATE::GROWING;
    GatherTask* early = root_at<GatherTask>({12, 6});
    early->bushid = young->block.id;
    EXPECT_EQ(tick(node(GATHER), &early->task), FAILURE);
    EXPECT_EQ(young->bushstate, BUSH_STATE::GROWING);
    EXPECT_EQ(block_changes(young->block.id, Op::UPDATE), 0);

    // Grown: 16 berries for the task's owner, the GATHER event, the bush IDLE and published.
    Bush* ripe = place<Bush>({13, 6});
    ripe->bushstate = BUSH_STATE::GROWN;
    GatherTask* gather = root_at<GatherTask>({13, 6});
    gather->bushid = ripe->block.id;
    EXPECT_EQ(tick(node(GATHER), &gather->task), SUCCESS);
    EXPECT_EQ(a()->state, FOBBLE_STATE::GATHERING);
    // A gathered bush stays in the world and goes back to IDLE, where a reaped field is destroyed.
    EXPECT_EQ(ripe->bushstate, BUSH_STATE::IDLE);
    EXPECT_EQ(ground_amount(type_of<Berry>()), GATHER_YIELD);
    EXPECT_EQ(block_changes(ripe->block.id, Op::UPDATE), 1);
    ASSERT_NE(last_event(group_a), nullptr);
    EXPECT_EQ(last_event(group_a)->kind, ECONOMIC_PRODUCTION_KIND::GATHER);
    EXPECT_EQ(last_event(group_a)->source_id, ripe->block.id);
    EXPECT_EQ(last_event(group_a)->lines[0].item_type, type_of<Berry>());

    // A spawn the store refuses (the berries there would overflow): the bush is GROWN again, nothing recorded.
    Bush* full = place<Bush>({14, 6});
    full->bushstate = BUSH_STATE::GROWN;
    // Three below the largest s64, so adding a yield of 16 would pass it by 13. The stack matches
    // the harvest in tile, kind and owner, so the two would have to be joined.
    put(ground_a(), {14, 6}, std::numeric_limits<s64>::max() - 3, type_of<Berry>(), BOB);
    GatherTask* refused = root_at<GatherTask>({14, 6});
    refused->bushid = full->block.id;
    // Taken after the big stack is laid down, so only what the refused gather itself writes can
    // make a difference.
    const s64 before = journal_size();
    const std::size_t events = group_a->economic_events.events.size();
    EXPECT_EQ(tick(node(GATHER), &refused->task), FAILURE);
    EXPECT_EQ(full->bushstate, BUSH_STATE::GROWN);
    EXPECT_EQ(journal_size(), before);
    EXPECT_EQ(group_a->economic_events.events.size(), events);
}

// The recipe is stored before the inputs are taken, so a shortage leaves it set on a workshop that
// is still IDLE, while a workshop in another state or a kind without a recipe leaves nothing set.
// Bread needs 2 flour, and the third row has 1.
TEST_F(Work_Leaf, SetRecipeRefusesWhatItCannotStartAndKeepsTheRecipeOnceSet) {
    struct Case {
        const char* what;
        WORKSHOP_STATE state;
        const TypeInfo* output;
        s64 flour;
        BehaviourReturnType result;
        bool recipe_kept;
    };
    const Case cases[] = {
        {"not IDLE", WORKSHOP_STATE::CRAFTING, type_of<Bread>(), 2, FAILURE, false},
        {"no recipe for the kind", WORKSHOP_STATE::IDLE, type_of<Gold>(), 2, FAILURE, false},
        {"inputs not there: the recipe stays", WORKSHOP_STATE::IDLE, type_of<Bread>(), 1, FAILURE, true},
        {"inputs there", WORKSHOP_STATE::IDLE, type_of<Bread>(), 2, SUCCESS, true},
    };
    for (const Case& c : cases) {
        Workshop* ws = shop();
        ws->workshopstate = c.state;
        // Cleared for each row, so a recipe found afterwards was set by this tick.
        ws->has_active_recipe = false;
        ws->active_recipe = Recipe{};
        const item_id flour = put(workshop(), WORKSHOP_TILE, c.flour, type_of<Flour>(), BOB);
        a()->state = FOBBLE_STATE::WALKING;
        EXPECT_EQ(tick(node(SET_RECIPE), &craft_task(c.output)->task), c.result) << c.what;
        EXPECT_EQ(a()->state, FOBBLE_STATE::WALKING) << c.what << ": the worker's state is not the recipe's";
        EXPECT_EQ(ws->has_active_recipe, c.recipe_kept) << c.what;
        if (c.recipe_kept) {
            EXPECT_EQ(ws->active_recipe.primary_output, type_of<Bread>()) << c.what;
        }
        if (c.result == SUCCESS) {
            EXPECT_EQ(ws->workshopstate, WORKSHOP_STATE::CRAFTING);
            EXPECT_EQ(get_item(flour), nullptr) << "consumed";
            EXPECT_EQ(ws->craft_progress, 0.0f);
        } else {
            EXPECT_NE(get_item(flour), nullptr) << c.what;
            EXPECT_EQ(ws->workshopstate, c.state) << c.what;
            // Out of the way of the next case.
            Item_Hold hold({flour});
            // Flour left in the store would add up: without this the third row would find 2 + 2 +
            // 1 = 5 and start crafting.
            item_state_set(&get_item(flour)->state, ITEM_STATE::DESTROYED);
        }
    }
}

// The task always works for order 77, so the workshop's active order id decides: an equal id means
// going on, another id or 0 means refusal. Either way the progress, the recorded order and the
// flour stay as they were.
TEST_F(Work_Leaf, SetRecipeGoesOnWithTheCycleOfItsOwnOrderOnly) {
    struct Case {
        const char* what;
        craftorder_id cycle_of;
        BehaviourReturnType result;
    };
    const Case cases[] = {
        {"its own order's cycle goes on from its progress", 77, SUCCESS},
        {"another order's cycle is not taken over", 78, FAILURE},
        {"a cycle of no known order is not taken over", 0, FAILURE},
    };
    for (const Case& c : cases) {
        Workshop* ws = shop();
        ws->workshopstate = WORKSHOP_STATE::CRAFTING;
        ws->active_recipe = recipe_catalogue[0];
        ws->has_active_recipe = true;
        ws->craft_progress = 0.4f;
        ws->active_craftorder_id = c.cycle_of;
        // Inputs for a second cycle lie in the store: going on must not take them.
        const item_id flour = put(workshop(), WORKSHOP_TILE, 2, type_of<Flour>(), BOB);
        EXPECT_EQ(tick(node(SET_RECIPE), &craft_task()->task), c.result) << c.what;
        EXPECT_EQ(ws->workshopstate, WORKSHOP_STATE::CRAFTING) << c.what;
        // Exact comparison is right here, since the value must be left alone and not worked out
        // again.
        EXPECT_EQ(ws->craft_progress, 0.4f) << c.what;
        EXPECT_EQ(ws->active_craftorder_id, c.cycle_of) << c.what;
        ASSERT_NE(get_item(flour), nullptr) << c.what;
        EXPECT_EQ(get_item(flour)->count, 2) << c.what;
        Item_Hold hold({flour});
        item_state_set(&get_item(flour)->state, ITEM_STATE::DESTROYED);
    }
}

// Each row fails twice, first by ticking the leaf directly and then through the fobble's update,
// to show which of the two cleans up. The leaf only returns the workshop to IDLE; the step also
// drops the active recipe and releases the order.
TEST_F(Work_Leaf, ACraftThatCannotPlaceItsOutputsFailsAndTheStepAbandonsTheCycle) {
    struct Case {
        const char* what;
        bool walled_in;
        s64 recipe;  // index into the catalogue
    };
    const Case cases[] = {
        {"a recipe that makes nothing", false, 1},
        {"no free tile beside the workshop", true, 0},
    };
    for (const Case& c : cases) {
        // The walls block the four side neighbours of (5, 5) and are not removed, so this row has
        // to come last.
        if (c.walled_in)
            for (world_tile side : {world_tile{6, 5}, world_tile{4, 5}, world_tile{5, 6}, world_tile{5, 4}}) place<Wall>(side);
        Workshop* ws = shop();
        ws->workshopstate = WORKSHOP_STATE::CRAFTING;
        ws->active_recipe = recipe_catalogue[static_cast<std::size_t>(c.recipe)];
        ws->has_active_recipe = true;
        // Close enough to 1 that a single step at crafting 1 finishes the cycle: a whole one takes
        // 241 steps, so each adds about 0.004.
        ws->craft_progress = 0.999f;
        // The row before ended with the order at NONE, so it is put back in progress.
        find_workshop_craft_order(ws, 77)->state = CRAFT_ORDER_STATE::INPROGRESS;
        CraftTask* craft = craft_task();
        a()->abilities.crafting = 1;
        EXPECT_EQ(tick(node(CRAFT), &craft->task), FAILURE) << c.what;
        EXPECT_EQ(a()->state, FOBBLE_STATE::CRAFTING) << c.what;
        EXPECT_EQ(ws->workshopstate, WORKSHOP_STATE::IDLE) << c.what;
        EXPECT_TRUE(ws->has_active_recipe) << c.what << ": the leaf leaves the cycle to the step";
        EXPECT_EQ(ground_amount(type_of<Bread>()), 0) << c.what;

        // The same failure through the fobble step: the cycle is abandoned before the task fails.
        ws->workshopstate = WORKSHOP_STATE::CRAFTING;
        // The direct tick has ended the cycle, so state and progress are set up again for the
        // second pass.
        ws->craft_progress = 0.999f;
        a()->state = FOBBLE_STATE::IDLE;
        // Also shows that the step let the worker go after the previous row's failure; a worker
        // still bound to a task could not take this one.
        ASSERT_EQ(a()->taskid, 0u) << c.what;
        ASSERT_TRUE(task_assign(&craft->task, a())) << c.what;
        update(a(), STEP);  // pick-up
        ASSERT_EQ(craft->task.state, TASK_STATE::RUNNING) << c.what;
        ASSERT_EQ(a()->state, FOBBLE_STATE::CRAFTING) << c.what;
        // The tree's first leaves are behind it already: the craft is what the step ticks.
        BehaviourNode* sequence = a()->behaviour->children.front();
        for (BehaviourNode* child : sequence->children) {
            if (child->type == CRAFT) break;
            // A resolved child keeps its result and is not ticked again, so the sequence passes
            // over the walk and recipe leaves and goes straight to the craft. Without this, the
            // next update would work on an earlier leaf.
            child->hasresolved = true;
            child->result = SUCCESS;
        }
        update(a(), STEP);
        EXPECT_NE(craft->task.state, TASK_STATE::RUNNING) << c.what;
        EXPECT_FALSE(ws->has_active_recipe) << c.what;
        EXPECT_EQ(ws->workshopstate, WORKSHOP_STATE::IDLE) << c.what;
        EXPECT_EQ(find_workshop_craft_order(ws, 77)->state, CRAFT_ORDER_STATE::NONE) << c.what;
        EXPECT_EQ(a()->behaviour, nullptr) << c.what;
    }
}

// Success moves the axe into the worker's hands, clears both the claim and the RESERVED flag, and
// publishes the task once. A different tool in hand goes to the ground, while the claimed one
// already in hand stays there.
TEST_F(Work_Leaf, EquippingTakesTheClaimedToolPutsDownAnotherAndKeepsTheClaimWhenTheTransferFails) {
    const ItemOwner hands = make_entity_item_owner(WORKER_A);
    struct Case {
        const char* what;
        bool already_held;
        bool other_tool;
        BehaviourReturnType result;
    };
    const Case cases[] = {
        {"from the ground", false, false, SUCCESS},
        {"already holding it: nothing is put down", true, false, SUCCESS},
        {"holding another tool: it is put down first", false, true, SUCCESS},
    };
    for (const Case& c : cases) {
        stand(a(), {20, 20});
        const item_id axe = c.already_held ? put(hands, {20, 20}, 1, type_of<Axe>(), BOB)
                                           : put(ground_a(), {20, 20}, 1, type_of<Axe>(), BOB);
        {
            Item_Hold hold({axe});
            // The hold covers only the change of state and ends with this block, before the leaf
            // is ticked.
            item_state_set(&get_item(axe)->state, ITEM_STATE::RESERVED);
        }
        const item_id old = c.other_tool ? put(hands, {20, 20}, 1, type_of<Pickaxe>(), BOB) : 0;
        a()->equipped_tool_id = c.already_held ? axe : old;
        WoodCutTask* cut = root_at<WoodCutTask>({25, 20});
        cut->task.claimed_tool_id = axe;
        // Axes dropped by earlier rows stay on the ground, so the check compares with this count
        // and not with a fixed number: the second row starts with 1 and must still have 1.
        const s64 ground_before = ground_amount(type_of<Pickaxe>()) + ground_amount(type_of<Axe>());
        EXPECT_EQ(tick(node(EQUIP_TOOL), &cut->task), c.result) << c.what;
        EXPECT_EQ(a()->equipped_tool_id, axe) << c.what;
        EXPECT_EQ(cut->task.claimed_tool_id, 0u) << c.what;
        EXPECT_EQ(owner_of(axe), hands) << c.what;
        EXPECT_FALSE(item_state_has(get_item(axe)->state, ITEM_STATE::RESERVED)) << c.what;
        if (c.other_tool) {
            EXPECT_EQ(owner_of(old), ground_a()) << c.what;
            EXPECT_EQ(ground_amount(type_of<Pickaxe>()), 1) << c.what;
        } else {
            EXPECT_EQ(ground_amount(type_of<Pickaxe>()) + ground_amount(type_of<Axe>()),
                      c.already_held ? ground_before : ground_before - 1)
                << c.what;
        }
        EXPECT_EQ(changes_of(entries(group_a), CommittedWorldObjectKind::TASK, cut->task.id), 1) << c.what;
        // The claim is gone, so the next walk heads for the work.
        WalkNode* walk = walk_node();
        EXPECT_EQ(tick(walk, &cut->task), RUNNING) << c.what;
        // While a tool is claimed the walk goes to the tool first; a target at the tree's tile
        // shows that the claim no longer steers it.
        EXPECT_EQ(walk->target_tile, (world_tile{25, 20})) << c.what;
        // Put away for the next case.
        ASSERT_TRUE(drop_entity_item_to_world(axe, {20, 20}));
        if (c.other_tool) {
            ASSERT_EQ(owner_of(old), ground_a());
        }
        a()->equipped_tool_id = 0;
        // The walk above has given the worker a path, which must not carry over into the next row.
        a()->path.clear();
    }
}

// The two refused stacks differ in what is wrong: the axe is a tool but belongs to Ada, and the
// logs are Bob's but no tool. The claim stays on the task in both cases, as the leaf clears it
// only on success.
TEST_F(Work_Leaf, EquippingFailsOnAStrangersStackOrNoToolAndAFailedTransferKeepsTheStackReserved) {
    const item_id strangers = put(ground_a(), {20, 20}, 1, type_of<Axe>(), ADA);
    const item_id logs = put(ground_a(), {20, 21}, 3, type_of<Log>(), BOB);
    for (item_id refused : {strangers, logs}) {
        WoodCutTask* cut = root_at<WoodCutTask>({25, 20});
        cut->task.claimed_tool_id = refused;
        EXPECT_EQ(tick(node(EQUIP_TOOL), &cut->task), FAILURE) << refused;
        EXPECT_EQ(owner_of(refused), ground_a()) << refused;
        EXPECT_EQ(cut->task.claimed_tool_id, refused) << refused;
    }

    // A worker that no group holds cannot be handed the stack: the claim is put back, as published.
    const item_id axe = put(ground_a(), {20, 22}, 1, type_of<Axe>(), BOB);
    {
        Item_Hold hold({axe});
        item_state_set(&get_item(axe)->state, ITEM_STATE::RESERVED);
    }
    // It has the right owner and stands on the axe's tile, so being in no group is the only thing
    // that can make the transfer fail.
    Fobble stray{};
    stray.entity.id = 4242;
    stray.entity.owner_id = BOB;
    stray.entity.p = tile_to_world_center({20, 22});
    WoodCutTask* cut = root_at<WoodCutTask>({25, 20});
    cut->task.claimed_tool_id = axe;
    const s64 before = journal_size();
    EXPECT_EQ(tick(node(EQUIP_TOOL), &cut->task, &stray), FAILURE);
    // Equipping has to lift the reservation to move the stack, so a failed move must set it again,
    // or another worker could claim the axe while this task still names it.
    EXPECT_TRUE(item_state_has(get_item(axe)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(owner_of(axe), ground_a());
    EXPECT_EQ(stray.equipped_tool_id, 0u);
    EXPECT_EQ(cut->task.claimed_tool_id, axe);
    // Lifting the reservation and setting it again leaves no trace in the journal, so the
    // published state stays true.
    EXPECT_EQ(journal_size(), before);
}

}  // namespace
