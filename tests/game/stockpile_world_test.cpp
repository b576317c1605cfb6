// A stockpile's life in the world: creation with its CREATE, removal, teardown, the next free tile, the
// choice of a stockpile for a player and a slot set with its publication.

#include "game/stockpile/stockpile_world.h"

#include "tests/game/task_test_world.h"

namespace {

// Fixture for the stockpile tests on the task test world. The tests build small rectangles by
// hand, put slots into a chosen state and read the results from the table and the journals.
struct Stockpile_World : Task_Test_World {
    // Sums the matching records over every chunk group's journal and the host's own change list,
    // so a test need not know where a change is filed. A change present in both places would count
    // twice, which makes an expected 1 also mean that it was filed once.
    static s64 stockpile_changes(CommittedWorldOperation operation, stockpile_id id) {
        s64 count = 0;
        for (ChunkGroup& group : world_tilemap.chunk_groups)
            for (const CommittedWorldChange& change : group.committed_changes.changes)
                count += change.kind == CommittedWorldObjectKind::STOCKPILE && change.operation == operation &&
                         change.id == id;
        for (const CommittedWorldChange& change : host()->changes)
            count += change.kind == CommittedWorldObjectKind::STOCKPILE && change.operation == operation &&
                     change.id == id;
        return count;
    }
    // Writes straight into the grid instead of going through stockpile_set_slot, which lets a test
    // build combinations such as a free slot with a stack id. The tile must lie inside the
    // rectangle, because the index is used unchecked. The recount at the end brings the
    // stockpile's current count back in line with the slots.
    static void set_state(Stockpile* stockpile, world_tile tile, ITEM_SLOT_STATE state, item_id stack = 0) {
        ItemSlot& slot = stockpile->item_slots.slots[static_cast<std::size_t>(stockpile_slot_index(stockpile, tile))];
        slot.state = state;
        slot.stack_id = stack;
        stockpile_recount_current(stockpile);
    }
};

TEST_F(Stockpile_World, CreationStoresInitialisesAndPublishes) {
    // Read before the call, since creation takes the counter's present value as the new id.
    const stockpile_id id = next_stockpile_id;
    Stockpile* made = create_stockpile_in_world(ADA, {0, 0}, {3, 2});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made, get_stockpile(id)) << "the stored copy is answered";
    EXPECT_EQ(made->id, id);
    EXPECT_EQ(made->owner_id, ADA);
    // The end tile is exclusive: (3 - 0) * (2 - 0) = 6 tiles.
    EXPECT_EQ(made->capacity, 6);
    EXPECT_EQ(made->current, 0);
    EXPECT_EQ(made->revision, 1u);
    ASSERT_EQ(made->item_slots.slots.size(), 6u);
    // Slots run row by row, so in a grid 3 wide index 4 is 1 * 3 + 1, the tile x 1, y 1.
    EXPECT_EQ(made->item_slots.slots[4].pos, world_tile(1, 1));
    EXPECT_EQ(made->item_slots.slots[4].owner.key, id);
    EXPECT_EQ(next_stockpile_id, id + 1);
    EXPECT_EQ(stockpile_changes(CommittedWorldOperation::CREATE, id), 1);
    EXPECT_EQ(changes_of(entries(group_a), CommittedWorldObjectKind::STOCKPILE, id), 1)
        << "filed in the journal of the group of its start tile";
}

TEST_F(Stockpile_World, RectanglesWithoutAreaAreRefusedButUseTheirId) {
    // Areas that are not positive: 0 * 4 = 0, 5 * 0 = 0 and -2 * 5 = -10.
    const struct {
        world_tile start, end;
    } flat[] = {{{4, 4}, {4, 8}}, {{4, 4}, {9, 4}}, {{4, 4}, {2, 9}}};
    for (const auto& c : flat) {
        const stockpile_id before = next_stockpile_id;
        const std::size_t stored = authoritative_stockpiles.size();
        EXPECT_EQ(create_stockpile_in_world(ADA, c.start, c.end), nullptr) << sprint("% %", c.start, c.end);
        // The counter moves on even though nothing is stored, so ids in the table may have gaps.
        EXPECT_EQ(next_stockpile_id, before + 1);
        EXPECT_EQ(authoritative_stockpiles.size(), stored);
        EXPECT_EQ(stockpile_changes(CommittedWorldOperation::CREATE, before), 0);
    }
    // End before start on both axes: a positive capacity over an empty grid that never offers a tile.
    Stockpile* backwards = create_stockpile_in_world(ADA, {9, 9}, {6, 7});
    ASSERT_NE(backwards, nullptr);
    // (6 - 9) * (7 - 9) = -3 * -2 = 6, so the product alone does not reveal the reversed corners.
    EXPECT_EQ(backwards->capacity, 6);
    EXPECT_TRUE(backwards->item_slots.slots.empty());
    EXPECT_FALSE(get_next_stockpile_tile(backwards->id).second);
    // The capacity of 6 against a current count of 0 looks like room, but without a free tile the
    // stockpile cannot be chosen.
    EXPECT_EQ(find_best_stockpile_for_owner(ADA, {0, 0}), nullptr);
}

