// A workshop's craft cycle in the two-group item world: consuming the inputs exactly (and undoing exactly),
// the drop tile, dropping the outputs (merges, one publication per stack, undo), the production event, the
// close and abandonment of an order's cycle; then placement, its undo and the teardown.

#include "definitions/logger.h"
#include "game/block/craft_cycle.h"
#include "game/block/workshop_orders.h"
#include "game/block/workshop_placement.h"
#include "game/chunk/block_lookups.h"
#include "tests/game/item_test_world.h"
#include "tests/support/log_capture.h"

#include <algorithm>
#include <limits>

namespace {

using Op = CommittedWorldOperation;

// Turns the item world's own workshop into an idle bakery of OWNER. The tests set its recipe,
// orders and stacks by hand, call one step of the cycle, and read the outcome from the workshop,
// the item pool and the journal of group A.
struct Craft_Cycle : Item_Test_World {
    // Looked up anew at each call, so no test carries a pointer over a change of the block
    // storage.
    Workshop* shop() { return get_kind_from_chunk_raw<Workshop>(WORKSHOP_TILE, WORKSHOP); }

    void SetUp() override {
        Item_Test_World::SetUp();
        shop()->block.owner_id = OWNER;
        shop()->type = WORKSHOP_TYPE::BAKERY;
        shop()->workshopstate = WORKSHOP_STATE::IDLE;
        // The setup may have recorded changes of its own; from here on the journal holds just what
        // the test causes.
        clear_committed_change_journal(&group_a->committed_changes);
    }

    // Writes the recipe straight into the workshop, past any order or recipe list. Rows are stored
    // by a running index without a check, so callers must keep them within the recipe's room.
    // Amounts are not checked either, which lets the tests hand in rows of 0 or -1.
    void set_recipe(std::vector<RecipeItemRow> inputs, std::vector<RecipeItemRow> outputs) {
        Recipe recipe{};
        for (const RecipeItemRow& row : inputs) recipe.inputs[recipe.input_count++] = row;
        for (const RecipeItemRow& row : outputs) recipe.outputs[recipe.output_count++] = row;
        // The first output row names the recipe's main product; without rows it stays null.
        recipe.primary_output = outputs.empty() ? nullptr : outputs[0].item_type;
        recipe.workshop_type = WORKSHOP_TYPE::BAKERY;
        shop()->active_recipe = recipe;
        // The flag and not the rows decides whether a recipe is active, so both are set together.
        shop()->has_active_recipe = true;
    }

