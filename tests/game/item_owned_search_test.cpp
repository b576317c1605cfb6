// The searches among a player's own stacks: the best tool for a job and the nearest stack of a kind, with
// their reachability tests, their orders and their reservation; and both against a literal transcription
// that filters every candidate first.

#include "game/item/item_search.h"
#include "game/item/item_tools.h"
#include "game/navigation/chunk_route.h"
#include "game/navigation/path_assembly.h"
#include "game/navigation/unreachable_walk_targets.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/default_objects.h"
#include "tests/game/item_test_world.h"

#include <algorithm>
#include <random>

namespace {

// The tests rewrite the tool rows of Pickaxe's default object, which is shared by whatever asks
// item_cdo for that kind, so the fixture copies the definition in SetUp and writes it back in
// TearDown.
struct OwnedSearch : Item_Test_World {
    ToolDefinition kept_pickaxe{};
    void SetUp() override {
        Item_Test_World::SetUp();
        // The default objects have to be registered before item_cdo is asked for Pickaxe, since
        // its result is dereferenced for the copy.
        register_item_cdos();
        kept_pickaxe = item_cdo(type_of<Pickaxe>())->tool;
    }
    void TearDown() override {
        const_cast<Item*>(item_cdo(type_of<Pickaxe>()))->tool = kept_pickaxe;
        Item_Test_World::TearDown();
    }
    // A pickaxe that also cuts wood, faster than an axe.
    static void pickaxe_cuts_wood_at(f32 multiplier) {
        // Capabilities are looked up by kind, so the change reaches pickaxes already placed as
        // well as later ones, until TearDown.
        Item* pickaxe = const_cast<Item*>(item_cdo(type_of<Pickaxe>()));
        // Row 0 stays as registered, so mining still works. Rows at or past the count are ignored,
        // so row 1 takes effect through the count of 2.
        pickaxe->tool.capability_count = 2;
        pickaxe->tool.capabilities[1] = {TOOL_ACTION::WOODCUTTING, multiplier, 1};
    }
    static bool reserved(item_id id) { return item_state_has(get_item_raw(id)->state, ITEM_STATE::RESERVED); }
};

// Each reservation takes the winner out of the next search, so repeated calls peel off the
// candidates in order: the pickaxe at 3.0, then the axes at 2.0. Those tie on multiplier, and
// near_axe is 1 tile from the work tile (5, 4) against 55 for far_axe.
TEST_F(OwnedSearch, ToolsByMultiplierThenDistanceAmongTheReachable) {
    pickaxe_cuts_wood_at(3.0f);
    // An island chunk: READY and in a group of its own, but no loaded chunk links it to the others.
    Chunk* island = ready_chunk(chunk_key(0, 3));
    add_chunk_to_a_group_or_make_a_new_one(island);
    const item_id near_axe = put(ground_a(), {6, 4}, 1, type_of<Axe>());
    const item_id far_axe = put(ground_b(), {60, 4}, 1, type_of<Axe>());
    const item_id far_pickaxe = put(ground_b(), {62, 30}, 1, type_of<Pickaxe>());
    // A chunk is 32 tiles on a side, so (3, 100) lies in chunk (0, 3), which covers y 96 to 127.
    const item_id island_pickaxe = put({OWNER_KIND::CHUNK_GROUP, island->group->id}, {3, 100}, 1, type_of<Pickaxe>());
    const item_id others_axe = put(ground_a(), {4, 4}, 1, type_of<Axe>(), OWNER + 1);
    const item_id carried_pickaxe = put(carrier(), CARRIER_TILE, 1, type_of<Pickaxe>());
    // Checks the setup. With a route, the island's pickaxe, 96 tiles from the work tile against
    // about 63 for far_pickaxe, would still lose the first search but win the second, where
    // near_axe is expected.
    ASSERT_FALSE(generated_chunk_route_exists(chunk_key(0, 0), chunk_key(0, 3)));

    item_id got = 0;
    // Read before the search, because reserving a stack commits an update that raises its revision
    // by one.
    const u64 revision = get_item(far_pickaxe)->revision;
    ASSERT_TRUE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, OWNER, GROUND_A, {5, 4}, 1, 0.0, &got));
    EXPECT_EQ(got, far_pickaxe) << "the faster tool, farther away; the island's and the carried one are no candidates";
    EXPECT_TRUE(reserved(far_pickaxe));
    EXPECT_EQ(get_item(far_pickaxe)->revision, revision + 1);
    ASSERT_FALSE(entries(group_b).empty());
    EXPECT_EQ(entries(group_b).back().id, far_pickaxe);
    EXPECT_EQ(entries(group_b).back().operation, CommittedWorldOperation::UPDATE);

    ASSERT_TRUE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, OWNER, GROUND_A, {5, 4}, 1, 0.0, &got));
    EXPECT_EQ(got, near_axe) << "equal multipliers: the nearer to the work tile";
    ASSERT_TRUE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, OWNER, GROUND_A, {5, 4}, 0, 0.0, &got));
    EXPECT_EQ(got, far_axe) << "power 0 takes any axe";
    // The tools left are reserved, carried, another player's or out of reach. A failed search must
    // write 0 over the id from the call before.
    EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, OWNER, GROUND_A, {5, 4}, 0, 0.0, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(reserved(island_pickaxe));
    EXPECT_FALSE(reserved(others_axe));
    EXPECT_FALSE(reserved(carried_pickaxe));

    // From the island, only the island's tool is reachable.
    ASSERT_TRUE(find_best_owned_tool(TOOL_ACTION::MINING, OWNER, {3, 101}, {4, 101}, 1, 0.0, &got));
    EXPECT_EQ(got, island_pickaxe);
}

