// Tools read from the default objects, kinds by name, and the searches that reserve the stack they find.

#include "game/object/stack_index/ground_stack_index.h"
#include "game/item/item_move.h"
#include "game/item/item_names.h"
#include "game/item/item_transfer.h"
#include "game/item/item_search.h"
#include "game/item/item_tools.h"
#include "game/object/default_objects.h"
#include "game/object/empty.h"
#include "game/object/kinds.h"
#include "game/simulation/chunk_group_reset.h"
#include "tests/game/item_test_world.h"

#include <algorithm>
#include <map>
#include <utility>

namespace {

using enum CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

TEST(ItemTools, CapabilitiesComeFromTheDefaultObjects) {
    register_item_cdos();
    const struct {
        const char* name;
        const TypeInfo* kind;
        TOOL_ACTION action;
        // A row serves when its power is at least the one asked for: the axe passes at 0 and 1 and
        // fails at 2.
        s32 power;
        bool capable;
        f32 multiplier;
    } cases[] = {
        {"axe for woodcutting at power 1", type_of<Axe>(), TOOL_ACTION::WOODCUTTING, 1, true, 2.0f},
        {"axe at power 0", type_of<Axe>(), TOOL_ACTION::WOODCUTTING, 0, true, 2.0f},
        {"axe asked for power 2", type_of<Axe>(), TOOL_ACTION::WOODCUTTING, 2, false, 1.0f},
        {"axe for mining", type_of<Axe>(), TOOL_ACTION::MINING, 0, false, 1.0f},
        {"pickaxe for mining", type_of<Pickaxe>(), TOOL_ACTION::MINING, 1, true, 2.0f},
        {"log", type_of<Log>(), TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
        {"the action NONE", type_of<Axe>(), TOOL_ACTION::NONE, 0, false, 1.0f},
        {"no kind", type_of<Empty>(), TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
    };
    for (const auto& c : cases) {
        // An unsuitable kind gives a null capability, yet its multiplier falls back to 1.0, so
        // callers can multiply by it without a test.
        EXPECT_EQ(item_tool_capability(c.kind, c.action, c.power) != nullptr, c.capable) << c.name;
        EXPECT_EQ(tool_work_rate_multiplier(c.kind, c.action, c.power), c.multiplier) << c.name;
    }
    // Visits the kinds of Item_Kinds at compile time, so a tool kind added there fails here until
    // it is named in the condition.
    for_each_type(Item_Kinds{}, [&]<class K>() {
        const bool tool = std::is_same_v<K, Axe> || std::is_same_v<K, Pickaxe>;
        EXPECT_EQ(item_is_tool(type_of<K>()), tool) << type_of<K>()->name;
    });
    EXPECT_FALSE(item_is_tool(type_of<Empty>()));
}

TEST(ItemTools, OnlyCountedRowsCountAndASlowToolNeverSlowsWork) {
    Item item{};
    item.tool.capability_count = 2;
    // A row is action, multiplier, power. Row 1 is slow with power 4; row 2 would serve power 5
    // but lies past the count of 2.
    item.tool.capabilities[0] = {TOOL_ACTION::MINING, 3.0f, 0};
    item.tool.capabilities[1] = {TOOL_ACTION::WOODCUTTING, 0.5f, 4};
    item.tool.capabilities[2] = {TOOL_ACTION::WOODCUTTING, 9.0f, 9};
    // The result points into the item's own rows, so the comparison is by address.
    EXPECT_EQ(tool_capability(&item, TOOL_ACTION::WOODCUTTING, 3), &item.tool.capabilities[1]);
    EXPECT_EQ(tool_capability(&item, TOOL_ACTION::WOODCUTTING, 5), nullptr) << "row 2 is not counted";
    // A count larger than the table is cut to four rows: row 2, with power 9, now counts, and the
    // scan still stops after row 3.
    item.tool.capability_count = 200;
    EXPECT_EQ(tool_capability(&item, TOOL_ACTION::WOODCUTTING, 5), &item.tool.capabilities[2]) << "at most four rows";
    EXPECT_EQ(tool_capability(nullptr, TOOL_ACTION::MINING, 0), nullptr);

    // The default object of Axe with a multiplier below 1 written over it.
    register_item_cdos();
    Item* axe = const_cast<Item*>(item_cdo(type_of<Axe>()));
    // The default object is shared with other tests, which expect the axe's multiplier of 2.0, so
    // the definition is saved here and put back at the end.
    const ToolDefinition kept = axe->tool;
    // Row 0 is the axe's woodcutting row. The floor of 1.0 belongs to tool_work_rate_multiplier;
    // tool_capability returned the 0.5 row above unchanged.
    axe->tool.capabilities[0].work_rate_multiplier = 0.25f;
    EXPECT_EQ(tool_work_rate_multiplier(type_of<Axe>(), TOOL_ACTION::WOODCUTTING, 1), 1.0f);
    axe->tool = kept;
}

TEST(ItemNames, KindsByExactNameAndByCode) {
    const char* names[] = {"Berry", "Gold", "ItemBed", "ItemWheat", "Log", "Axe", "IronOreItem", "Pickaxe", "RawMeat",
                           "Bread", "Flour"};
    // Codes start at 1, so code 1 is names[0] and code 11 is names[10]. Name and code are checked
    // against each other, so reordering the kinds or renaming one fails here.
    for (u8 code = 1; code <= 11; ++code) {
        EXPECT_EQ(item_type_struct_name(code), names[code - 1]);
        EXPECT_EQ(item_type_from_name(names[code - 1]), kind_from_code_in<Item_Kinds>(code)) << names[code - 1];
    }
    // The whole name must match in exact case, so "log" and "Logs" both fail beside "Log". An
    // unknown name yields the kind Empty, not null.
    for (const char* other : {"log", "LOG", "Tree", "Fobble", "", "Item", "Empty", "Logs"})
        EXPECT_EQ(item_type_from_name(other), type_of<Empty>()) << other;
    // 0 and 12 lie just outside the codes 1 to 11 and give an empty name.
    EXPECT_EQ(item_type_struct_name(0), "");
    EXPECT_EQ(item_type_struct_name(12), "");
}

TEST(ItemKeys, Comparisons) {
    EXPECT_EQ(compare_floats(1.0f, 2.0f), -1);
    EXPECT_EQ(compare_floats(2.0f, 1.0f), 1);
    EXPECT_EQ(compare_floats(2.0f, 2.0f), 0);
    // The plain comparison looks at distance alone, so ids 9 and 1 at distance 1 are equal and the
    // scan order has to settle them. By_Distance_Then_Id gives 1 for the same pair, because id 1
    // goes first.
    EXPECT_EQ(compare_itemkeys({9, 1.0f}, {1, 1.0f}), 0);
    EXPECT_EQ(compare_itemkeys({9, 1.0f}, {1, 2.0f}), -1);
    EXPECT_EQ(compare_itemkeys({9, 1.0f}, {1, 1.0f}, By_Distance_Then_Id{}), 1);
    EXPECT_EQ(compare_itemkeys({1, 1.0f}, {9, 1.0f}, By_Distance_Then_Id{}), -1);
    EXPECT_EQ(compare_itemkeys({1, 3.0f}, {9, 1.0f}, By_Distance_Then_Id{}), 1);
    // The fields are id, multiplier, distance. The larger multiplier sorts first, the reverse of
    // distance, and ids take no part, so a full tie gives 0 and is left to the order of the scan.
    EXPECT_EQ(compare_toolkeys({1, 2.0f, 90.0f}, {2, 1.0f, 1.0f}), -1) << "the faster tool first, however far";
    EXPECT_EQ(compare_toolkeys({1, 2.0f, 1.0f}, {2, 2.0f, 5.0f}), -1) << "then the nearer";
    EXPECT_EQ(compare_toolkeys({1, 2.0f, 5.0f}, {2, 2.0f, 5.0f}), 0);
}

struct ItemSearch : Item_Test_World {};

TEST_F(ItemSearch, TheNearerLogIsReservedThenTheOtherThenNothing) {
    const world_tile from{10, 10};
    // The far log is 25 tiles off at x 35, in chunk B, the near one 3 tiles off. The far one is
    // placed first, so taking the lowest id would give the wrong answer.
    const item_id far = put(ground_b(), world_tile(from.x + 25, from.y), 1, type_of<Log>());
    const item_id near = put(ground_a(), world_tile(from.x + 3, from.y), 1, type_of<Log>());
    // The gold is nearer but of another kind, and the workshop's log lies at distance 0. With both
    // ground logs reserved, the last search must still not fall back on the workshop's or the
    // stockpile's log.
    put(ground_a(), world_tile(from.x + 1, from.y), 1, type_of<Gold>());
    put(workshop(), from, 1, type_of<Log>());
    put(stockpile(), STOCKPILE_IN_A, 1, type_of<Log>());

    item_id found = 77;
    ASSERT_TRUE(find_best_log(from, &found));
    EXPECT_EQ(found, near);
    EXPECT_EQ(get_item(near)->state, ITEM_STATE::RESERVED);
    // A placed stack has revision 1 and the reservation commits one change, hence the 2 here and
    // in the change record.
    EXPECT_EQ(get_item(near)->revision, 2u);
    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::ITEM, UPDATE, near, 2, 0}}));
    ASSERT_TRUE(find_best_log(from, &found));
    EXPECT_EQ(found, far);
    // The change is recorded with the group whose ground holds the stack, so the far log appears
    // in B's list.
    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::ITEM, UPDATE, far, 2, 0}}));
    EXPECT_FALSE(find_best_log(from, &found)) << "only ground stacks count";
    EXPECT_EQ(found, 0u);
}