    // The journal entries of one kind, in order.
    std::vector<CommittedWorldChange> of_kind(ChunkGroup* group, CommittedWorldObjectKind kind) {
        // Copies the matching entries and keeps their order, so a test can check by index what was
        // published first.
        std::vector<CommittedWorldChange> out;
        for (const CommittedWorldChange& change : entries(group))
            if (change.kind == kind) out.push_back(change);
        return out;
    }
    // Empties the change journal alone. Economic events are kept apart and stay, so a test that
    // expects none expects it for its whole run.
    void forget_changes() {
        clear_committed_change_journal(&group_a->committed_changes);
    }
};

// The flour lies in stacks of 2, 2 and 3, so a row of 5 has to take two stacks whole and split the
// third. The test first tries a recipe that is one log short, then a partial consumption with its
// undo, then the real one.
TEST_F(Craft_Cycle, InputsAreTakenInSlotOrderAndShortRowsChangeNothing) {
    const item_id first = put(workshop(), WORKSHOP_TILE, 2, type_of<Flour>());
    const item_id second = put(workshop(), WORKSHOP_TILE, 2, type_of<Flour>());
    const item_id third = put(workshop(), WORKSHOP_TILE, 3, type_of<Flour>());
    const item_id logs = put(workshop(), WORKSHOP_TILE, 4, type_of<Log>());

    // Short by one on the second row: not even revisions move, nothing is published.
    set_recipe({{type_of<Flour>(), 5}, {type_of<Log>(), 5}}, {{type_of<Bread>(), 1}});
    EXPECT_FALSE(is_recipe_satisfied(shop()));
    // The flour row alone could be met. The call must still leave the flour untouched, so a caller
    // may simply try again later.
    EXPECT_FALSE(consume_recipe_inputs(shop()));
    for (item_id id : {first, second, third, logs}) {
        EXPECT_EQ(1u, get_item_raw(id)->revision) << id;
        EXPECT_EQ(ITEM_STATE::NONE, get_item_raw(id)->state) << id;
    }
    EXPECT_EQ(2, get_item_raw(first)->count);
    EXPECT_TRUE(entries(group_a).empty());

    // The undo of a partial consumption restores count, state and revision exactly.
    std::vector<ItemConsumptionChange> partial;
    // Takes 2 + 2 + 1 and notes each touched stack in the list, which is all that the rollback
    // gets to work from.
    EXPECT_EQ(5, consume_items_of_type_in_storage(&shop()->item_slots, type_of<Flour>(), 5, &partial));
    EXPECT_TRUE(item_state_has(get_item_raw(first)->state, ITEM_STATE::DESTROYED));
    rollback_consumption(partial);
    for (item_id id : {first, second, third}) {
        EXPECT_EQ(1u, get_item_raw(id)->revision) << id;
        EXPECT_EQ(ITEM_STATE::NONE, get_item_raw(id)->state) << id;
    }
    EXPECT_EQ(3, get_item_raw(third)->count);

    // Exactly the 4 logs present: a row is met when the store holds just its amount.
    set_recipe({{type_of<Flour>(), 5}, {type_of<Log>(), 4}}, {{type_of<Bread>(), 1}});
    ASSERT_TRUE(is_recipe_satisfied(shop()));
    ASSERT_TRUE(consume_recipe_inputs(shop()));
    // Taken whole: DESTROYED with the count kept; the last reduced.
    EXPECT_TRUE(item_state_has(get_item_raw(first)->state, ITEM_STATE::DESTROYED));
    EXPECT_EQ(2, get_item_raw(first)->count);
    EXPECT_TRUE(item_state_has(get_item_raw(second)->state, ITEM_STATE::DESTROYED));
    // 5 wanted, 4 taken from the first two stacks, so the third gives 1 of its 3.
    EXPECT_EQ(2, get_item_raw(third)->count);
    EXPECT_FALSE(item_state_has(get_item_raw(third)->state, ITEM_STATE::DESTROYED));
    EXPECT_TRUE(item_state_has(get_item_raw(logs)->state, ITEM_STATE::DESTROYED));
    std::vector<CommittedWorldChange> items = of_kind(group_a, CommittedWorldObjectKind::ITEM);
    // One entry per stack touched, in the order of the recipe's rows and, within a row, of the
    // slots: three for the flour, then the logs.
    ASSERT_EQ(4u, items.size());
    EXPECT_EQ(Op::DESTROY, items[0].operation);
    EXPECT_EQ(Op::DESTROY, items[1].operation);
    EXPECT_EQ(Op::UPDATE, items[2].operation);
    EXPECT_EQ(third, items[2].id);
    EXPECT_EQ(Op::DESTROY, items[3].operation);
    std::vector<CommittedWorldChange> blocks = of_kind(group_a, CommittedWorldObjectKind::BLOCK);
    // The workshop itself is published once, however many stacks were taken.
    ASSERT_EQ(1u, blocks.size());
    EXPECT_EQ(WORKSHOP, blocks[0].id);

    // No input rows: satisfied by an empty store; a null workshop never.
    shop()->item_slots.slots.clear();
    set_recipe({}, {{type_of<Bread>(), 1}});
    EXPECT_TRUE(is_recipe_satisfied(shop()));
    EXPECT_FALSE(is_recipe_satisfied(nullptr));
    EXPECT_FALSE(consume_recipe_inputs(nullptr));
}

// Shows the fixed search order around the workshop: x + 1, x - 1, y + 1, y - 1. Turning each
// answer into water, which cannot be walked on, brings out the next.
TEST_F(Craft_Cycle, DropTileIsTheFirstWalkableNeighbourOfTheOwnGroup) {
    EXPECT_EQ((world_tile{6, 5}), find_workshop_output_tile(shop()).tile);
    Chunk* a = get_chunk(WORKSHOP_TILE);
    a->tiles[static_cast<std::size_t>(local_tile_index({6, 5}))] = TILE_TYPE::WATER;
    EXPECT_EQ((world_tile{4, 5}), find_workshop_output_tile(shop()).tile);
    a->tiles[static_cast<std::size_t>(local_tile_index({4, 5}))] = TILE_TYPE::WATER;
    EXPECT_EQ((world_tile{5, 6}), find_workshop_output_tile(shop()).tile);
    a->tiles[static_cast<std::size_t>(local_tile_index({5, 6}))] = TILE_TYPE::WATER;
    EXPECT_EQ((world_tile{5, 4}), find_workshop_output_tile(shop()).tile);
    a->tiles[static_cast<std::size_t>(local_tile_index({5, 4}))] = TILE_TYPE::WATER;
    Workshop_Output_Tile none = find_workshop_output_tile(shop());
    EXPECT_FALSE(none.found);
    // (0, 0) is also a valid tile, so a caller has to ask `found` and may not judge by the tile.
    EXPECT_EQ((world_tile{0, 0}), none.tile);

    // On the border of A: the right neighbour lies in B and is passed over.
    Workshop border{};
    // A workshop that is in no storage: the search needs only its position. It stands in the last
    // column of its chunk, so x + 1 = CHUNK_TILES already belongs to the next chunk.
    border.block.pos = {CHUNK_TILES - 1, 10};
    Workshop_Output_Tile left = find_workshop_output_tile(&border);
    ASSERT_TRUE(left.found);
    EXPECT_EQ((world_tile{CHUNK_TILES - 2, 10}), left.tile);
    Workshop nowhere{};
    // No chunk is loaded there, so there is no group to search in and the answer is again not
    // found.
    nowhere.block.pos = {-500, -500};
    EXPECT_FALSE(find_workshop_output_tile(&nowhere).found);
    EXPECT_FALSE(find_workshop_output_tile(nullptr).found);
}

// This step only drops and records. The recipe names 2 flour and 1 log, but the test never puts
// them into the store, and the call succeeds all the same: taking the inputs is the separate,
// earlier step.
TEST_F(Craft_Cycle, OutputsMergePublishOncePerStackAndRecordTheEvent) {
    const world_tile drop{6, 5};
    const item_id lying = put(ground_a(), drop, 3, type_of<Bread>());
    get_item_raw(lying)->revision = 7;
    set_recipe({{type_of<Flour>(), 2}, {type_of<Log>(), 1}}, {{type_of<Bread>(), 1}, {type_of<Bread>(), 2}, {type_of<Berry>(), 4}});
    ASSERT_TRUE(create_workshop_outputs(shop(), drop));
    // The 3 lying there plus the rows of 1 and 2: both bread rows went into the same stack.
    EXPECT_EQ(6, get_item_raw(lying)->count);
    std::vector<CommittedWorldChange> items = of_kind(group_a, CommittedWorldObjectKind::ITEM);
    ASSERT_EQ(2u, items.size());  // the bread stack once, the new berry stack once
    EXPECT_EQ(lying, items[0].id);
    EXPECT_EQ(Op::UPDATE, items[0].operation);
    EXPECT_EQ(Op::CREATE, items[1].operation);
    EXPECT_EQ(4, get_item_raw(items[1].id)->count);
    // A new stack belongs to the workshop's owner.
    EXPECT_EQ(OWNER, get_item_raw(items[1].id)->owner_id);

    ASSERT_EQ(1u, group_a->economic_events.events.size());
    const EconomicProductionEvent& event = group_a->economic_events.events[0];
    EXPECT_EQ(OWNER, event.producer_id);
    EXPECT_EQ(ECONOMIC_PRODUCTION_KIND::CRAFTING, event.kind);
    EXPECT_EQ(WORKSHOP, event.source_id);
    EXPECT_EQ(WORKSHOP_TILE, event.location);
    EXPECT_EQ(world.clock.elapsed_game_seconds, event.game_created);
    // Two input rows, then three output rows, one line each. The two bread rows stay separate
    // lines here although their items were merged into one stack.
    ASSERT_EQ(5, event.line_count);
    EXPECT_EQ(type_of<Flour>(), event.lines[0].item_type);
    EXPECT_EQ(ECONOMIC_FLOW_DIRECTION::INPUT, event.lines[1].direction);
    EXPECT_EQ(ECONOMIC_FLOW_DIRECTION::OUTPUT, event.lines[2].direction);
    EXPECT_EQ(4, event.lines[4].quantity);
    std::vector<CommittedWorldChange> production = of_kind(group_a, CommittedWorldObjectKind::ECONOMIC_PRODUCTION);
    ASSERT_EQ(1u, production.size());
    EXPECT_EQ(event.id, production[0].id);
    // The scope of a production entry is the group, unlike that of a craft order's entry, which is
    // the workshop.
    EXPECT_EQ(group_a->id, production[0].scope_id);
}

// Three of the cases fail only after an earlier row was placed, so there is a merge, or a merge
// and a new stack, to take back. The fourth fails before any row.
TEST_F(Craft_Cycle, RefusedOutputsUndoEveryPlacementAndPublishNothing) {
    const world_tile drop{6, 5};
    struct Case {
        const char* name;
        std::vector<RecipeItemRow> outputs;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"second row amount 0 after a merge", {{type_of<Bread>(), 2}, {type_of<Berry>(), 0}},
         "workshop.outputs rejected invalid row workshop=100 row=1 item=Berry amount=0"},
        {"third row without a kind after a create", {{type_of<Bread>(), 2}, {type_of<Gold>(), 1}, {type_of<Empty>(), 3}},
         "workshop.outputs rejected invalid row workshop=100 row=2 item=Empty amount=3"},
        {"count overflow of the merged stack", {{type_of<Bread>(), 1}, {type_of<Bread>(), std::numeric_limits<s32>::max()}},
         "workshop.outputs failed: attach stack="},
        {"no output rows", {}, "workshop.outputs failed: no active recipe workshop=100"},
    };
    for (const Case& c : cases) {
        const item_id lying = put(ground_a(), drop, 3, type_of<Bread>());
        // Picks the case by a word in its name, so renaming it would switch this off. The stack
        // starts at the s64 maximum less 2: the first row's 1 still fits, the second row's s32
        // maximum does not.
        if (std::string(c.name).find("overflow") != std::string::npos)
            get_item_raw(lying)->count = std::numeric_limits<s64>::max() - 2;
        // Read after the overflow case has set its count, as that is the value the undo must bring
        // back.
        const s64 count_before = get_item_raw(lying)->count;
        const u64 revision_before = get_item_raw(lying)->revision;
        const std::size_t ground_before = group_a->world_item_slots.slots.size();
        // Has to follow the put, so that no change from placing the stack is taken for one of the
        // refused call.
        forget_changes();
        set_recipe({{type_of<Flour>(), 1}}, c.outputs);
        // The active flag is still set here, so a recipe without output rows is answered with the
        // same log line as no recipe at all.
        if (c.outputs.empty()) shop()->active_recipe.output_count = 0;
        Log_Capture capture;
        EXPECT_FALSE(create_workshop_outputs(shop(), drop)) << c.name;
        EXPECT_TRUE(capture.contains(c.warning)) << c.name << "\n" << capture.text();
        EXPECT_EQ(count_before, get_item_raw(lying)->count) << c.name;
        EXPECT_EQ(revision_before, get_item_raw(lying)->revision) << c.name;
        // A stack created before the failing row, as the gold is, must give its slot back as well.
        EXPECT_EQ(ground_before, group_a->world_item_slots.slots.size()) << c.name;
        EXPECT_TRUE(entries(group_a).empty()) << c.name;
        EXPECT_TRUE(group_a->economic_events.events.empty()) << c.name;
        EXPECT_TRUE(validate_item_pool(group_a->id)) << c.name;
        // Otherwise the next case would find two bread stacks on the tile and its merge might go
        // to the older one.
        ASSERT_TRUE(remove_item_from_owner(lying));
    }