// One free axe within reach is present throughout, so each refusal comes from the power, the
// action or the tiles asked for.
TEST_F(OwnedSearch, ToolPowerAndWorkSitesBeyondTheWorld) {
    const item_id axe = put(ground_a(), {6, 4}, 1, type_of<Axe>());
    item_id got = 0;
    // The axe's woodcutting row has power 1: a search asking for 1 accepts it, one asking for 2
    // does not.
    EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, OWNER, GROUND_A, {5, 4}, 2, 0.0, &got)) << "too weak";
    EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::MINING, OWNER, GROUND_A, {5, 4}, 0, 0.0, &got)) << "no such action";
    // Past 2^53 a double can no longer tell neighbouring integers apart. The value fits s64 with
    // either sign, so the route test has to cope with such tiles and find no chunk there.
    const s64 far = s64(1) << 53;
    const struct {
        const char* what;
        world_tile worker;
        world_tile work;
    } cases[] = {
        {"an unloaded work site", GROUND_A, {-40, 4}},
        {"an unloaded worker tile", {-40, 4}, GROUND_A},
        {"far keys", {far, -far}, {-far, far}},
    };
    // Worker and work site are tried in turn because a tool needs a route at both ends: from the
    // worker to the tool and from the tool to the work.
    for (const auto& c : cases) {
        EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, OWNER, c.worker, c.work, 0, 0.0, &got)) << c.what;
        EXPECT_EQ(got, 0u) << c.what;
    }
    // Tile (-5, 4) lies in this chunk, which covers x -32 to -1. The chunk exists and is grass all
    // over, so its generation state is what rules it out.
    Chunk* generating = init_chunk(chunk_key(-1, 0));
    generating->tiles.fill(TILE_TYPE::GRASS);
    generating->generation_state = ChunkGenerationState::GENERATING_TILES;
    EXPECT_FALSE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, OWNER, GROUND_A, {-5, 4}, 0, 0.0, &got)) << "generating";
    // A refused search must leave the stack free; a reservation left behind would hide the axe
    // from later searches.
    EXPECT_FALSE(reserved(axe));
}