TEST_F(ItemSearch, AMinimumCountDestroyedStacksAndEqualDistances) {
    const world_tile from{10, 10};
    // Four logs 2 tiles off fall short of the minimum of 10. The destroyed 40 at 1 tile would win
    // on both count and distance if their state were not tested.
    put(ground_a(), world_tile(12, 10), 4, type_of<Log>());
    const item_id destroyed = put(ground_a(), world_tile(11, 10), 40, type_of<Log>());
    // The state is written straight to the stack without a removal, so the stack keeps its slot
    // and the search itself has to test the flag.
    get_item_raw(destroyed)->state = ITEM_STATE::DESTROYED;
    const item_id twelve = put(ground_a(), world_tile(20, 10), 12, type_of<Log>(), OWNER + 5);
    item_id found = 0;
    ASSERT_TRUE(find_best_stack(type_of<Log>(), from, 10, &found));
    EXPECT_EQ(found, twelve) << "of any player, past a smaller and a destroyed one";

    // Equal distances keep the scan order: groups as activated, ground slots in order.
    const item_id first = put(ground_b(), world_tile(40, 10), 1, type_of<Berry>());
    const item_id second = put(ground_a(), world_tile(0, 10), 1, type_of<Berry>());
    const item_id third = put(ground_b(), world_tile(40, 10), 1, type_of<Berry>());
    std::vector<item_id> order;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(find_best_stack(type_of<Berry>(), {20, 10}, 1, &found));
        order.push_back(found);
    }
    EXPECT_EQ(order, (std::vector<item_id>{second, first, third}));
}

