// The item store on the small two-group world: lookups through every kind of holder, swap-removal repairs,
// stockpile grid slots filled and emptied in place, amounts, consumption, migration between pools,
// emptying a storage, and the pool validation with its exact lines.

#include "definitions/logger.h"
#include "tests/game/item_test_world.h"
#include "tests/support/log_capture.h"

#include <limits>

namespace {

// Stacks are put straight into the store, then read back through the records that have to agree:
// the stack in its pool, the placement at the same index, the locator found by id, and the slot in
// the holder's storage, which points back to the pool. The tests add, remove, migrate or consume
// stacks, or damage one record by hand, and then compare these records or let validate_item_pool
// do it. Pool 1 belongs to group A and pool 2 to group B. The fixture builds a fresh world for
// each test, so ids and indices can be written as plain numbers.
struct ItemStore : Item_Test_World {};

TEST_F(ItemStore, EveryHolderIsFoundWithItsPoolSlotAndTile) {
    const struct {
        // Names the case in every failure message, since the loop runs the same checks for all
        // holders.
        const char* name;
        ItemOwner owner;
        world_tile tile;
        chunk_group_id pool;
    } cases[] = {
        {"ground of A", ground_a(), GROUND_A, 1},
        {"ground of B", ground_b(), GROUND_B, 2},
        {"carried in A", carrier(), CARRIER_TILE, 1},
        {"workshop in A", workshop(), WORKSHOP_TILE, 1},
        {"exchange in B", exchange(), EXCHANGE_TILE, 2},
        {"stockpile tile in A", stockpile(), STOCKPILE_IN_A, 1},
        {"stockpile tile in B", stockpile(), STOCKPILE_IN_B, 2},
    };
    for (const auto& c : cases) {
        // The stacks of earlier cases stay in the store, so by the end pool 1 holds four stacks
        // and pool 2 three. Later lookups therefore have to work at pool indices above 0.
        const item_id id = put(c.owner, c.tile, 5);
        ASSERT_NE(get_item(id), nullptr) << c.name;
        EXPECT_EQ(get_item(id)->count, 5) << c.name;
        EXPECT_EQ(pool_of(id), c.pool) << c.name;
        EXPECT_EQ(owner_of(id), c.owner) << c.name;
        const ItemSlot* slot = get_item_slot(id);
        ASSERT_NE(slot, nullptr) << c.name;
        EXPECT_EQ(slot->state, ITEM_SLOT_STATE::OCCUPIED) << c.name;
        EXPECT_EQ(slot->pool_id, c.pool) << c.name;
        world_tile tile;
        EXPECT_TRUE(get_item_pos(id, &tile)) << c.name;
        EXPECT_EQ(tile, c.tile) << c.name;
        // Closes the circle: id to slot by the locator and placement, then slot to stack by the
        // slot's own pool_id and pool_index.
        EXPECT_EQ(slot_get_stack(slot), get_item(id)) << c.name;
    }
    EXPECT_TRUE(validate_item_pool(1));
    EXPECT_TRUE(validate_item_pool(2));
    // Only the two stockpile cases count here. They lie in different pools but fill slots of the
    // same grid.
    EXPECT_EQ(pile()->current, 2);
}

TEST_F(ItemStore, DestroyedAndUnknownStacksAndStaleSlots) {
    const item_id id = put(ground_a(), GROUND_A);
    // The state is set by hand, so the stack, its locator and its slot all stay in place. The
    // plain lookups hide a destroyed stack, while the raw ones still reach it.
    get_item_raw(id)->state = ITEM_STATE::DESTROYED_AND_RESERVED;
    EXPECT_EQ(get_item(id), nullptr);
    EXPECT_NE(get_item_raw(id), nullptr);
    EXPECT_EQ(get_item_slot(id), nullptr);
    EXPECT_NE(get_item_slot_raw(id), nullptr);
    // Starts away from (0, 0) so that the check below proves a failed lookup resets the output
    // instead of leaving it untouched.
    world_tile tile{9, 9};
    EXPECT_FALSE(get_item_pos(id, &tile));
    EXPECT_EQ(tile, world_tile(0, 0));
    EXPECT_TRUE(get_item_pos_raw(id, &tile));
    EXPECT_EQ(tile, GROUND_A);

    // Filled with a real owner first, for the same reason: an unknown id must overwrite it with
    // NONE.
    ItemOwner owner = carrier();
    EXPECT_FALSE(get_item_owner(4242, &owner));
    EXPECT_EQ(owner, (ItemOwner{OWNER_KIND::NONE, 0}));
    EXPECT_FALSE(get_item_pos_raw(4242, &tile));

    // A copy, so the stored slot stays intact. Its pool_id and pool_index still lead to a real
    // stack, and only the id differs.
    ItemSlot stale = *get_item_slot_raw(id);
    stale.stack_id = id + 1;
    EXPECT_EQ(slot_get_stack(&stale), nullptr) << "the backlink names a stack with another id";
    EXPECT_EQ(slot_get_stack(nullptr), nullptr);
}

TEST_F(ItemStore, AddsRefuseIdZeroAndStoredIdsAndKeepTheTemplateIndex) {
    const item_id destroyed = put(ground_a(), GROUND_A);
    // Marking the stack destroyed does not take it out of the pool. It keeps pool index 0 and its
    // locator, which is what the refusal of its id and the index 1 further down depend on.
    get_item_raw(destroyed)->state = ITEM_STATE::DESTROYED;
    ItemSlot slot;
    slot.owner = ground_a();
    slot.pos = GROUND_A;
    slot.index = 17;
    ItemStack stack = create_item_stack(type_of<Log>(), 2, 0, OWNER);
    ItemStack zero = stack;
    zero.id = 0;
    ItemStack again = stack;
    again.id = destroyed;
    EXPECT_FALSE(item_pool_add(1, zero, slot));
    EXPECT_FALSE(item_pool_add(1, again, slot)) << "a destroyed stack keeps its id taken";
    EXPECT_FALSE(item_pool_add(5, stack, slot)) << "an inactive group has no pool";
    ItemSlot nowhere = slot;
    // No workshop 999 exists, so this owner has no storage in which a slot could be made, although
    // the pool itself is valid.
    nowhere.owner = {OWNER_KIND::WORKSHOP, 999};
    EXPECT_FALSE(item_pool_add(1, stack, nowhere));
    // One stack and one slot are the destroyed one's own: each refused add must leave neither a
    // stack without a slot nor a slot without a stack.
    EXPECT_EQ(group_a->item_pool.stacks.size(), 1u);
    EXPECT_EQ(group_a->world_item_slots.slots.size(), 1u);

    // A stored stack does not keep revision 0; the add raises it to 1.
    stack.revision = 0;
    ASSERT_TRUE(item_pool_add(1, stack, slot));
    EXPECT_EQ(get_item(stack.id)->revision, 1u);
    const ItemSlot* stored = get_item_slot(stack.id);
    EXPECT_EQ(stored->index, 17);
    EXPECT_EQ(stored->state, ITEM_SLOT_STATE::OCCUPIED);
    // The add sets this link itself: the destroyed stack still holds index 0, so the new one lands
    // at 1, whatever index the template carries.
    EXPECT_EQ(stored->pool_index, 1);
}

// Pool A holds [g1, c1, g2, c2]: ground stacks and carried ones interleaved, so pool and slot indices differ.
TEST_F(ItemStore, SwapRemovalRepairsLocatorPlacementAndSlotBacklink) {
    const item_id g1 = put(ground_a(), GROUND_A);
    const item_id c1 = put(carrier(), CARRIER_TILE);
    const item_id g2 = put(ground_a(), world_tile(6, 6));
    const item_id c2 = put(carrier(), CARRIER_TILE);

    // Removal fills each hole with the last element. The pool goes from [g1, c1, g2, c2] to [c2,
    // c1, g2], and the ground slots go from [g1, g2] to [g2]. Two different stacks move, so each
    // needs its own repair.
    ASSERT_TRUE(remove_item_from_owner(g1));
    EXPECT_EQ(get_item_raw(g1), nullptr);
    ItemLocator locator;
    EXPECT_FALSE(get_item_locator(g1, &locator));
    ASSERT_EQ(group_a->item_pool.stacks.size(), 3u);
    // c2 took pool index 0; g2's slot took ground slot 0.
    ASSERT_TRUE(get_item_locator(c2, &locator));
    EXPECT_EQ(locator.stack_index, 0);
    EXPECT_EQ(get_item_slot(c2)->pool_index, 0);
    // g2 keeps pool index 2, but its slot moved from 1 to 0. Without this repair its placement
    // would point past the end of the ground storage.
    EXPECT_EQ(group_a->item_pool.placements[2].slot_index, 0) << "g2's placement follows its moved slot";
    EXPECT_EQ(&group_a->world_item_slots.slots[0], get_item_slot(g2));
    EXPECT_TRUE(validate_item_pool(1));

    // The last stack of the pool and the last slot of its storage: nothing moves.
    ASSERT_TRUE(remove_item_from_owner(g2));
    // The pool is now [c2, c1], so c1 keeps the index it had from the start.
    EXPECT_EQ(get_item_slot(c1)->pool_index, 1);
    EXPECT_TRUE(group_a->world_item_slots.slots.empty());
    EXPECT_FALSE(remove_item_from_owner(g2)) << "already gone";
    EXPECT_TRUE(validate_item_pool(1));
}

TEST_F(ItemStore, AStockpileSlotIsFilledAndEmptiedInPlace) {
    Stockpile* grid = pile();
    pile_slot(STOCKPILE_IN_B).state = ITEM_SLOT_STATE::RESERVED;
    // The state was changed directly, so the grid's cached count has to be rebuilt. A reserved
    // slot counts as in use even without a stack, which gives 1.
    stockpile_recount_current(grid);
    EXPECT_EQ(grid->current, 1);

    const item_id id = put(stockpile(), STOCKPILE_IN_B, 4);
    // This reference is held across the removal below. That works because a grid slot is cleared
    // where it stands and the slot array keeps its size.
    const ItemSlot& slot = pile_slot(STOCKPILE_IN_B);
    EXPECT_EQ(get_item_slot(id), &slot) << "the reserved empty slot of the tile took the stack";
    EXPECT_EQ(slot.state, ITEM_SLOT_STATE::OCCUPIED);
    EXPECT_EQ(slot.index, 0) << "the template's index is stored, as for every holder";
    // Still 1, not 2: the slot was already counted while it was reserved.
    EXPECT_EQ(grid->current, 1);

    // Refused: a tile with no grid slot, a slot holding another stack.
    ItemSlot outside;
    outside.owner = stockpile();
    // The end corner is exclusive: the grid covers x 30 to 33 and y 0 to 1, so (34, 2) lies just
    // outside.
    outside.pos = STOCKPILE_END;
    EXPECT_FALSE(item_pool_add(2, create_item_stack(type_of<Gold>(), 1, 0, OWNER), outside));
    ItemSlot taken = outside;
    taken.pos = STOCKPILE_IN_B;
    EXPECT_FALSE(item_pool_add(2, create_item_stack(type_of<Gold>(), 1, 0, OWNER), taken));
    EXPECT_EQ(group_b->item_pool.stacks.size(), 1u);

    ASSERT_TRUE(remove_item_from_owner(id));
    // Unlike the ground storage, a stockpile does not shrink on removal. All 4 × 2 slots stay, and
    // only the links to the stack are cleared; tile and owner remain so that the slot can be
    // filled again.
    EXPECT_EQ(grid->item_slots.slots.size(), 8u);
    EXPECT_EQ(slot.stack_id, 0u);
    EXPECT_EQ(slot.state, ITEM_SLOT_STATE::NONE);
    EXPECT_EQ(slot.pool_id, 0u);
    EXPECT_EQ(slot.pool_index, -1);
    EXPECT_EQ(slot.pos, STOCKPILE_IN_B);
    EXPECT_EQ(slot.owner, stockpile());
    // The earlier reservation does not come back when the stack leaves: the slot ends as NONE and
    // is no longer counted.
    EXPECT_EQ(grid->current, 0);
    EXPECT_TRUE(group_b->item_pool.stacks.empty());
}

TEST_F(ItemStore, AmountsFilterByOwnerKindHolderAndReservation) {
    // Each count is a different power of two, so a sum shows exactly which stacks went into it.
    // The gold (64) and the destroyed logs (256) must appear in no total of logs.
    put(ground_a(), GROUND_A, 1, type_of<Log>());
    put(carrier(), CARRIER_TILE, 2, type_of<Log>());
    put(workshop(), WORKSHOP_TILE, 4, type_of<Log>());
    put(exchange(), EXCHANGE_TILE, 8, type_of<Log>());
    put(stockpile(), STOCKPILE_IN_B, 16, type_of<Log>());
    put(ground_b(), GROUND_B, 32, type_of<Log>(), OWNER + 1);
    put(ground_b(), GROUND_B, 64, type_of<Gold>());
    get_item_raw(put(ground_a(), world_tile(9, 9), 128, type_of<Log>()))->state = ITEM_STATE::RESERVED;
    get_item_raw(put(ground_a(), world_tile(9, 10), 256, type_of<Log>()))->state = ITEM_STATE::DESTROYED;

    constexpr u32 ALL = 0xff;
    const struct {
        const char* name;
        // One bit for each kind of holder: 2 ground, 4 entity, 8 workshop, 16 stockpile, 32
        // exchange. Bit 1 matches none of the holders used here.
        u32 mask;
        // 1 leaves reserved stacks out and 2 takes only those. 0 and any other value, such as 7,
        // count both. For OWNER over all holders that gives 31, 128 and 159.
        s32 reservation;
        s64 owner_amount;
        s64 everyone_amount;
    } cases[] = {
        {"every holder", ALL, 0, 1 + 2 + 4 + 8 + 16 + 128, 1 + 2 + 4 + 8 + 16 + 32 + 128},
        {"ground", 2, 0, 1 + 128, 1 + 32 + 128},
        {"entity takes 4", 4, 0, 2, 2},
        {"workshop takes 8", 8, 0, 4, 4},
        {"stockpile", 16, 0, 16, 16},
        {"exchange", 32, 0, 8, 8},
        {"the bit of other kinds", 1, 0, 0, 0},
        {"without reserved", ALL, 1, 1 + 2 + 4 + 8 + 16, 1 + 2 + 4 + 8 + 16 + 32},
        {"only reserved", ALL, 2, 128, 128},
        {"another filter keeps both", ALL, 7, 1 + 2 + 4 + 8 + 16 + 128, 1 + 2 + 4 + 8 + 16 + 32 + 128},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(item_amount(OWNER, type_of<Log>(), c.mask, c.reservation), c.owner_amount) << c.name;
        EXPECT_EQ(item_amount_all_owners(type_of<Log>(), c.mask, c.reservation), c.everyone_amount) << c.name;
    }
    EXPECT_EQ(item_amount_in_pool(nullptr, OWNER, true, type_of<Log>(), ALL, 0), 0);
    // A storage's sum includes the reserved 128 but not the destroyed 256, and it looks at no pool
    // or owner.
    EXPECT_EQ(sum_items_of_type_in_storage(&group_a->world_item_slots, type_of<Log>()), 1 + 128);
    EXPECT_EQ(sum_items_of_type_in_storage(nullptr, type_of<Log>()), 0);
}

TEST_F(ItemStore, ConsumingTakesWholeStacksThenPartOfOne) {
    ItemSlotStorage* storage = resolve_item_slot_storage(workshop());
    const item_id other = put(workshop(), WORKSHOP_TILE, 9, type_of<Gold>());
    const item_id first = put(workshop(), WORKSHOP_TILE, 3, type_of<Log>());
    const item_id second = put(workshop(), WORKSHOP_TILE, 4, type_of<Log>());
    get_item_raw(second)->state = ITEM_STATE::RESERVED;
    // An unusual revision, so the checks can tell the value before consumption (6) from the one
    // after it (7).
    get_item_raw(second)->revision = 6;

    std::vector<ItemConsumptionChange> changes;
    EXPECT_EQ(consume_items_of_type_in_storage(storage, type_of<Log>(), 0, &changes), 0);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(get_item(first)->revision, 1u);

    // Storage order decides: the gold is passed over, the first log stack gives all 3, and the
    // second gives 2 of its 4. Being reserved does not protect the second stack.
    EXPECT_EQ(consume_items_of_type_in_storage(storage, type_of<Log>(), 5, &changes), 5);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].id, first);
    EXPECT_EQ(changes[0].operation, CommittedWorldOperation::DESTROY);
    // A change describes the stack as it was before consumption: 3 at revision 1 here, and 4 at
    // revision 6 for the second. The stacks themselves then show the new values.
    EXPECT_EQ(changes[0].count, 3);
    EXPECT_EQ(changes[0].state, ITEM_STATE::NONE);
    EXPECT_EQ(changes[0].revision, 1u);
    EXPECT_EQ(changes[1].id, second);
    EXPECT_EQ(changes[1].operation, CommittedWorldOperation::UPDATE);
    EXPECT_EQ(changes[1].count, 4);
    EXPECT_EQ(changes[1].state, ITEM_STATE::RESERVED);
    EXPECT_EQ(changes[1].revision, 6u);
    const ItemStack* taken = get_item_raw(first);
    // The emptied stack is only marked destroyed. It stays in the pool, and taking it out is a
    // separate step.
    EXPECT_EQ(taken->state, ITEM_STATE::DESTROYED);
    EXPECT_EQ(taken->count, 3) << "a stack taken whole keeps its count";
    EXPECT_EQ(taken->revision, 2u);
    EXPECT_EQ(get_item(second)->count, 2);
    EXPECT_EQ(get_item(second)->revision, 7u);
    EXPECT_EQ(get_item(other)->count, 9);

    // Only the 2 left in the second stack can be taken, because the destroyed one is skipped
    // although its count still reads 3. The list of changes is optional.
    EXPECT_EQ(consume_items_of_type_in_storage(storage, type_of<Log>(), 10, nullptr), 2) << "short: what there was";
    EXPECT_EQ(consume_items_of_type_in_storage(nullptr, type_of<Log>(), 10, nullptr), 0);
}

