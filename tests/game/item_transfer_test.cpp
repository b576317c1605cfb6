// Moves and transfers on the small two-group world: a stack changing tile, holder and pool, the target
// tile rule, the transaction's publication and its exact rollback, stockpiles republished, and ground
// stacks following their tiles into the other group.

#include "definitions/logger.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/item/item_transfer.h"
#include "game/chunk/committed_change_recorders.h"
#include "tests/game/item_test_world.h"

namespace {

using enum CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

// Exercises three layers over one small world where group A's ground is pool 1 and group B's is
// pool 2. A plain move rewrites slot, holder and pool but leaves the revision alone; a transfer
// does the same, raises the revision and records a change; the transactional form asks a callback
// before its result stands. Each test places stacks, runs one of these or a caller built on them,
// such as a drop or the group migration, then checks the slot storage, the pool's placements and
// the groups' journals, which must agree.
struct ItemTransfer : Item_Test_World {
    // Returns by value on purpose: a pointer into the slot storage would show the new state after
    // a move, so it could not serve as the "before" side of a comparison.
    static ItemSlot slot_copy(item_id id) { return *get_item_slot_raw(id); }
    static ItemStack stack_copy(item_id id) { return *get_item_raw(id); }
};

// A publisher that says no. The transaction has already moved the stack when it asks, so this
// answer forces the rollback path.
bool refuse(ItemStack*) { return false; }

TEST_F(ItemTransfer, ACarriedStackMovedWithinItsOwnerChangesTileOnly) {
    const item_id id = put(carrier(), CARRIER_TILE);
    const ItemStack before = stack_copy(id);
    ASSERT_TRUE(move_item_between_owners(id, carrier(), world_tile(9, 9)));
    const ItemSlot* slot = get_item_slot(id);
    // Comparing addresses shows that the tile was rewritten in the existing slot, with no slot
    // removed and added again.
    EXPECT_EQ(slot, &resolve_item_slot_storage(carrier())->slots[0]);
    EXPECT_EQ(resolve_item_slot_storage(carrier())->slots.size(), 1u);
    EXPECT_EQ(slot->pos, world_tile(9, 9));
    EXPECT_EQ(slot->pool_index, 0);
    EXPECT_EQ(get_item(id)->revision, before.revision);
    EXPECT_EQ(pool_of(id), 1u);
    // Placements are indexed by pool index and name the slot inside the holder, so pool index 0
    // must still lead to slot 0.
    EXPECT_EQ(group_a->item_pool.placements[0].slot_index, 0);
}

TEST_F(ItemTransfer, AMoveToAnotherGroupsGroundReindexesTheSourcesLastStack) {
    const item_id moved = put(carrier(), CARRIER_TILE);
    // In pool 1 the moved stack has index 0 and this one index 1. Taking out index 0 pulls the
    // last stack into the gap, so its locator and its slot's pool index must both change from 1 to
    // 0.
    const item_id last = put(ground_a(), GROUND_A);
    ASSERT_TRUE(move_item_between_owners(moved, ground_b(), GROUND_B));
    EXPECT_EQ(pool_of(moved), 2u);
    EXPECT_EQ(owner_of(moved), ground_b());
    EXPECT_EQ(get_item_slot(moved)->pos, GROUND_B);
    EXPECT_EQ(get_item_slot(moved)->pool_index, 0);
    EXPECT_TRUE(resolve_item_slot_storage(carrier())->slots.empty());
    ItemLocator locator;
    ASSERT_TRUE(get_item_locator(last, &locator));
    EXPECT_EQ(locator.stack_index, 0);
    EXPECT_EQ(get_item_slot(last)->pool_index, 0);
    EXPECT_EQ(get_item(moved)->revision, 1u) << "a bare move keeps the revision";
    EXPECT_TRUE(validate_item_pool(1));
    EXPECT_TRUE(validate_item_pool(2));
}

TEST_F(ItemTransfer, WithinOnePoolOnlyTheSlotAndPlacementChange) {
    const item_id first = put(carrier(), CARRIER_TILE);
    // The carrier now has two slots, with this stack in slot 1 and at pool index 1. When the first
    // leaves, slot 1 drops to slot 0 while the pool index stays 1, which is why placements[1] is
    // checked below.
    const item_id id = put(carrier(), CARRIER_TILE);
    ASSERT_TRUE(move_item_between_owners(first, workshop(), std::nullopt));
    EXPECT_EQ(owner_of(first), workshop());
    EXPECT_EQ(get_item_slot(first)->pos, CARRIER_TILE) << "no tile given: the current one";
    ItemLocator locator;
    ASSERT_TRUE(get_item_locator(first, &locator));
    EXPECT_EQ(locator.stack_index, 0) << "the stack keeps its pool index";
    EXPECT_EQ(group_a->item_pool.placements[1].slot_index, 0) << "the carrier's last slot moved into the gap";
    EXPECT_EQ(get_item_slot(id), &resolve_item_slot_storage(carrier())->slots[0]);
    EXPECT_TRUE(validate_item_pool(1));
}

// A tile of (0, 0) is a real tile: the stack goes there.
TEST_F(ItemTransfer, TileZeroIsARealTarget) {
    const item_id id = put(ground_a(), GROUND_A);
    ASSERT_TRUE(move_item_between_owners(id, ground_a(), world_tile(0, 0)));
    world_tile tile;
    ASSERT_TRUE(get_item_pos(id, &tile));
    EXPECT_EQ(tile, world_tile(0, 0));
    // The same target again through the revision-raising call and across a change of holder: an
    // explicit (0, 0) must be told apart from an absent tile.
    ASSERT_TRUE(transfer_item_between_owners(id, carrier(), std::nullopt));
    ASSERT_TRUE(transfer_item_between_owners(id, ground_a(), world_tile(0, 0)));
    ASSERT_TRUE(get_item_pos(id, &tile));
    EXPECT_EQ(tile, world_tile(0, 0));
}

TEST_F(ItemTransfer, RefusedMovesChangeNothing) {
    const item_id id = put(ground_a(), GROUND_A);
    // Ground B holds two stacks, so taking the first one's slot out moves the other's into its place before
    // the refused add has to put it back.
    const item_id on_b = put(ground_b(), GROUND_B);
    const item_id beside = put(ground_b(), world_tile(41, 4));
    // Each row breaks one precondition. The two stockpile rows differ in the source: the first
    // stack is in pool 1 and the target tile in pool 2, while on_b already shares pool 2 with its
    // target tile, so both the cross-pool and the same-pool path have to refuse.
    const struct {
        const char* name;
        item_id id;
        ItemOwner owner;
        world_tile tile;
    } cases[] = {
        {"an unknown stack", 4242, ground_b(), GROUND_B},
        {"a missing holder", id, {OWNER_KIND::WORKSHOP, 999}, GROUND_A},
        {"an inactive group", id, {OWNER_KIND::CHUNK_GROUP, 6}, GROUND_A},
        {"a stockpile without a slot on the tile, in another pool", id, stockpile(), STOCKPILE_END},
        {"a stockpile without a slot on the tile, in the same pool", on_b, stockpile(), world_tile(34, 1)},
        {"an owner of no kind", id, {}, GROUND_A},
    };
    // These three arrays run in parallel: entry i gives a stack, its tile and its holder, as they
    // must still be after every refusal.
    const item_id stacks[] = {id, on_b, beside};
    const world_tile tiles[] = {GROUND_A, GROUND_B, world_tile(41, 4)};
    const ItemOwner owners[] = {ground_a(), ground_b(), ground_b()};
    for (const auto& c : cases) {
        // Both calls run on the same world in turn, so a refusal that left something behind would
        // also upset the rows after it.
        EXPECT_FALSE(move_item_between_owners(c.id, c.owner, c.tile)) << c.name;
        EXPECT_FALSE(transfer_item_between_owners(c.id, c.owner, c.tile)) << c.name;
        for (std::size_t i = 0; i < std::size(stacks); ++i) {
            EXPECT_EQ(owner_of(stacks[i]), owners[i]) << c.name << " " << stacks[i];
            EXPECT_EQ(get_item_slot(stacks[i])->pos, tiles[i]) << c.name << " " << stacks[i];
            // Revision 1 is the one the stacks were placed with, so a refused transfer must not
            // have raised it.
            EXPECT_EQ(get_item(stacks[i])->revision, 1u) << c.name << " " << stacks[i];
        }
        EXPECT_TRUE(validate_item_pool(1)) << c.name;
        EXPECT_TRUE(validate_item_pool(2)) << c.name;
    }
    // A slot taken out and put back must not end up missing or doubled, so the count is still the
    // two stacks placed above.
    EXPECT_EQ(group_b->world_item_slots.slots.size(), 2u);
    EXPECT_TRUE(entries(group_a).empty());
    EXPECT_TRUE(entries(group_b).empty());
    // The target here is a valid one; the missing publisher alone is the reason for the refusal.
    EXPECT_FALSE(transfer_item_between_owners_transactional(id, ground_b(), GROUND_B, nullptr));
    EXPECT_EQ(pile()->current, 0);
}

TEST_F(ItemTransfer, ATransferRaisesTheRevisionAndRecordsAMoveWhereTheStackNowIs) {
    const item_id id = put(ground_a(), GROUND_A);
    // Written through the raw pointer, so the revision stays 1 and the transfer alone accounts for
    // the 2 expected below.
    get_item_raw(id)->state = ITEM_STATE::RESERVED;
    ASSERT_TRUE(transfer_item_between_owners(id, ground_b(), GROUND_B));
    EXPECT_EQ(get_item(id)->revision, 2u);
    EXPECT_EQ(get_item(id)->state, ITEM_STATE::RESERVED) << "flags travel with the stack";
    // The entry carries the stack's new revision and lies only in B's journal, because the journal
    // is chosen by where the stack is after the move.
    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::ITEM, MOVE, id, 2, 0}}));
    EXPECT_TRUE(entries(group_a).empty());
    EXPECT_TRUE(entries(host()).empty());
}