TEST_F(Stockpile_World, RemovalIsRefusedWhileASlotHoldsSomething) {
    Stockpile* made = create_stockpile_in_world(ADA, {10, 10}, {12, 11});
    ASSERT_NE(made, nullptr);
    const stockpile_id id = made->id;
    EXPECT_FALSE(remove_stockpile_from_world(id + 100)) << "unknown id";

    // Stack id 0 leaves the state as the sole reason for the refusal. The next case turns this
    // round, with a NONE state and a stack id, so each condition is shown to be enough by itself.
    set_state(made, {10, 10}, ITEM_SLOT_STATE::OCCUPIED, 0);
    EXPECT_FALSE(remove_stockpile_from_world(id)) << "OCCUPIED";
    set_state(made, {10, 10}, ITEM_SLOT_STATE::NONE, 77);
    EXPECT_FALSE(remove_stockpile_from_world(id)) << "a stack id";
    set_state(made, {10, 10}, ITEM_SLOT_STATE::RESERVED, 0);
    // Measured just before the removal, so that the record of the creation is already included and
    // a difference could come only from the removal.
    const std::size_t journal_before = static_cast<std::size_t>(journal_size());
    EXPECT_TRUE(remove_stockpile_from_world(id)) << "a bare reservation does not keep it";
    EXPECT_EQ(get_stockpile(id), nullptr);
    EXPECT_EQ(static_cast<std::size_t>(journal_size()), journal_before) << "nothing recorded";
}

TEST_F(Stockpile_World, TeardownEmptiesTheTableAndRestartsTheIds) {
    ASSERT_NE(create_stockpile_in_world(ADA, {10, 10}, {12, 11}), nullptr);
    ASSERT_NE(create_stockpile_in_world(BOB, {14, 10}, {16, 11}), nullptr);
    deinit_authoritative_stockpiles();
    EXPECT_TRUE(authoritative_stockpiles.empty());
    // Two creations had moved the counter on; teardown sets it back to 1, and the next stockpile
    // takes that id.
    EXPECT_EQ(next_stockpile_id, 1u);
    Stockpile* again = create_stockpile_in_world(ADA, {10, 10}, {12, 11});
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->id, 1u);
}

TEST_F(Stockpile_World, NextTileIsTheFirstFreeInRowMajorOrder) {
    Stockpile* made = create_stockpile_in_world(ADA, {0, 0}, {3, 2});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(get_next_stockpile_tile(made->id), std::make_pair(world_tile(0, 0), true));
    set_state(made, {0, 0}, ITEM_SLOT_STATE::RESERVED);
    set_state(made, {1, 0}, ITEM_SLOT_STATE::OCCUPIED, 5);
    EXPECT_EQ(get_next_stockpile_tile(made->id), std::make_pair(world_tile(2, 0), true));
    // Takes the four tiles still free, which fills all six.
    for (world_tile tile : {world_tile(2, 0), world_tile(0, 1), world_tile(1, 1), world_tile(2, 1)})
        set_state(made, tile, ITEM_SLOT_STATE::RESERVED);
    // The flag alone tells a full stockpile from a free first tile: (0, 0) is also a real tile of
    // this one. An unknown id gets the same answer.
    EXPECT_EQ(get_next_stockpile_tile(made->id), std::make_pair(world_tile(0, 0), false));
    EXPECT_EQ(get_next_stockpile_tile(made->id + 50), std::make_pair(world_tile(0, 0), false));

    // A stockpile read back without its grid gets one on first use.
    made->item_slots.slots.clear();
    // The rebuilt grid starts with free slots, so the reservations made above are gone and the
    // first tile is offered again.
    EXPECT_EQ(get_next_stockpile_tile(made->id), std::make_pair(world_tile(0, 0), true));
    EXPECT_EQ(made->item_slots.slots.size(), 6u);
}