TEST_F(ItemStore, RevisionsWrapToOneAndStockpileIdsAreRemembered) {
    ItemStack stack;
    // One more than the largest value would wrap to 0. The bump skips that and goes on at 1.
    stack.revision = std::numeric_limits<u64>::max();
    bump_item_stack_revision(&stack);
    EXPECT_EQ(stack.revision, 1u);
    bump_item_stack_revision(nullptr);
    Stockpile stockpile;
    stockpile.revision = std::numeric_limits<u64>::max();
    bump_stockpile_revision(&stockpile);
    EXPECT_EQ(stockpile.revision, 1u);
    bump_stockpile_revision(&stockpile);
    EXPECT_EQ(stockpile.revision, 2u);

    // Remembering an id only ever raises the counter: 5 lifts 3 to 6 but leaves 9 alone. Lowering
    // it could hand out an id already in use.
    next_stockpile_id = 3;
    remember_stockpile_id(5);
    EXPECT_EQ(next_stockpile_id, 6u);
    next_stockpile_id = 9;
    remember_stockpile_id(5);
    EXPECT_EQ(next_stockpile_id, 9u);
}

TEST_F(ItemStore, MigratingKeepsTheHolderAndSlotAndReindexesTheSource) {
    const item_id carried = put(carrier(), CARRIER_TILE);
    const item_id last = put(ground_a(), GROUND_A);
    put(ground_b(), GROUND_B);
    // The address is kept to show that migration rewrites the slot's pool fields in place and does
    // not move the slot within the carrier's storage.
    const ItemSlot* slot_before = get_item_slot(carried);

    EXPECT_TRUE(migrate_item_stack_to_pool(carried, 1)) << "already there";
    EXPECT_EQ(group_a->item_pool.stacks.size(), 2u);
    EXPECT_FALSE(migrate_item_stack_to_pool(4242, 2));
    EXPECT_FALSE(migrate_item_stack_to_pool(carried, 5)) << "no such pool";

    // Pool 1 goes from [carried, last] to [last], and pool 2 from [ground] to [ground, carried].
    ASSERT_TRUE(migrate_item_stack_to_pool(carried, 2));
    EXPECT_EQ(pool_of(carried), 2u);
    EXPECT_EQ(owner_of(carried), carrier());
    EXPECT_EQ(get_item_slot(carried), slot_before) << "the same slot of the same storage";
    EXPECT_EQ(slot_before->pool_id, 2u);
    EXPECT_EQ(slot_before->pool_index, 1) << "the target's last index";
    EXPECT_EQ(get_item_slot(last)->pool_index, 0) << "the source's last stack took the freed index";
    EXPECT_TRUE(validate_item_pool(1));
    // Pool 2 validates although its new stack is held by an entity of group A: validation follows
    // the owner to its storage and does not ask which group that owner is in.
    EXPECT_TRUE(validate_item_pool(2));
}