TEST_F(ItemTransfer, ARefusedPublicationRestoresTheStackExactly) {
    // Out of a stockpile slot with its own index into the other group's ground.
    const item_id stored = put(stockpile(), STOCKPILE_IN_A);
    // Index 5 here, revision 40 and the other stack's index 3 are values a freshly made slot or
    // stack would not have, so a rollback that rebuilt them with defaults would be noticed.
    get_item_slot(stored)->index = 5;
    get_item_raw(stored)->revision = 40;
    // From the ground onto a stockpile tile promised to a haul.
    const item_id hauled = put(ground_b(), GROUND_B);
    get_item_slot(hauled)->index = 3;
    pile_slot(STOCKPILE_IN_B).state = ITEM_SLOT_STATE::RESERVED;
    // The state was set directly on the slot, so the count has to be brought up to date by hand:
    // one stored stack plus one reserved tile gives 2.
    stockpile_recount_current(pile());
    const ItemSlot reserved_before = pile_slot(STOCKPILE_IN_B);
    // Read after the recount, so that any later difference comes from the transfers.
    const u64 pile_revision = pile()->revision;

    const struct {
        const char* name;
        item_id id;
        ItemOwner target;
        world_tile tile;
    } cases[] = {
        {"out of a stockpile", stored, ground_b(), GROUND_B},
        {"into a stockpile", hauled, stockpile(), STOCKPILE_IN_B},
        {"to another tile of the same holder", hauled, ground_b(), world_tile(41, 9)},
    };
    // The last two rows use the same stack, so the third starts from the right place only if the
    // second was fully undone.
    for (const auto& c : cases) {
        const ItemSlot slot_before = slot_copy(c.id);
        const ItemStack stack_before = stack_copy(c.id);
        const ItemOwner owner_before = owner_of(c.id);
        EXPECT_FALSE(transfer_item_between_owners_transactional(c.id, c.target, c.tile, refuse)) << c.name;
        const ItemSlot slot_after = slot_copy(c.id);
        EXPECT_EQ(owner_of(c.id), owner_before) << c.name;
        EXPECT_EQ(slot_after.pos, slot_before.pos) << c.name;
        EXPECT_EQ(slot_after.index, slot_before.index) << c.name;
        EXPECT_EQ(slot_after.state, slot_before.state) << c.name;
        EXPECT_EQ(get_item(c.id)->revision, stack_before.revision) << c.name;
        EXPECT_EQ(pool_of(c.id), slot_before.pool_id) << c.name;
    }
    const ItemSlot reserved_after = pile_slot(STOCKPILE_IN_B);
    EXPECT_EQ(reserved_after.state, ITEM_SLOT_STATE::RESERVED);
    // The slot promised to the haul must get back both its reservation and its former stack id,
    // not just become empty.
    EXPECT_EQ(reserved_after.stack_id, reserved_before.stack_id);
    EXPECT_EQ(pile()->current, 2) << "the stack back in its slot and the reserved tile";
    EXPECT_EQ(pile()->revision, pile_revision);
    // Stockpiles and journals are published only once the callback has agreed, so three refusals
    // leave no entry in either group.
    for (ChunkGroup* group : {group_a, group_b}) EXPECT_TRUE(entries(group).empty());
    EXPECT_TRUE(validate_item_pool(1));
    EXPECT_TRUE(validate_item_pool(2));
}