TEST_F(Stockpile_World, ChoiceTakesTheOwnersNearestStockpileWithRoom) {
    // Each stockpile is a single tile, so one taken slot fills it. Seen from (0, 0) the free tiles
    // lie 5, 20 and 1 tiles away, with BOB's the closest.
    Stockpile* near = create_stockpile_in_world(ADA, {5, 0}, {6, 1});
    Stockpile* far = create_stockpile_in_world(ADA, {20, 0}, {21, 1});
    Stockpile* nearest_of_bob = create_stockpile_in_world(BOB, {1, 0}, {2, 1});
    ASSERT_TRUE(near && far && nearest_of_bob);
    const stockpile_id near_id = near->id, far_id = far->id;
    EXPECT_EQ(find_best_stockpile_for_owner(ADA, {0, 0})->id, near_id) << "another player's nearer one is ignored";
    // With the nearer one full the choice must move on to the one 20 tiles away; once that is
    // occupied too, ADA has nothing left to offer.
    set_state(get_stockpile(near_id), {5, 0}, ITEM_SLOT_STATE::RESERVED);
    EXPECT_EQ(find_best_stockpile_for_owner(ADA, {0, 0})->id, far_id) << "a full one is skipped";
    set_state(get_stockpile(far_id), {20, 0}, ITEM_SLOT_STATE::OCCUPIED, 9);
    EXPECT_EQ(find_best_stockpile_for_owner(ADA, {0, 0}), nullptr);
    EXPECT_EQ(find_best_stockpile_for_owner(99, {0, 0}), nullptr) << "an owner without stockpiles";
}

TEST_F(Stockpile_World, EqualDistancesGoToTheLowerIdWhateverTheTableOrder) {
    // Mirror images around the origin tile (10, 10): both first free tiles lie 5 tiles off. Made in both
    // orders of id so that the table's own order cannot decide.
    for (bool lower_on_the_left : {true, false}) {
        // Empties the table for each round, as a stockpile left from the round before would join
        // the tie.
        deinit_authoritative_stockpiles();
        for (s64 i = 0; i < 40; ++i) next_stockpile_id += 1;  // a spread of ids moves the table's order
        Stockpile* first = create_stockpile_in_world(ADA, lower_on_the_left ? world_tile{5, 10} : world_tile{15, 10},
                                                     lower_on_the_left ? world_tile{6, 11} : world_tile{16, 11});
        const stockpile_id first_id = first->id;
        // Leaves a gap between the two ids: the counter restarts at 1 and is raised by 40, so the
        // first gets 41 and the second 42 + 7 = 49.
        next_stockpile_id += 7;
        Stockpile* second = create_stockpile_in_world(ADA, lower_on_the_left ? world_tile{15, 10} : world_tile{5, 10},
                                                      lower_on_the_left ? world_tile{16, 11} : world_tile{6, 11});
        ASSERT_NE(second, nullptr);
        Stockpile* best = find_best_stockpile_for_owner(ADA, {10, 10});
        ASSERT_NE(best, nullptr);
        // The lower id, 41, wins on the left in one round and on the right in the other, so
        // neither side is preferred.
        EXPECT_EQ(best->id, first_id) << lower_on_the_left;
    }
}

TEST_F(Stockpile_World, SetSlotStoresBumpsAndPublishesOnlyWhatItStored) {
    Stockpile* made = create_stockpile_in_world(ADA, {10, 10}, {12, 11});
    ASSERT_NE(made, nullptr);
    clear_committed_change_journal(&group_a->committed_changes);  // the frame of the creation has ended
    ItemSlot slot;
    slot.pos = {11, 10};
    slot.state = ITEM_SLOT_STATE::RESERVED;
    const u64 revision = made->revision;
    ASSERT_TRUE(stockpile_set_slot(made, slot));
    EXPECT_EQ(made->revision, revision + 1);
    EXPECT_EQ(made->current, 1);
    EXPECT_EQ(stockpile_changes(CommittedWorldOperation::UPDATE, made->id), 1);
    // One past the last column: the rectangle covers x 10 and 11, as its end is exclusive.
    slot.pos = {12, 10};
    EXPECT_FALSE(stockpile_set_slot(made, slot)) << "outside the rectangle";
    // A refused slot must leave the revision and the journal alone, otherwise a change that was
    // not stored would be announced.
    EXPECT_EQ(made->revision, revision + 1);
    EXPECT_EQ(stockpile_changes(CommittedWorldOperation::UPDATE, made->id), 1);
    EXPECT_FALSE(stockpile_set_slot(nullptr, slot));
    EXPECT_FALSE(stockpile_publish_create(nullptr));
    EXPECT_FALSE(stockpile_publish_item_update(nullptr));
    EXPECT_FALSE(stockpile_publish_haul_task_create(nullptr));
}

}  // namespace