// A tool whose tile a walk from the worker's place failed to reach a moment ago is passed over for the next
// best, until the failure's time has passed: the owner's workers would otherwise claim it in turn, each
// failing its walk to it.
TEST_F(OwnedSearch, AToolAWalkJustFailedToReachIsPassedOverUntilTheRetryTime) {
    const world_tile near_tile{6, 4};
    const world_tile far_tile{20, 4};
    const item_id near_axe = put(ground_a(), near_tile, 1, type_of<Axe>());
    const item_id far_axe = put(ground_a(), far_tile, 1, type_of<Axe>());
    constexpr f64 FAILED_AT = 50.0;
    // The failure is stored with its target, its starting tile and its time. GROUND_A is also the
    // worker tile that the searches below pass in.
    remember_unreachable_walk_target(near_tile, GROUND_A, FAILED_AT);
    // The end of the retry time is exclusive: half a second before it the near tile is still
    // passed over, at exactly that time it is tried again.
    const struct {
        const char* when;
        f64 now;
        item_id expected;
    } cases[] = {
        {"at once", FAILED_AT, far_axe},
        {"within the retry time", FAILED_AT + UNREACHABLE_WALK_TARGET_SECONDS - 0.5, far_axe},
        {"once it has passed", FAILED_AT + UNREACHABLE_WALK_TARGET_SECONDS, near_axe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        item_id got = 0;
        ASSERT_TRUE(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, OWNER, GROUND_A, {5, 4}, 0, c.now, &got));
        EXPECT_EQ(got, c.expected);
        // The hold covers the state write and ends with the loop body. Were far_axe left reserved,
        // the second case would find nothing, as near_axe is still passed over there.
        World_Shared_Hold hold;
        item_state_clear(&get_item(got)->state, ITEM_STATE::RESERVED);  // free again for the next case
    }
    // Failures are remembered by tile, not by stack, so one left behind could make a later search
    // pass over another tool placed on (6, 4).
    forget_unreachable_walk_targets();
}

TEST_F(OwnedSearch, ItemsOnTheGroundAndInStockpilesNearestThenSmallerId) {
    const item_id carried = put(carrier(), CARRIER_TILE, 1, type_of<Bread>());
    const item_id in_workshop = put(workshop(), WORKSHOP_TILE, 1, type_of<Bread>());
    const item_id stockpiled = put(stockpile(), STOCKPILE_IN_A, 1, type_of<Bread>());
    item_id got = 0;
    ASSERT_TRUE(find_best_owned_item(type_of<Bread>(), OWNER, GROUND_A, 1, &got));
    EXPECT_EQ(got, stockpiled) << "the stockpile's bread, though the carried and the workshop's are nearer";
    EXPECT_TRUE(reserved(stockpiled));
    EXPECT_FALSE(reserved(carried));
    EXPECT_FALSE(reserved(in_workshop));
    EXPECT_FALSE(find_best_owned_item(type_of<Bread>(), OWNER, GROUND_A, 1, &got));

    // Two stacks at the same distance on either side of the worker: the smaller id.
    const item_id right = put(ground_a(), {GROUND_A.x + 2, GROUND_A.y}, 5, type_of<Bread>());
    const item_id left = put(ground_a(), {GROUND_A.x - 2, GROUND_A.y}, 5, type_of<Bread>());
    // Guards the tie below: the smaller id wins it, so the expected order holds only if right was
    // given the lower one.
    ASSERT_LT(right, left);
    const item_id small = put(ground_a(), {GROUND_A.x, GROUND_A.y + 1}, 2, type_of<Bread>());
    const item_id others = put(ground_a(), {GROUND_A.x, GROUND_A.y - 1}, 9, type_of<Bread>(), OWNER + 1);
    // A minimum of 3 rules out the 2 breads one tile off, and ownership rules out the 9 beside
    // them. That leaves the two stacks at distance 2, and reserving right leaves left for the next
    // call.
    ASSERT_TRUE(find_best_owned_item(type_of<Bread>(), OWNER, GROUND_A, 3, &got));
    EXPECT_EQ(got, right) << "the nearer small stack is below the count, the other player's is not ours";
    ASSERT_TRUE(find_best_owned_item(type_of<Bread>(), OWNER, GROUND_A, 3, &got));
    EXPECT_EQ(got, left);
    EXPECT_FALSE(reserved(small));
    EXPECT_FALSE(reserved(others));
}