TEST_F(ItemTransfer, StockpilesAreRepublishedOncePerStockpileTouched) {
    // A second stockpile whose start tile has x = 40. Chunks are 32 tiles wide, so it lies in
    // chunk 1, which is B's, and its changes belong in B's journal.
    Stockpile second{};
    second.id = 2;
    second.owner_id = OWNER;
    second.start = {40, 20};
    second.end = {42, 21};
    second.capacity = 2;
    second.revision = 1;
    init_stockpile_slots(&second);
    store_stockpile(second);
    const ItemOwner other{OWNER_KIND::STOCKPILE, 2};

    const item_id id = put(stockpile(), STOCKPILE_IN_A);
    // Source and target are the same stockpile here; publishing each end separately would take its
    // revision from 1 to 3 instead of 2.
    ASSERT_TRUE(transfer_item_between_owners(id, stockpile(), STOCKPILE_IN_B));
    EXPECT_EQ(pile()->revision, 2u) << "within one stockpile: once";
    EXPECT_EQ(pile_slot(STOCKPILE_IN_A).state, ITEM_SLOT_STATE::NONE);
    EXPECT_EQ(pile_slot(STOCKPILE_IN_B).stack_id, id);
    EXPECT_EQ(pile()->current, 1);
    // The stockpile's changes go where its start tile lies (A); the stack's where its pool is (B).
    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::STOCKPILE, UPDATE, STOCKPILE, 2, 0}}));
    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::ITEM, MOVE, id, 2, 0}}));

    // Now the two ends are different stockpiles and each is raised once: the first from 2 to 3,
    // the second from 1 to 2.
    ASSERT_TRUE(transfer_item_between_owners(id, other, world_tile(41, 20)));
    EXPECT_EQ(pile()->revision, 3u);
    EXPECT_EQ(get_stockpile(2)->revision, 2u);
    EXPECT_EQ(get_stockpile(2)->current, 1);
    EXPECT_EQ(pile()->current, 0);
    // The stack's earlier entry is updated in place from revision 2 to 3, not appended again,
    // since a journal keeps one entry per object. Only the second stockpile adds a new one.
    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::ITEM, MOVE, id, 3, 0},
                                                                   {Kind::STOCKPILE, UPDATE, 2, 2, 0}}));

    // A holder that is not a stockpile has nothing to republish and counts as success; a stockpile
    // that cannot be found is a failure.
    EXPECT_TRUE(publish_transferred_stockpile(ground_a()));
    EXPECT_FALSE(publish_transferred_stockpile({OWNER_KIND::STOCKPILE, 77}));
}