// The search passes over a ground whose extent (the box of its stacks' tiles) lies farther off than the best
// stack found so far, and walks the nearest extents first. Each case is a world where a wrong extent, or a
// ground passed over or walked first wrongly, gives another answer. Chunk A holds tiles x 0-31, chunk B
// 32-63; the search starts at (32, 10), on B's first column.
TEST_F(ItemSearch, GroundsFartherThanTheBestFoundAreNotWalkedAndTheAnswerStays) {
    const world_tile from{32, 10};
    // arrange is a plain function pointer, so its lambdas cannot capture the fixture and look up a
    // group by its number instead.
    const struct {
        const char* name;
        // Returns the stack the search must reserve.
        item_id (*arrange)();
    } cases[] = {
        {"a tie between grounds goes to the group activated first, though the other's extent is nearer",
         [] {
             // B's extent is at distance 0 and A's at 1, so B is walked first and offers its log
             // at distance 1. A's extent is no farther than that, so A must still be walked, and
             // its log wins the tie. Passing over grounds at equal distance would return B's log.
             put(ground_b(), world_tile(32, 10), 1, type_of<Berry>());  // widens B's extent onto the origin
             put(ground_b(), world_tile(33, 10), 1, type_of<Log>());
             return put(ground_a(), world_tile(31, 10), 1, type_of<Log>());
         }},
        {"a stack moved within its ground to a nearer tile widens the extent the search reads",
         [] {
             // A's log is 12 tiles off. B's moves from 28 tiles off to 2; an extent still at x 60
             // would lie beyond 12, and B would be passed over.
             put(ground_a(), world_tile(20, 10), 1, type_of<Log>());
             const item_id moved = put(ground_b(), world_tile(60, 10), 1, type_of<Log>());
             EXPECT_TRUE(move_item_between_owners(moved, ground_b(), world_tile(34, 10)));
             return moved;
         }},
        {"an extent fitted by the frame's walk over the grounds still holds every stack",
         [] {
             // kept is about 20.6 tiles off, 18 across and 10 down, against 32 for A's log, so it
             // wins as long as the fitted box still contains it.
             const item_id gone = put(ground_b(), world_tile(33, 10), 1, type_of<Log>());
             const item_id kept = put(ground_b(), world_tile(50, 20), 1, type_of<Log>());
             put(ground_a(), world_tile(0, 10), 1, type_of<Log>());
             EXPECT_TRUE(remove_item_from_owner(gone));
             // This walk fits the extent to the slots that remain, so the box must no longer reach
             // to (33, 10).
             migrate_items_out(find_active_chunk_group(2));
             const Tile_Box fitted = ground_stack_index_extent(&find_active_chunk_group(2)->ground_stacks);
             EXPECT_FALSE(fitted.empty);
             EXPECT_TRUE(fitted.low == world_tile(50, 20) && fitted.high == world_tile(50, 20)) << "fitted to the stack left";
             return kept;
         }},
        {"a ground emptied and filled again is walked again",
         [] {
             // An emptied ground has to start a new extent when a stack arrives. The log at x 62
             // is 30 tiles off and A's 32, so a ground still taken for empty would yield A's.
             const item_id gone = put(ground_b(), world_tile(33, 10), 1, type_of<Log>());
             EXPECT_TRUE(remove_item_from_owner(gone));
             put(ground_a(), world_tile(0, 10), 1, type_of<Log>());
             return put(ground_b(), world_tile(62, 10), 1, type_of<Log>());
         }},
    };
    for (const auto& c : cases) {
        const item_id expected = c.arrange();
        item_id found = 0;
        ASSERT_TRUE(find_best_log(from, &found)) << c.name;
        EXPECT_EQ(found, expected) << c.name;
        // The cases share one world, and a stack left over could win the next one. Clearing the
        // slots must empty the extent with them.
        clear_item_slot_storage(&group_a->world_item_slots);
        clear_item_slot_storage(&group_b->world_item_slots);
        EXPECT_TRUE(ground_stack_index_extent(&group_a->ground_stacks).empty) << c.name;
        EXPECT_TRUE(ground_stack_index_extent(&group_b->ground_stacks).empty) << c.name;
    }
}