TEST_F(OwnedSearch, AStackWalledOffIsSkippedAndTheNextOneTaken) {
    const item_id walled = put(ground_a(), {10, 10}, 1, type_of<Bread>());
    const item_id open = put(ground_b(), {40, 10}, 1, type_of<Bread>());
    // Water around (10, 10), corners included: neither the tile nor a neighbour can be reached.
    Chunk* a = get_chunk(chunk_key(0, 0));
    // The condition picks the 16 border tiles of the 5 by 5 square: (8, 8) gives 2 and turns to
    // water, (9, 9) gives 1 and stays dry. World and local coordinates agree here because chunk
    // (0, 0) starts at tile (0, 0).
    for (s64 y = 8; y <= 12; ++y)
        for (s64 x = 8; x <= 12; ++x)
            if (std::max(std::llabs(x - 10), std::llabs(y - 10)) == 2)
                a->tiles[static_cast<std::size_t>(local_tile_index({x, y}))] = TILE_TYPE::WATER;
    item_id got = 0;
    ASSERT_TRUE(find_best_owned_item(type_of<Bread>(), OWNER, GROUND_A, 1, &got));
    EXPECT_EQ(got, open);
    EXPECT_FALSE(reserved(walled));
}

// The rows run in order on the same stacks: the fifth reserves the bread, and that is what makes
// the sixth fail, so their order matters.
TEST_F(OwnedSearch, TheReservationChecksTheStackAgain) {
    const item_id bread = put(stockpile(), STOCKPILE_IN_B, 4, type_of<Bread>());
    const item_id axe = put(ground_a(), {6, 4}, 1, type_of<Axe>());
    const item_id carried_axe = put(carrier(), CARRIER_TILE, 1, type_of<Axe>());
    const struct {
        const char* what;
        item_id id;
        // The smallest stack accepted, bound included: the 4 breads pass a count of 4 and fail a
        // count of 5. A count of 0 sets no minimum.
        s64 count;
        // True admits a stack in a stockpile besides one on the ground; a creature's stack is
        // refused even then.
        bool stockpile_too;
        bool reserves;
    } cases[] = {
        {"a stack held by a creature", carried_axe, 0, true, false},
        {"a stockpile's stack where only the ground counts", bread, 1, false, false},
        {"too few items", bread, 5, true, false},
        {"no such stack", 999, 0, true, false},
        {"a stockpile's stack", bread, 4, true, true},
        {"reserved in between", bread, 1, true, false},
        {"a tool on the ground", axe, 0, false, true},
    };
    for (const auto& c : cases) {
        // Starts non-zero so that a refusal which left the output alone would show; a refusal has
        // to write 0.
        item_id got = 77;
        EXPECT_EQ(reserve_owned_stack_if_still_free(c.id, OWNER, c.count, c.stockpile_too, "owned item reservation", &got),
                  c.reserves)
            << c.what;
        EXPECT_EQ(got, c.reserves ? c.id : 0u) << c.what;
    }
    // The other player's attempt comes first on a free axe, so the owner's success after it shows
    // that the refusal reserved nothing.
    const item_id another_axe = put(ground_a(), {7, 4}, 1, type_of<Axe>());
    item_id got = 0;
    EXPECT_FALSE(reserve_owned_stack_if_still_free(another_axe, OWNER + 1, 0, false, "tool reservation", &got)) << "not ours";
    EXPECT_TRUE(reserve_owned_stack_if_still_free(another_axe, OWNER, 0, false, "tool reservation", &got));
}

// Tools equal in multiplier and distance come in the order of a walk over the ground, whatever order the
// ground's index by kind keeps them in: a removed log moves the last axe into its slot.
TEST_F(OwnedSearch, EqualToolsComeInTheOrderOfTheGroundsSlots) {
    const world_tile at{6, 4};
    const item_id first = put(ground_a(), at, 1, type_of<Axe>());
    const item_id log = put(ground_a(), at, 1, type_of<Log>());
    const item_id second = put(ground_a(), at, 1, type_of<Axe>());
    const item_id third = put(ground_a(), at, 1, type_of<Axe>());
    ASSERT_TRUE(remove_item_from_owner(log));
    // Each success reserves its axe, so the loop works through the free ones and ends when none is
    // left.
    std::vector<item_id> order;
    item_id got = 0;
    while (find_best_owned_tool(TOOL_ACTION::WOODCUTTING, OWNER, GROUND_A, {5, 4}, 1, 0.0, &got)) order.push_back(got);
    EXPECT_EQ(order, (std::vector<item_id>{first, third, second}));
}