TEST_F(ItemTransfer, GroundStacksFollowTheirTilesIntoTheOtherGroupOnce) {
    // Stacks on A's ground whose tiles lie in B's chunk, between stacks that stay.
    const world_tile in_b[] = {{33, 1}, {34, 2}, {35, 3}};
    std::vector<item_id> crossing;
    const item_id stays_first = put(ground_a(), GROUND_A);
    // The stacks are given to A's ground although x = 33 to 35 falls in chunk 1, which is B's.
    // This builds the state the migration has to resolve.
    for (world_tile tile : in_b) crossing.push_back(put(ground_a(), tile));
    const item_id stays_last = put(ground_a(), world_tile(7, 7));

    migrate_items_out(group_b);
    EXPECT_TRUE(entries(group_b).empty()) << "nothing of B lies in another group";
    // A null group is accepted and does nothing.
    migrate_items_out(nullptr);
    // The main thread's border step before the groups step: A hands its crossers to B, B then keeps them.
    migrate_group_crossers();
    // Five stacks were on A's ground; the two at home stay and the three crossers leave. Removing
    // several during one walk must not skip a neighbour that fills a gap.
    EXPECT_EQ(group_a->world_item_slots.slots.size(), 2u);
    EXPECT_EQ(group_b->world_item_slots.slots.size(), 3u);
    EXPECT_EQ(owner_of(stays_first), ground_a());
    EXPECT_EQ(owner_of(stays_last), ground_a());
    for (std::size_t i = 0; i < crossing.size(); ++i) {
        EXPECT_EQ(owner_of(crossing[i]), ground_b()) << i;
        EXPECT_EQ(get_item_slot(crossing[i])->pos, in_b[i]) << i;
        EXPECT_EQ(get_item(crossing[i])->revision, 2u) << "handed over exactly once";
    }
    EXPECT_EQ(entries(group_b).size(), 3u);
    EXPECT_TRUE(validate_item_pool(1));
    EXPECT_TRUE(validate_item_pool(2));
}