    // A drop tile of another group, or none, is refused before anything is placed.
    set_recipe({{type_of<Flour>(), 1}}, {{type_of<Bread>(), 1}});
    Log_Capture capture;
    // The tile exists but lies in the other group. The step works on the workshop's own group
    // alone, so this tile is refused like one in no chunk.
    EXPECT_FALSE(create_workshop_outputs(shop(), GROUND_B));
    EXPECT_FALSE(create_workshop_outputs(shop(), {-900, 0}));
    EXPECT_EQ(2u, capture.matching("workshop.outputs failed: invalid worker group workshop=100").size());
    // The rows stay in place: clearing the flag is enough for a refusal.
    shop()->has_active_recipe = false;
    EXPECT_FALSE(create_workshop_outputs(shop(), drop));
    EXPECT_FALSE(create_workshop_outputs(nullptr, drop));
    EXPECT_TRUE(capture.contains("workshop.outputs failed: no active recipe workshop=0"));
    EXPECT_TRUE(entries(group_a).empty());
}

TEST_F(Craft_Cycle, MergedUndoRevisionWrapsBelowOne) {
    // A merged stack whose revision after the merge is 1 (it wrapped) gets the largest revision back.
    const world_tile drop{6, 5};
    const item_id lying = put(ground_a(), drop, 3, type_of<Bread>());
    get_item_raw(lying)->revision = std::numeric_limits<u64>::max();
    // The bread merges first, then the berry row of -1 is refused, which forces the undo of the
    // merge.
    set_recipe({{type_of<Flour>(), 1}}, {{type_of<Bread>(), 1}, {type_of<Berry>(), -1}});
    Log_Capture quiet;
    EXPECT_FALSE(create_workshop_outputs(shop(), drop));
    EXPECT_EQ(3, get_item_raw(lying)->count);
    // A plain step back from 1 would give 0. The undo has to mirror the wrap, so that the stack
    // shows the same revision as before the attempt.
    EXPECT_EQ(std::numeric_limits<u64>::max(), get_item_raw(lying)->revision);
}