TEST_F(ItemStore, ClearingAStorageTakesEveryStackOut) {
    const item_id kept = put(ground_a(), GROUND_A);
    std::vector<item_id> cleared{put(workshop(), WORKSHOP_TILE), put(workshop(), WORKSHOP_TILE),
                                 put(stockpile(), STOCKPILE_IN_A), put(stockpile(), STOCKPILE_IN_B)};
    clear_item_slot_storage(resolve_item_slot_storage(workshop()));
    // One call empties both pools of this stockpile's stacks, since its columns lie in both
    // groups.
    clear_item_slot_storage(resolve_item_slot_storage(stockpile()));
    clear_item_slot_storage(nullptr);
    for (item_id id : cleared) EXPECT_EQ(get_item_raw(id), nullptr) << id;
    EXPECT_TRUE(resolve_item_slot_storage(workshop())->slots.empty());
    // Clearing drops the grid slots too, whereas removing a single stack leaves its slot standing.
    EXPECT_TRUE(pile()->item_slots.slots.empty());
    EXPECT_NE(get_item(kept), nullptr);
    EXPECT_EQ(group_a->item_pool.stacks.size(), 1u);
    EXPECT_TRUE(group_b->item_pool.stacks.empty());
    EXPECT_TRUE(validate_item_pool(1));
}