// The walk over a ground is skipped while nothing it depends on changed since the last one; each of these
// changes after a walk that moved nothing must bring the next walk back.
TEST_F(ItemTransfer, AfterAWalkThatMovedNothingAChangeOfTheGroundOrOfAChunksGroupIsStillSeen) {
    // Static, so that the lambdas below can use it without a capture; a capturing lambda would not
    // convert to the plain function pointer in Case.
    static constexpr world_tile IN_B{33, 1};
    static constexpr world_tile IN_C{70, 2};  // chunk (2, 0), given to a group only after the first walk
    struct Case {
        const char* name;
        world_tile first_tile;
        void (*between)(item_id id);
        world_tile final_tile;
    };
    const Case cases[] = {
        {"a stack moved on A's ground into B's chunk", GROUND_A,
         [](item_id id) { ASSERT_TRUE(move_item_between_owners(id, ground_a(), IN_B)); }, IN_B},
        {"a stack taken up and put down on A's ground in B's chunk", GROUND_A,
         [](item_id id) {
             ASSERT_TRUE(move_item_between_owners(id, carrier(), CARRIER_TILE));
             ASSERT_TRUE(move_item_between_owners(id, ground_a(), IN_B));
         },
         IN_B},
        {"the chunk under a stack given to B", IN_C,
         [](item_id) { add_chunk_to_a_group_or_make_a_new_one(get_chunk(chunk_key(2, 0))); }, IN_C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework sets up the world once per test, so each row rebuilds it by hand. The
        // framework's own teardown then clears the last one.
        TearDown();
        SetUp();
        ready_chunk(chunk_key(2, 0));  // made before the first walk, grouped by the case or never
        const item_id stays = put(ground_a(), world_tile(7, 7));
        const item_id id = put(ground_a(), c.first_tile);
        migrate_group_crossers();
        ASSERT_EQ(owner_of(id), ground_a()) << "nothing crossed yet";
        // The first walk has seen the ground and moved nothing; this one runs with nothing changed
        // since, the situation in which the walk may be skipped.
        migrate_group_crossers();
        c.between(id);
        migrate_group_crossers();
        // In the last row the stack itself was never touched: only its chunk (70 / 32 = 2) gained
        // a group, and that alone must trigger a new walk.
        EXPECT_EQ(owner_of(id), ground_b());
        EXPECT_EQ(get_item_slot(id)->pos, c.final_tile);
        EXPECT_EQ(owner_of(stays), ground_a());
        // The box of A's ground is fitted to what is left on it.
        const Tile_Box box = ground_stack_index_extent(&group_a->ground_stacks);
        // Only the stack at (7, 7) is left, so both corners meet there; a box that only ever grew
        // would still cover the tile of the stack that left.
        EXPECT_EQ(box.low, world_tile(7, 7));
        EXPECT_EQ(box.high, world_tile(7, 7));
        EXPECT_TRUE(validate_item_pool(1));
        EXPECT_TRUE(validate_item_pool(2));
    }
}

TEST_F(ItemTransfer, ADropLandsAtTheCarriersFeetUnmergedWithItsId) {
    const item_id lying = put(ground_a(), CARRIER_TILE, 5);
    // The slot's own tile (0, 0) differs from the carrier's tile and from the fallback, so the
    // landing place shows which of the three was used.
    const item_id carried = put(carrier(), world_tile(0, 0), 3);
    get_item_raw(carried)->state = ITEM_STATE::RESERVED;
    EXPECT_FALSE(drop_entity_item_to_world(lying, GROUND_A)) << "not carried";
    ASSERT_TRUE(drop_entity_item_to_world(carried, GROUND_B));
    EXPECT_EQ(owner_of(carried), ground_a());
    EXPECT_EQ(get_item_slot(carried)->pos, CARRIER_TILE) << "the carrier's tile, not the fallback";
    EXPECT_EQ(get_item(carried)->count, 3);
    EXPECT_EQ(get_item(lying)->count, 5) << "no merge";
    EXPECT_EQ(get_item(carried)->state, ITEM_STATE::NONE);
    // Clearing the reservation and moving the stack share one revision step and one entry: 1
    // becomes 2, not 3.
    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::ITEM, MOVE, carried, 2, 0}}));
}