// Closing counts one finished cycle against the order. MANY goes down by one and the order leaves
// at 0, so 3 becomes 2 and 1 removes it; INFINITE keeps its amount; type NONE is done after a
// single cycle.
TEST_F(Craft_Cycle, ClosingAndAbandoningACycleByOrderType) {
    struct Case {
        const char* name;
        CRAFT_ORDER_TYPE type;
        s32 amount;
        bool removed;
        s32 amount_after;
    };
    const std::vector<Case> cases = {
        {"one cycle", CRAFT_ORDER_TYPE::NONE, 0, true, 0},
        {"MANY 1", CRAFT_ORDER_TYPE::MANY, 1, true, 0},
        {"MANY 3", CRAFT_ORDER_TYPE::MANY, 3, false, 2},
        {"INFINITE", CRAFT_ORDER_TYPE::INFINITE, 5, false, 5},
    };
    for (const Case& c : cases) {
        forget_changes();
        shop()->orders = {{.id = 11, .item_type = type_of<Flour>()},
                          {.id = 12, .state = CRAFT_ORDER_STATE::INPROGRESS, .type = c.type, .item_type = type_of<Bread>(), .amount = c.amount},
                          {.id = 13, .item_type = type_of<Axe>()}};
        // The orders are written in directly, so the world's count of live orders is set to match.
        // Removing one must bring it to 2.
        world.live_craft_order_count = 3;
        set_recipe({{type_of<Flour>(), 2}}, {{type_of<Bread>(), 1}});
        shop()->craft_progress = 1.0f;
        finish_craft_order_cycle(shop(), 12);
        EXPECT_FALSE(shop()->has_active_recipe) << c.name;
        // The recipe's content is cleared too and not just its flag, so nothing of the old cycle
        // can be read later.
        EXPECT_EQ(nullptr, shop()->active_recipe.primary_output) << c.name;
        EXPECT_EQ(0.0f, shop()->craft_progress) << c.name;
        std::vector<CommittedWorldChange> orders = of_kind(group_a, CommittedWorldObjectKind::CRAFT_ORDER);
        // Only the order of the cycle is published; its neighbours 11 and 13 are not, even where
        // 13 changes its place.
        ASSERT_EQ(1u, orders.size()) << c.name;
        EXPECT_EQ(12u, orders[0].id) << c.name;
        EXPECT_EQ(WORKSHOP, orders[0].scope_id) << c.name;
        EXPECT_EQ(c.removed ? Op::DESTROY : Op::UPDATE, orders[0].operation) << c.name;
        EXPECT_EQ(1u, of_kind(group_a, CommittedWorldObjectKind::BLOCK).size()) << c.name;
        CraftOrder* order = find_workshop_craft_order(shop(), 12);
        if (c.removed) {
            EXPECT_EQ(nullptr, order) << c.name;
            ASSERT_EQ(2u, shop()->orders.size()) << c.name;
            EXPECT_EQ(13u, shop()->orders[1].id) << c.name;  // the last moved into the gap
            EXPECT_EQ(2, world.live_craft_order_count) << c.name;
        } else {
            ASSERT_NE(nullptr, order) << c.name;
            // No longer INPROGRESS: an order that stays goes back to waiting, ready for its next
            // cycle.
            EXPECT_EQ(CRAFT_ORDER_STATE::NONE, order->state) << c.name;
            EXPECT_EQ(c.amount_after, order->amount) << c.name;
            EXPECT_EQ(3, world.live_craft_order_count) << c.name;
        }
    }

    // Abandoning: IDLE, recipe cleared, the order waits with its amount.
    forget_changes();
    shop()->orders = {{.id = 21, .state = CRAFT_ORDER_STATE::INPROGRESS, .type = CRAFT_ORDER_TYPE::MANY, .item_type = type_of<Bread>(), .amount = 2}};
    set_recipe({{type_of<Flour>(), 2}}, {{type_of<Bread>(), 1}});
    shop()->workshopstate = WORKSHOP_STATE::CRAFTING;
    shop()->craft_progress = 1.0f;
    // Unlike closing, this leaves the amount at 2, since no cycle was completed, and the order is
    // never removed.
    fail_craft_order_cycle(shop(), 21);
    EXPECT_EQ(WORKSHOP_STATE::IDLE, shop()->workshopstate);
    EXPECT_FALSE(shop()->has_active_recipe);
    EXPECT_EQ(0.0f, shop()->craft_progress);
    EXPECT_EQ(CRAFT_ORDER_STATE::NONE, shop()->orders[0].state);
    EXPECT_EQ(2, shop()->orders[0].amount);
    ASSERT_EQ(2u, entries(group_a).size());
    // The order is published before its workshop.
    EXPECT_EQ(CommittedWorldObjectKind::CRAFT_ORDER, entries(group_a)[0].kind);
    EXPECT_EQ(CommittedWorldObjectKind::BLOCK, entries(group_a)[1].kind);

    // An order the workshop no longer holds: nothing at all.
    forget_changes();
    set_recipe({{type_of<Flour>(), 2}}, {{type_of<Bread>(), 1}});
    shop()->workshopstate = WORKSHOP_STATE::CRAFTING;
    // An id the workshop does not hold must not touch the recipe or progress of whatever it is
    // crafting now. The calls return before any change, so the workshop stays in CRAFTING.
    finish_craft_order_cycle(shop(), 99);
    fail_craft_order_cycle(shop(), 99);
    finish_craft_order_cycle(nullptr, 21);
    EXPECT_TRUE(shop()->has_active_recipe);
    EXPECT_EQ(WORKSHOP_STATE::CRAFTING, shop()->workshopstate);
    EXPECT_TRUE(entries(group_a).empty());
    EXPECT_FALSE(remove_workshop_craft_order(shop(), 99));
    EXPECT_FALSE(remove_workshop_craft_order(nullptr, 21));
    EXPECT_EQ(1u, shop()->orders.size());
}