// Each rule broken on purpose and mended again; the first broken rule is the one logged.
TEST_F(ItemStore, EachBrokenRuleLogsItsLine) {
    const item_id id = put(ground_a(), GROUND_A);
    ItemPool& pool = group_a->item_pool;
    ItemSlot& slot = group_a->world_item_slots.slots[0];
    const struct {
        // The expected text without the log prefix and the newline, which the comparison below
        // adds.
        const char* line;
        chunk_group_id pool_id;
        std::function<void()> breaks;
        std::function<void()> mends;
    } cases[] = {
        {"item.pool invalid: missing pool pool=5", 5, [] {}, [] {}},
        {"item.pool invalid: count mismatch pool=1 stacks=1 placements=2", 1, [&] { pool.placements.push_back({}); },
         [&] { pool.placements.pop_back(); }},
        {"item.pool invalid: missing locator pool=1 stack_index=0 stack=1 type=Gold", 1,
         [&] { remove_item_locator(id); }, [&] { set_item_locator(id, {1, 0}); }},
        {"item.pool invalid: locator mismatch pool=1 stack_index=0 stack=1 type=Gold locator_pool=2 locator_index=0",
         1, [&] { set_item_locator(id, {2, 0}); }, [&] { set_item_locator(id, {1, 0}); }},
        {"item.pool invalid: missing owner storage pool=1 stack_index=0 stack=1 type=Gold owner={WORKSHOP, 999} "
         "slot_index=0",
         1, [&] { pool.placements[0].owner = {OWNER_KIND::WORKSHOP, 999}; },
         [&] { pool.placements[0].owner = ground_a(); }},
        {"item.pool invalid: placement slot out of range pool=1 stack_index=0 stack=1 type=Gold owner={CHUNK_GROUP, "
         "1} slot_index=3 storage_slots=1",
         1, [&] { pool.placements[0].slot_index = 3; }, [&] { pool.placements[0].slot_index = 0; }},
        {"item.pool invalid: slot backlink mismatch pool=1 stack_index=0 stack=1 type=Gold owner={CHUNK_GROUP, 1} "
         "slot_index=0 slot_stack=1 slot_pool=1 slot_pool_index=9 slot_state=4 slot_pos=(3, 4)",
         1, [&] { slot.pool_index = 9; }, [&] { slot.pool_index = 0; }},
    };
    // The expected lines spell out stack=1, so any other id would fail each case for the wrong
    // reason.
    ASSERT_EQ(id, 1u);
    for (const auto& c : cases) {
        c.breaks();
        // Made anew in each round, so it holds the lines of this case alone.
        Log_Capture capture;
        EXPECT_FALSE(validate_item_pool(c.pool_id)) << c.line;
        EXPECT_FALSE(validate_item_pool_entries(c.pool_id, {0})) << c.line;
        // Two equal lines, one from the check of the whole pool and one from the check of entry 0
        // alone: both report the same rule in the same words.
        EXPECT_EQ(capture.lines(), (std::vector<std::string>(2, std::string("[Error] [Items] ") + c.line + "\n")));
        c.mends();
        // Proves the repair worked, so the next case starts with exactly one broken rule.
        EXPECT_TRUE(validate_item_pool(1)) << c.line;
    }
}

