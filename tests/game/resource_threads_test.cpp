// The resource kinds stepped by the eight group threads at once, through the installed update table: each
// group's chunk holds growing bushes and wheat and trees and ores that its fobble works down one after
// another, so they deplete into logs and ore for that group's player; meanwhile the fobble runs a craft cycle
// at its group's workshop every step and reserves and removes the nearest free log of any group. Afterwards
// every pool validates, no event id appears twice, and every event and change sits in the group of the object
// it names. A sanitized run reports any race between them.

#include "game/block/craft_cycle.h"
#include "game/block/resource_blocks.h"
#include "game/chunk/acting_blocks.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/economy/economy_ledger.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item.h"
#include "game/item/item_search.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/kind_codes.h"
#include "game/simulation/authoritative_host.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/item/item_committed_change_recorders.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

constexpr std::size_t GROUPS = CHUNK_GROUP_COUNT;
constexpr s64 TREES = 12;
constexpr s64 ORES = 12;
constexpr s64 BUSHES = 10;
constexpr s64 WHEATS = 10;
// A resource worked down every this many steps of the group's fobble.
constexpr s64 WORK_EVERY = 20;

// Per group, written only by that group's thread while the groups step.
struct Group_Work {
    chunk_key key{};
    block_id workshop = 0;
    std::vector<block_id> resources;  // trees and ores, in the order the fobble works them down
    s64 steps = 0;
    s64 worked = 0;
    s64 cycles = 0;
    s64 reserved = 0;
};
std::array<Group_Work, GROUPS + 1> work;  // by group id

world_tile tile_of(chunk_key key, s64 x, s64 y) { return {key.x * 32 + x, key.y * 32 + y}; }

void check(bool ok) {
    if (!ok) std::abort();
}

// The group's fobble: works down the next tree or ore now and then, crafts a cycle at the workshop and
// takes the nearest free log of the world.
void work_the_group(Entity* fobble, f32) {
    const chunk_group_id own = fobble->owner_id;
    Group_Work& mine = work[own];
    const s64 n = mine.steps++;
    Chunk* chunk = get_chunk(mine.key);

    if (n % WORK_EVERY == 0 && mine.worked < static_cast<s64>(mine.resources.size())) {
        Block* block = block_storage_find(&chunk->blocks, mine.resources[static_cast<std::size_t>(mine.worked++)]);
        check(block != nullptr);
        block->health = 0;
        if (block->block_type == type_of<Tree>()) block_as<Tree>(block)->economic_producer_id = own;
        else block_as<IronOre>(block)->economic_producer_id = own;
        check(record_block_committed_change(block, CommittedWorldOperation::UPDATE));
    }

    // A cycle: two logs delivered into the workshop's store, taken, and a flour dropped beside it.
    Workshop* shop = find_in_storage_by_id<Workshop>(&chunk->blocks, mine.workshop);
    check(shop != nullptr);
    {
        World_Shared_Hold hold;
        ItemStack logs = create_item_stack(type_of<Log>(), 2, 0, own);
        const ItemSpawnResult delivered =
            attach_item_stack_mutation(&logs, make_workshop_item_owner(shop->block.id), shop->block.pos, 0, true);
        check(delivered.ok && record_item_spawn_committed_change(delivered));
    }
    check(consume_recipe_inputs(shop));
    const Workshop_Output_Tile drop = find_workshop_output_tile(shop);
    check(drop.found && create_workshop_outputs(shop, drop.tile));
    mine.cycles += 1;

    item_id log = 0;
    if (find_best_log(tile_of(mine.key, n % 32, 20), &log)) {
        World_Shared_Hold hold;
        check(record_item_committed_change(get_item(log), CommittedWorldOperation::DESTROY));
        check(remove_item_from_owner(log));
        mine.reserved += 1;
    }
}

struct ResourceThreads : testing::Test {
    Test_World world;
    void SetUp() override {
        economy_reset_runtime(false);
        reset_resource_block_warnings();
        world.start();
        chunk_group_update_table = {};
        install_block_updates();
        chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = work_the_group;
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        reset_authoritative_host();
        economy_reset_runtime(false);
    }

    template <class Kind>
    static void add_block(Chunk* chunk, Kind block, block_id id, world_tile tile) {
        block.block.id = id;
        block.block.pos = tile;
        ASSERT_TRUE(kind_storage_add(&chunk->blocks, block));
        register_block_chunk(id, chunk->key);
    }
};

// The group whose chunk holds the tile.
chunk_group_id group_of(world_tile tile) {
    ChunkGroup* group = get_chunk_group(tile);
    return group ? group->id : 0;
}