TEST_F(ItemTransfer, AFailedDropKeepsTheReleaseAndPublishesIt) {
    const item_id carried = put(carrier(), CARRIER_TILE, 3);
    get_item_raw(carried)->state = ITEM_STATE::RESERVED;
    const item_id unreserved = put(carrier(), CARRIER_TILE, 1);
    // The carrier drops out of the group index: its slots can no longer be reached, so the transfer fails,
    // and the drop falls back to the given tile.
    world_tilemap.entity_group_index.erase(CARRIER);
    EXPECT_FALSE(drop_entity_item_to_world(carried, GROUND_B));
    // The release is not undone when the move fails. The stack has changed without moving, so it
    // is published as an UPDATE in the group whose pool still holds it.
    EXPECT_EQ(get_item(carried)->state, ITEM_STATE::NONE);
    EXPECT_EQ(get_item(carried)->revision, 2u);
    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::ITEM, UPDATE, carried, 2, 0}}));
    EXPECT_FALSE(drop_entity_item_to_world(unreserved, GROUND_B));
    EXPECT_EQ(entries(group_a).size(), 1u) << "nothing to publish for a stack that was not reserved";
    EXPECT_FALSE(drop_entity_item_to_world(carried, world_tile(-900, -900))) << "no group at the fallback tile";
    // Puts back the index entry erased above, so the fixture's carrier is reachable again when the
    // test ends.
    register_entity_in_group(CARRIER, group_a);
}

// Publishers that break the world behind the transfer's back, so that what follows the publication cannot
// be done: each stops the process with its own line.
bool lose_the_carrier_and_refuse(ItemStack*) {
    // With the carrier gone from the index its slots cannot be reached, so the refusal asks for a
    // rollback to a holder that can no longer take the stack.
    world_tilemap.entity_group_index.erase(Item_Test_World::CARRIER);
    return false;
}
bool lose_the_stockpile(ItemStack*) {
    // Agrees to the transfer but removes the stockpiles, so the step that republishes them
    // afterwards finds none.
    reset_authoritative_stockpiles();
    return true;
}

TEST_F(ItemTransfer, WhatCannotFollowAPublicationEndsTheProcess) {
    // In this style each death test runs in a freshly started copy of the test program, which does
    // not depend on the threads of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs only in the child process, so the parent's world stays untouched and every
    // block gets stack id 1. The logger is installed inside it because the match is made on what
    // the child writes to its error output.
    EXPECT_DEATH(
        {
            install_project_logger();
            const item_id id = put(carrier(), CARRIER_TILE);
            transfer_item_between_owners_transactional(id, ground_b(), GROUND_B, lose_the_carrier_and_refuse);
        },
        "item transfer publication rollback failed stack=1");
    EXPECT_DEATH(
        {
            install_project_logger();
            const item_id id = put(stockpile(), STOCKPILE_IN_A);
            transfer_item_between_owners_transactional(id, ground_b(), GROUND_B, lose_the_stockpile);
        },
        "source stockpile transfer publication failed stockpile=1 stack=1");
    // The stockpile is the target this time. The previous block had it as the source, and each end
    // reports its failure with its own line.
    EXPECT_DEATH(
        {
            install_project_logger();
            const item_id id = put(ground_b(), GROUND_B);
            transfer_item_between_owners_transactional(id, stockpile(), STOCKPILE_IN_B, lose_the_stockpile);
        },
        "target stockpile transfer publication failed stockpile=1 stack=1");
}

}  // namespace