// An add whose own entry comes out broken stops the process: a stockpile grid whose slots lie on the wrong
// tiles takes the stack into another slot than the one the add found.
TEST_F(ItemStore, ABrokenAddEndsTheProcessWithItsLine) {
    // In this style the test runs again from the start in a new process, so the first stack put
    // there has id 1, as the expected line says.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, so the swapped tiles do not reach this process's
    // stockpile. The expected text is a regular expression matched against the child's error
    // output, hence the escaped braces and parentheses.
    EXPECT_DEATH(
        {
            install_project_logger();
            std::swap(pile()->item_slots.slots[0].pos, pile()->item_slots.slots[1].pos);
            put(stockpile(), STOCKPILE_START);
        },
        "item.pool add validation failed incoming_stack=1 type=Gold owner=\\{STOCKPILE, 1\\} pos=\\(30, 0\\) "
        "slot_index=1 stack_count=1 pool=1 pool_stack_index=0");
}

}  // namespace

namespace {

TEST_F(ItemStore, EveryKindSpawnsOnTheGroundWithItsCountAndOwner) {
    const world_tile tile = GROUND_A;
    // All the spawns run while this table is built, before the first check, and all on one tile.
    // Each still creates its own stack because the kinds differ.
    const struct {
        const char* name;
        ItemSpawnResult result;
        const TypeInfo* kind;
        s64 count;
        player_id owner;
    } cases[] = {
        {"berry", spawn_berry(tile, 2, OWNER), type_of<Berry>(), 2, OWNER},
        {"gold", spawn_gold(OWNER, tile, 3), type_of<Gold>(), 3, OWNER},
        {"bed item, nobody's", spawn_itembed(tile, 4), type_of<ItemBed>(), 4, 0},
        {"wheat", spawn_itemwheat(tile, 5, OWNER), type_of<ItemWheat>(), 5, OWNER},
        {"log", spawn_log(tile, 6, OWNER), type_of<Log>(), 6, OWNER},
        {"axe, one", spawn_axe(OWNER, tile), type_of<Axe>(), 1, OWNER},
        {"iron ore", spawn_iron_ore_item(tile, 7, OWNER), type_of<IronOreItem>(), 7, OWNER},
        {"pickaxe, one", spawn_pickaxe(OWNER, tile), type_of<Pickaxe>(), 1, OWNER},
        {"raw meat", spawn_raw_meat(tile, 8, OWNER), type_of<RawMeat>(), 8, OWNER},
        {"bread", spawn_bread(tile, 9, OWNER), type_of<Bread>(), 9, OWNER},
        {"flour", spawn_flour(tile, 10, OWNER), type_of<Flour>(), 10, OWNER},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.result.ok) << c.name;
        EXPECT_EQ(c.result.operation, ItemSpawnOperation::CREATE) << c.name;
        const ItemStack* stack = get_item(c.result.id);
        ASSERT_NE(stack, nullptr) << c.name;
        EXPECT_EQ(stack->item_type, c.kind) << c.name;
        EXPECT_EQ(stack->count, c.count) << c.name;
        EXPECT_EQ(stack->owner_id, c.owner) << c.name;
        EXPECT_EQ(owner_of(c.result.id), ground_a()) << c.name;
    }
    // A log stack of the same owner already lies on this tile, so the spawn joins it instead of
    // creating another.
    EXPECT_EQ(spawn_log(tile, 1, OWNER).operation, ItemSpawnOperation::UPDATE);
    // The tile itself is valid ground in group B, so the zero count is the only reason to refuse.
    EXPECT_EQ(spawn_log(GROUND_B, 0, OWNER).error, ItemSpawnError::INVALID_COUNT);
    EXPECT_EQ(spawn_pickaxe(OWNER, world_tile(-500, -500)).error, ItemSpawnError::MISSING_CHUNK_GROUP);
}

}  // namespace