TEST_F(Craft_Cycle, PlacementUndoAndTeardown) {
    const world_tile tile{10, 12};
    const u64 next_id = world.block_ids.peek();
    BlockSpawnResult missing = spawn_workshop(OWNER, {-900, -900}, WORKSHOP_TYPE::MILL);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(BlockSpawnError::MISSING_CHUNK, missing.error);
    // A spawn refused for its chunk does not use up an id, so the next placement still gets this
    // one.
    EXPECT_EQ(next_id, world.block_ids.peek());

    BlockSpawnResult placed = spawn_workshop(OWNER, tile, WORKSHOP_TYPE::MILL);
    ASSERT_TRUE(placed.ok);
    EXPECT_EQ(next_id, placed.id);
    Workshop* mill = get_kind_from_chunk_raw<Workshop>(tile, placed.id);
    ASSERT_NE(nullptr, mill);
    EXPECT_EQ(WORKSHOP_TYPE::MILL, mill->type);
    // A placed workshop starts in NONE; the IDLE seen in the other tests is set by this fixture.
    EXPECT_EQ(WORKSHOP_STATE::NONE, mill->workshopstate);
    EXPECT_EQ(OWNER, mill->block.owner_id);
    EXPECT_EQ(12, mill->block.needed_materials[0].amount);  // the mill's cost, not the untyped 16
    // Spawning records nothing by itself. Publishing is left to the caller, so a placement that is
    // undone leaves no trace in the journal.
    EXPECT_TRUE(entries(group_a).empty());
    EXPECT_TRUE(remove_workshop_from_world(tile, placed.id));
    EXPECT_EQ(nullptr, get_kind_from_chunk_raw<Workshop>(tile, placed.id));
    // The block is gone after the first removal, so a second one reports false and does no harm.
    EXPECT_FALSE(remove_workshop_from_world(tile, placed.id));

    // Teardown: the input stacks leave their pool unrecorded; the type stays.
    const item_id a = put(workshop(), WORKSHOP_TILE, 2, type_of<Flour>());
    const item_id b = put(workshop(), WORKSHOP_TILE, 1, type_of<Log>());
    shop()->orders = {{.id = 5, .item_type = type_of<Bread>()}, {.id = 6, .item_type = type_of<Bread>()}};
    world.live_craft_order_count = 3;  // the two orders here and one of another workshop
    set_recipe({{type_of<Flour>(), 2}}, {{type_of<Bread>(), 1}});
    shop()->workshopstate = WORKSHOP_STATE::CRAFTING;
    shop()->craft_progress = 0.25f;
    // Empties the workshop but leaves its block in the storage: shop() still finds it below.
    deinit_workshop_authoritative_runtime(shop());
    EXPECT_EQ(1, world.live_craft_order_count) << "the orders that left memory are no longer counted";
    // Gone from the pool altogether, unlike consumed inputs, which the raw lookup still finds
    // marked DESTROYED.
    EXPECT_EQ(nullptr, get_item_raw(a));
    EXPECT_EQ(nullptr, get_item_raw(b));
    EXPECT_TRUE(shop()->item_slots.slots.empty());
    EXPECT_TRUE(shop()->orders.empty());
    EXPECT_FALSE(shop()->has_active_recipe);
    EXPECT_EQ(0.0f, shop()->craft_progress);
    EXPECT_EQ(WORKSHOP_STATE::NONE, shop()->workshopstate);
    EXPECT_EQ(WORKSHOP_TYPE::BAKERY, shop()->type);
    EXPECT_TRUE(entries(group_a).empty());
    EXPECT_TRUE(validate_item_pool(group_a->id));
    // Null is accepted; the test asks no more than that the call returns.
    deinit_workshop_authoritative_runtime(nullptr);
}

// Undoing a placement is meant for a workshop that nobody has used yet, as with the empty mill
// above. A single stack in its slots ends the process, so its items cannot vanish with the block.
// EXPECT_DEATH runs the block in a child process and matches the text against its stderr; 100 is
// the id of WORKSHOP.
TEST_F(Craft_Cycle, UndoingAPopulatedPlacementIsABrokenInvariant) {
    put(workshop(), WORKSHOP_TILE, 2, type_of<Flour>());
    // The fatal line reaches stderr through the project logger, which the dying child must have.
    EXPECT_DEATH(
        {
            install_project_logger();
            remove_workshop_from_world(WORKSHOP_TILE, WORKSHOP);
        },
        "cannot rollback populated Workshop id=100");
}

}  // namespace