// The by-kind indexes of each group against what they index, after every way a stack enters or leaves a
// ground or a stockpile or moves there: the ground's against its slots, the stockpile-held stacks' against
// the pool's stacks placed in a stockpile. A stack missing from an index is never found, a stale one is
// found where it is not.
TEST_F(ItemSearch, EachGroupsIndexesByKindFollowTheirSlots) {
    using Listing = std::map<const TypeInfo*, std::vector<item_id>>;
    // The reference side: ids by kind as the slots have them. They are sorted because an index may
    // keep them in another order.
    const auto from_slots = [](ChunkGroup* group) {
        Listing listing;
        for (const ItemSlot& slot : group->world_item_slots.slots)
            listing[get_item_raw(slot.stack_id)->item_type].push_back(slot.stack_id);
        for (auto& [kind, ids] : listing) std::sort(ids.begin(), ids.end());
        return listing;
    };
    // Each entry's slot must hold the entry's stack, or the search reads another stack in its place.
    const auto from_index = [](ChunkGroup* group) {
        Listing listing;
        for (const auto& [kind, refs] : group->ground_stacks.by_kind) {
            for (const GroundStackRef& ref : refs) {
                listing[kind].push_back(ref.id);
                // The lookup with at throws on an index past the end, so a stale slot_index is
                // reported instead of reading stray memory.
                EXPECT_EQ(group->world_item_slots.slots.at(static_cast<std::size_t>(ref.slot_index)).stack_id, ref.id);
            }
            // A kind whose list has run empty must add no key, as from_slots has none for it;
            // operator[] without the contains test would create one.
            if (listing.contains(kind)) std::sort(listing[kind].begin(), listing[kind].end());
        }
        EXPECT_EQ(ground_stack_index_size(&group->ground_stacks), group->world_item_slots.slots.size());
        // The extent holds every slot's tile; a search would pass over a stack outside it.
        const Tile_Box extent = ground_stack_index_extent(&group->ground_stacks);
        EXPECT_EQ(extent.empty, group->world_item_slots.slots.empty());
        for (const ItemSlot& slot : group->world_item_slots.slots)
            EXPECT_TRUE(extent.low.x <= slot.pos.x && slot.pos.x <= extent.high.x && extent.low.y <= slot.pos.y &&
                        slot.pos.y <= extent.high.y)
                << slot.stack_id << " at " << slot.pos.x << "," << slot.pos.y;
        return listing;
    };
    // placements runs parallel to stacks, so i names both a stack and its place. The pool is
    // walked because the index belongs to the group whose pool holds the stack, and one stockpile
    // can hold stacks of two pools.
    const auto stockpiled_in_pool = [](ChunkGroup* group) {
        Listing listing;
        for (std::size_t i = 0; i < group->item_pool.stacks.size(); ++i)
            if (group->item_pool.placements[i].owner.kind == OWNER_KIND::STOCKPILE)
                listing[group->item_pool.stacks[i].item_type].push_back(group->item_pool.stacks[i].id);
        for (auto& [kind, ids] : listing) std::sort(ids.begin(), ids.end());
        return listing;
    };
    const auto from_stockpile_index = [](ChunkGroup* group) {
        Listing listing;
        // The entries are kept by group, but their slot_index refers to the stockpile's slots, so
        // both groups' entries are looked up in the same pile.
        for (const auto& [kind, refs] : group->stockpile_stacks.by_kind) {
            for (const GroundStackRef& ref : refs) {
                listing[kind].push_back(ref.id);
                EXPECT_EQ(pile()->item_slots.slots.at(static_cast<std::size_t>(ref.slot_index)).stack_id, ref.id);
            }
            if (listing.contains(kind)) std::sort(listing[kind].begin(), listing[kind].end());
        }
        return listing;
    };

    // The steps receive these four stacks as a, b, c and d, in the order log_a, gold_a, log_b,
    // carried.
    const item_id log_a = put(ground_a(), GROUND_A, 2, type_of<Log>());
    const item_id gold_a = put(ground_a(), GROUND_A, 3, type_of<Gold>());
    const item_id log_b = put(ground_b(), GROUND_B, 1, type_of<Log>());
    const item_id carried = put(carrier(), CARRIER_TILE, 1, type_of<Berry>());
    // The steps build on one another. Stack c, for one, goes from B's ground into the stockpile,
    // across to its tile in A, into pool 2 and then out onto A's ground.
    const struct {
        const char* step;
        bool (*change)(item_id a, item_id b, item_id c, item_id d);
    } steps[] = {
        {"a spawn merged into a ground stack", [](item_id, item_id, item_id, item_id) {
             // GROUND_A already holds a log stack, so UPDATE shows that the spawn joined it and
             // the index had to gain no entry.
             return spawn_log(GROUND_A, 4, OWNER).operation == ItemSpawnOperation::UPDATE;
         }},
        {"a new spawn", [](item_id, item_id, item_id, item_id) { return spawn_berry({6, 6}, 1, OWNER).ok; }},
        {"a move to another tile of the same ground", [](item_id a, item_id, item_id, item_id) {
             // Ground and kind stay the same, so the listing must not change, while the extent has
             // to take in (9, 9).
             return move_item_between_owners(a, ground_a(), world_tile{9, 9});
         }},
        {"a carried stack put down on the ground", [](item_id, item_id, item_id, item_id d) {
             return transfer_item_between_owners(d, ground_a(), CARRIER_TILE);
         }},
        {"a ground stack picked up", [](item_id, item_id b, item_id, item_id) {
             return transfer_item_between_owners(b, carrier(), std::nullopt);
         }},
        {"a ground stack handed to the other group's ground", [](item_id a, item_id, item_id, item_id) {
             // The entry leaves A's index and enters B's. If the last slot fills the gap left
             // behind, that stack's entry needs its new slot_index as well.
             return transfer_item_between_owners(a, ground_b(), GROUND_B);
         }},
        {"a ground stack put into a stockpile", [](item_id, item_id, item_id c, item_id) {
             return transfer_item_between_owners(c, stockpile(), STOCKPILE_IN_B);
         }},
        {"a stockpiled stack moved to a tile of the stockpile in the other group", [](item_id, item_id, item_id c,
                                                                                      item_id) {
             return transfer_item_between_owners(c, stockpile(), STOCKPILE_IN_A);
         }},
        {"a stockpiled stack migrated to the other pool", [](item_id, item_id, item_id c, item_id) {
             // The stack stays in the stockpile and changes pool alone, so its entry has to pass
             // from one group's stockpile index to the other's.
             return migrate_item_stack_to_pool(c, 2);
         }},
        {"a stack back out of the stockpile onto the ground", [](item_id, item_id, item_id c, item_id) {
             return transfer_item_between_owners(c, ground_a(), GROUND_A);
         }},
        {"a ground stack removed", [](item_id a, item_id, item_id, item_id) { return remove_item_from_owner(a); }},
        {"a stack left on the other group's tile migrated", [](item_id, item_id, item_id, item_id) {
             // The flour sits in A's slots on a tile of B, the mismatch this migration resolves.
             // The step returns true because the comparisons after it do the judging.
             put(ground_a(), GROUND_B, 1, type_of<Flour>());
             migrate_items_out(find_active_chunk_group(1));
             return true;
         }},
        {"a ground cleared", [](item_id, item_id, item_id, item_id) {
             // The slots go in one call, not stack by stack, so that same call has to empty the
             // index.
             clear_item_slot_storage(&find_active_chunk_group(2)->world_item_slots);
             return true;
         }},
        {"a stack added straight into a stockpile", [](item_id, item_id, item_id, item_id) {
             // One bread on each side of the group border lets the next two steps test a single
             // removal and then the clearing of what is left.
             return put(stockpile(), STOCKPILE_IN_B, 2, type_of<Bread>()) != 0 &&
                    put(stockpile(), STOCKPILE_IN_A, 2, type_of<Bread>()) != 0;
         }},
        {"a stockpiled stack removed", [](item_id, item_id, item_id, item_id) {
             return remove_item_from_owner(pile_slot(STOCKPILE_IN_A).stack_id);
         }},
        {"a stockpile emptied", [](item_id, item_id, item_id, item_id) {
             clear_item_slot_storage(&pile()->item_slots);
             return true;
         }},
    };
    // Two empty listings compare equal, so these flags make sure the stockpile comparison had
    // stacks to compare in each group.
    bool stockpiled_a = false;
    bool stockpiled_b = false;
    for (const auto& step : steps) {
        // Asserted because later steps start from the state this one leaves; the comparisons use
        // EXPECT, so one mismatch does not hide the others.
        ASSERT_TRUE(step.change(log_a, gold_a, log_b, carried)) << step.step;
        EXPECT_EQ(from_index(group_a), from_slots(group_a)) << step.step;
        EXPECT_EQ(from_index(group_b), from_slots(group_b)) << step.step;
        EXPECT_EQ(from_stockpile_index(group_a), stockpiled_in_pool(group_a)) << step.step;
        EXPECT_EQ(from_stockpile_index(group_b), stockpiled_in_pool(group_b)) << step.step;
        stockpiled_a = stockpiled_a || !stockpiled_in_pool(group_a).empty();
        stockpiled_b = stockpiled_b || !stockpiled_in_pool(group_b).empty();
    }
    EXPECT_TRUE(stockpiled_a && stockpiled_b) << "the steps put stacks into a stockpile in both pools";
    EXPECT_TRUE(group_a->stockpile_stacks.entries.empty());
    EXPECT_TRUE(group_b->stockpile_stacks.entries.empty());
    // B's ground was cleared and has received nothing since. A kind without stacks gives null, not
    // an empty list.
    EXPECT_EQ(ground_stacks_of_kind(&group_b->ground_stacks, type_of<Log>()), nullptr);

    // Emptied, the stockpile has no grid left; a new grid takes a stack that the reset must then drop.
    init_stockpile_slots(pile());
    put(stockpile(), STOCKPILE_IN_A, 1, type_of<Bread>());
    EXPECT_EQ(ground_stack_index_size(&group_a->stockpile_stacks), 1u);
    // A's ground still holds stacks from the steps, such as the log brought back to GROUND_A, so
    // both zeros below come from the reset.
    reset_tilemap_chunk_group_storage();
    EXPECT_EQ(ground_stack_index_size(&group_a->ground_stacks), 0u);
    EXPECT_EQ(ground_stack_index_size(&group_a->stockpile_stacks), 0u);
}

}  // namespace