// ---- The literal transcription: every candidate filtered first, then sorted, then the first tried ----

struct Literal_Answer {
    bool found = false;
    item_id id = 0;
};

// Walks the groups as activated and each ground's slots in order, so the keys start in the order
// that has to survive a tie. It reserves nothing and takes no account of failed walks.
Literal_Answer literal_owned_tool(TOOL_ACTION action, player_id owner, world_tile worker, world_tile work, s32 power) {
    std::vector<ToolKey> keys;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            if (!stack || stack->owner_id != owner || item_state_has(stack->state, ITEM_STATE::DESTROYED) ||
                item_state_has(stack->state, ITEM_STATE::RESERVED))
                continue;
            const ToolCapability* capability = item_tool_capability(stack->item_type, action, power);
            if (!capability) continue;
            // Routes are needed from worker to tool and from tool to work, while the ranking
            // distance is measured to the work tile alone.
            const chunk_key slot_chunk = world_tile_to_chunk_key(slot.pos);
            if (generated_chunk_route_exists(world_tile_to_chunk_key(worker), slot_chunk) &&
                generated_chunk_route_exists(slot_chunk, world_tile_to_chunk_key(work)))
                keys.push_back({stack->id, capability->work_rate_multiplier, distance(tile_to_world(slot.pos), tile_to_world(work))});
        }
    }
    // compare_toolkeys gives 0 for equal multiplier and distance whatever the ids, so an unstable
    // sort could shuffle such tools out of scan order.
    std::stable_sort(keys.begin(), keys.end(), [](const ToolKey& a, const ToolKey& b) { return compare_toolkeys(a, b) < 0; });
    if (keys.empty() || !get_item(keys[0].id)) return {};
    return {true, keys[0].id};
}

// Scans the pools, not the ground slots, because stockpiled stacks count as well. Stacks with
// other holders turn up there too and are dropped by their slot's owner kind.
Literal_Answer literal_owned_item(const TypeInfo* kind, player_id owner, world_tile worker, s64 count) {
    std::vector<ItemKey> keys;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for (const ItemStack& stack : group->item_pool.stacks) {
            if (stack.item_type != kind || stack.owner_id != owner || stack.count < count ||
                item_state_has(stack.state, ITEM_STATE::DESTROYED) || item_state_has(stack.state, ITEM_STATE::RESERVED))
                continue;
            const ItemSlot* slot = get_item_slot(stack.id);
            if (!slot || (slot->owner.kind != OWNER_KIND::CHUNK_GROUP && slot->owner.kind != OWNER_KIND::STOCKPILE)) continue;
            // The path is sought in the group that owns the slot's tile; a tile without a group
            // rules the stack out.
            const ChunkGroup* tile_group = get_chunk_group(slot->pos);
            if (!tile_group || !find_interaction_path(worker, slot->pos, tile_group->id, true).found) continue;
            keys.push_back({stack.id, distance(tile_to_world(slot->pos), tile_to_world(worker))});
        }
    }
    // Ids are unique and settle equal distances, so no two keys compare equal and the sort need
    // not be stable.
    std::sort(keys.begin(), keys.end(),
              [](const ItemKey& a, const ItemKey& b) { return compare_itemkeys(a, b, By_Distance_Then_Id{}) < 0; });
    if (keys.empty() || !get_item(keys[0].id)) return {};
    return {true, keys[0].id};
}