TEST_F(ResourceThreads, EightGroupsGrowDepleteAndCraftSideBySide) {
    for (std::size_t g = 1; g <= GROUPS; ++g) {
        Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(static_cast<s64>(g) * 3, 0));
        ASSERT_EQ(chunk->group->id, g);
        work[g] = {};
        work[g].key = chunk->key;
        const block_id base = 1000 * g;

        Workshop shop{};
        shop.block.owner_id = g;
        shop.type = WORKSHOP_TYPE::MILL;
        shop.workshopstate = WORKSHOP_STATE::CRAFTING;
        shop.has_active_recipe = true;
        shop.active_recipe.inputs[0] = {type_of<Log>(), 2};
        shop.active_recipe.input_count = 1;
        shop.active_recipe.outputs[0] = {type_of<Flour>(), 1};
        shop.active_recipe.output_count = 1;
        shop.active_recipe.primary_output = type_of<Flour>();
        shop.active_recipe.workshop_type = WORKSHOP_TYPE::MILL;
        add_block(chunk, shop, base, tile_of(chunk->key, 16, 16));
        work[g].workshop = base;

        for (s64 i = 0; i < TREES; ++i) {
            add_block(chunk, Tree{}, base + 100 + i, tile_of(chunk->key, i, 2));
            add_block(chunk, IronOre{}, base + 200 + i, tile_of(chunk->key, i, 4));
            work[g].resources.push_back(base + 100 + i);
            work[g].resources.push_back(base + 200 + i);
        }
        static_assert(TREES == ORES);
        for (s64 i = 0; i < BUSHES; ++i) {
            Bush bush{};
            bush.bushstate = i % 2 == 0 ? BUSH_STATE::GROWING : BUSH_STATE::IDLE;
            bush.growthprogress = 0.05f * static_cast<f32>(i);
            add_block(chunk, bush, base + 300 + i, tile_of(chunk->key, i, 6));
        }
        for (s64 i = 0; i < WHEATS; ++i) {
            Wheat wheat{};
            wheat.wheatstate = WHEAT_STATE::GROWING;
            wheat.growthprogress = 0.9f + 0.01f * static_cast<f32>(i);
            add_block(chunk, wheat, base + 400 + i, tile_of(chunk->key, i, 8));
        }
        rebuild_acting_blocks(chunk);
        ASSERT_EQ(BUSHES + WHEATS, chunk->acting_blocks.count);

        Fobble fobble{};
        fobble.entity.id = 100 + g;
        fobble.entity.owner_id = g;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        fobble.entity.p = tile_to_world_center(tile_of(chunk->key, 15, 15));
        ASSERT_TRUE(entity_storage_add(&chunk->group->entities, fobble));
        register_entity_in_group(100 + g, chunk->group);
    }

    // About 12 steps a frame (the frames' time adds up to a whole step less or more): every resource is
    // worked down within the frames, and the wheat grows ripe.
    constexpr int FRAMES = 60;
    for (int frame = 0; frame < FRAMES; ++frame) run_chunk_groups(0.05);

    std::set<economic_event_id> event_ids;
    s64 events = 0;
    for (std::size_t g = 1; g <= GROUPS; ++g) {
        SCOPED_TRACE(g);
        const Group_Work& mine = work[g];
        ASSERT_GE(mine.steps, FRAMES * 12 - 1);
        EXPECT_EQ(static_cast<s64>(mine.resources.size()), mine.worked);
        EXPECT_EQ(mine.steps, mine.cycles);
        EXPECT_GT(mine.reserved, 0);
        ChunkGroup* group = find_active_chunk_group(g);
        EXPECT_TRUE(validate_item_pool(g));
        Chunk* chunk = get_chunk(mine.key);

        // Every tree and ore depleted once: destroyed, out of the acting set, one event each.
        s64 depletions = 0;
        s64 crafts = 0;
        for (const EconomicProductionEvent& event : group->economic_events.events) {
            EXPECT_TRUE(event_ids.insert(event.id).second) << event.id;
            EXPECT_EQ(g, group_of(event.location)) << event.id;
            EXPECT_EQ(static_cast<player_id>(g), event.producer_id);
            if (event.kind == ECONOMIC_PRODUCTION_KIND::CRAFTING) crafts += 1;
            else depletions += 1;
        }
        events += static_cast<s64>(group->economic_events.events.size());
        EXPECT_EQ(TREES + ORES, depletions);
        EXPECT_EQ(mine.cycles, crafts);
        for (block_id id : mine.resources) {
            Block* block = block_storage_find(&chunk->blocks, id);
            ASSERT_NE(nullptr, block);
            EXPECT_NE(0, static_cast<u8>(block->state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) << id;
            EXPECT_FALSE(is_acting_block(chunk, block)) << id;
        }
        // The wheat ripened and left the set; the bushes grew by the steps they saw, one revision a step.
        for (s64 i = 0; i < WHEATS; ++i) {
            const Wheat* wheat = find_in_storage_by_id<Wheat>(&chunk->blocks, 1000 * g + 400 + i);
            EXPECT_EQ(WHEAT_STATE::GROWN, wheat->wheatstate) << i;
            EXPECT_EQ(1.0f, wheat->growthprogress) << i;
        }
        for (s64 i = 0; i < BUSHES; ++i) {
            const Bush* bush = find_in_storage_by_id<Bush>(&chunk->blocks, 1000 * g + 300 + i);
            EXPECT_EQ(BUSH_STATE::GROWING, bush->bushstate) << i;
            EXPECT_EQ(1u + static_cast<u64>(mine.steps), bush->block.revision) << i;
        }
        // Every change sits in the journal of the group its object belongs to.
        for (const CommittedWorldChange& change : group->committed_changes.changes) {
            switch (change.kind) {
            case CommittedWorldObjectKind::BLOCK: {
                chunk_key key;
                ASSERT_TRUE(find_block_chunk_key(change.id, &key)) << change.id;
                EXPECT_EQ(mine.key, key) << change.id;
                break;
            }
            case CommittedWorldObjectKind::ECONOMIC_PRODUCTION:
                EXPECT_EQ(g, change.scope_id);
                EXPECT_NE(nullptr, find_group_economic_event(group, change.id)) << change.id;
                break;
            case CommittedWorldObjectKind::ITEM: {
                ItemLocator locator;
                // A removed stack is no longer located; a live one lies in this group's pool.
                if (get_item_locator(change.id, &locator)) {
                    EXPECT_EQ(g, locator.pool_id) << change.id;
                }
                break;
            }
            default:
                break;
            }
        }
    }
    EXPECT_EQ(events, static_cast<s64>(event_ids.size()));
}

}  // namespace