TEST_F(OwnedSearch, RandomWorldsGiveTheLiteralAnswers) {
    // At 2.0 the pickaxe matches the axe's woodcutting rate, so the two kinds tie and distance,
    // then slot order, must separate them.
    pickaxe_cuts_wood_at(2.0f);
    std::mt19937_64 random(5);
    // Walls and water on both chunks, so that some stacks cannot be reached.
    for (chunk_key key : {chunk_key(0, 0), chunk_key(1, 0)}) {
        Chunk* chunk = get_chunk(key);
        // Draws may repeat, so at most 260 of the chunk's 1024 tiles, about a quarter, turn to
        // water.
        for (s64 i = 0; i < 260; ++i) {
            const vec2l local{static_cast<s64>(random() % 32), static_cast<s64>(random() % 32)};
            chunk->tiles[static_cast<std::size_t>(local_tile_index(local))] = TILE_TYPE::WATER;
        }
    }
    const TypeInfo* kinds[] = {type_of<Bread>(), type_of<Axe>(), type_of<Pickaxe>(), type_of<Log>()};
    const auto tile = [&] { return world_tile(static_cast<s64>(random() % 64), static_cast<s64>(random() % 32)); };
    std::vector<item_id> placed;
    for (int i = 0; i < 160; ++i) {
        const TypeInfo* kind = kinds[random() % 4];
        const player_id owner = OWNER + random() % 2;
        const s64 count = 1 + static_cast<s64>(random() % 4);
        const world_tile at = tile();
        // Two of the four cases use the ground, so about half the stacks land there and the rest
        // are shared by stockpile and carrier.
        switch (random() % 4) {
            case 0: placed.push_back(put(at.x < 32 ? ground_a() : ground_b(), at, count, kind, owner)); break;
            case 1: placed.push_back(put(at.x < 32 ? ground_a() : ground_b(), at, count, kind, owner)); break;
            case 2: {
                // These are eight tiles, x 30 to 33 and y 0 to 1, on both sides of the chunk
                // border at x 32. An occupied one is skipped, so fewer than 160 stacks may be
                // placed.
                const world_tile in_pile(30 + static_cast<s64>(random() % 4), static_cast<s64>(random() % 2));
                if (pile_slot(in_pile).stack_id == 0) placed.push_back(put(stockpile(), in_pile, count, kind, owner));
                break;
            }
            default: placed.push_back(put(carrier(), CARRIER_TILE, count, kind, owner)); break;
        }
    }
    // Removals move the last slot of a ground into the gap, so the grounds' slot orders no longer follow the
    // order in which their stacks were indexed by kind. The other player's stacks go, which no search of ours
    // may take anyway.
    for (std::size_t i = 0; i < placed.size(); i += 2) {
        if (get_item_raw(placed[i])->owner_id != OWNER) {
            ASSERT_TRUE(remove_item_from_owner(placed[i]));
        }
    }
    s64 found = 0;
    for (int round = 0; round < 60; ++round) {
        const world_tile worker = tile();
        const world_tile work = tile();
        const s64 count = 1 + static_cast<s64>(random() % 3);
        // The literal answer must come before the search, which reserves its find and so removes
        // it from the candidates. Reservations add up over the rounds, and both sides see the same
        // ones.
        const Literal_Answer expected_item = literal_owned_item(type_of<Bread>(), OWNER, worker, count);
        item_id got = 0;
        ASSERT_EQ(find_best_owned_item(type_of<Bread>(), OWNER, worker, count, &got), expected_item.found) << round;
        ASSERT_EQ(got, expected_item.id) << round;
        found += expected_item.found;

        const s32 power = static_cast<s32>(random() % 2);
        const TOOL_ACTION action = random() % 3 == 0 ? TOOL_ACTION::MINING : TOOL_ACTION::WOODCUTTING;
        const Literal_Answer expected_tool = literal_owned_tool(action, OWNER, worker, work, power);
        ASSERT_EQ(find_best_owned_tool(action, OWNER, worker, work, power, 0.0, &got), expected_tool.found) << round;
        ASSERT_EQ(got, expected_tool.id) << round;
        found += expected_tool.found;
    }
    // Agreement that nothing was found would prove little, so more than 20 of the 120 answers must
    // name a stack.
    EXPECT_GT(found, 20);
}

}  // namespace
