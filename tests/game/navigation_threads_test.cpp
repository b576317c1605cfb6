// Path searches and the owned searches on the eight group threads at once: each group's fobble, through the
// update table, searches inside its chunk, across the border into the next group's chunk and for its
// player's stacks in every group, while the groups spawn, hand over and remove stacks. Between frames the
// main thread places and removes walls and wheat on the border tiles and brings a waiting chunk to READY.
// A sanitized run reports any race; the answers are checked against the world as it stood in the frame.

#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item.h"
#include "game/item/item_search.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/item/item_transfer.h"
#include "game/navigation/path_assembly.h"
#include "game/navigation/tile_search.h"
#include "game/block/block_removal.h"
#include "game/object/default_objects.h"
#include "game/simulation/authoritative_host.h"
#include "game/item/item_committed_change_recorders.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::size_t GROUPS = CHUNK_GROUP_COUNT;

// Per group, written only by that group's thread while the groups step.
struct Group_Work {
    chunk_key key{};
    chunk_key next{};
    s64 steps = 0;
    s64 local_paths = 0;
    s64 border_paths = 0;
    s64 owned_items = 0;
    s64 owned_tools = 0;
    s64 bad_paths = 0;
};
std::array<Group_Work, GROUPS + 1> work;  // by group id

world_tile tile_of(chunk_key key, s64 n) { return {key.x * 32 + (n * 7) % 32, key.y * 32 + (n * 13) % 32}; }

void check(bool ok) {
    if (!ok) std::abort();
}

// A path is sound when it runs from its goal to its start in steps of one tile over walkable tiles.
bool sound(const Path& path, world_tile start, world_tile goal) {
    if (path.empty() || !(path.front() == goal) || !(path.back() == start)) return false;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (std::llabs(path[i].x - path[i + 1].x) > 1 || std::llabs(path[i].y - path[i + 1].y) > 1) return false;
        if (!is_traversable(path[i])) return false;
    }
    return true;
}

void search_and_trade(Entity* fobble, f32) {
    const chunk_group_id own = fobble->owner_id;
    const chunk_group_id next = own % GROUPS + 1;
    Group_Work& mine = work[own];
    const s64 n = mine.steps++;

    const world_tile here = tile_of(mine.key, n);
    const world_tile there = tile_of(mine.key, n * 3 + 1);
    const PathResult local = a_star(here, there);
    if (local.found) {
        mine.local_paths += 1;
        if (!sound(local.path, here, there)) mine.bad_paths += 1;
    }
    const world_tile across = tile_of(mine.next, n + 5);
    const PathResult border = find_path(here, across);
    if (border.found) {
        mine.border_paths += 1;
        if (!sound(border.path, here, across)) mine.bad_paths += 1;
    }

    {
        World_Shared_Hold hold;
        const ItemSpawnResult log = spawn_log(here, 1, own);
        check(log.ok && record_item_spawn_committed_change(log));
        if (n % 16 == 0) {
            const ItemSpawnResult axe = spawn_axe(own, there);
            check(axe.ok && record_item_spawn_committed_change(axe));
        }
    }
    item_id found = 0;
    if (n % 3 == 0 && find_best_owned_item(type_of<Log>(), own, here, 1, &found)) {
        mine.owned_items += 1;
        // Hand it to the next group's ground: another group's thread may be searching that pool right now.
        transfer_item_between_owners(found, make_chunk_group_item_owner(next), tile_of(work[next].key, n));
    }
    if (n % 5 == 0 && find_best_owned_tool(TOOL_ACTION::WOODCUTTING, own, here, there, 0, 0.0, &found)) {
        mine.owned_tools += 1;
        World_Shared_Hold hold;
        check(record_item_committed_change(get_item(found), CommittedWorldOperation::DESTROY));
        check(remove_item_from_owner(found));
    }
}

struct NavigationThreads : testing::Test {
    Test_World world;
    void SetUp() override {
        world.start();
        chunk_group_update_table = {};
        register_item_cdos();
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        reset_authoritative_host();
    }
};

TEST_F(NavigationThreads, EightGroupsSearchAcrossTheirBordersWhileTheMainThreadChangesThemBetweenFrames) {
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = search_and_trade;
    // A row of eight chunks, one group each, so that every border is one between two groups; the ninth
    // chunk waits in generation until the main thread finishes it.
    for (std::size_t g = 1; g <= GROUPS; ++g) {
        Chunk* chunk = Test_World::grass_chunk_in_its_own_group(chunk_key(static_cast<s64>(g) - 1, 0));
        ChunkGroup* group = chunk->group;
        ASSERT_EQ(group->id, g);
        work[g] = {};
        work[g].key = chunk->key;
        work[g].next = chunk_key(static_cast<s64>(g), 0);
        Fobble fobble{};
        fobble.entity.id = 100 + g;
        fobble.entity.owner_id = g;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        ASSERT_TRUE(entity_storage_add(&chunk->group->entities, fobble));
        register_entity_in_group(100 + g, chunk->group);
    }
    Chunk* waiting = init_chunk(chunk_key(static_cast<s64>(GROUPS), 0));
    waiting->tiles.fill(TILE_TYPE::GRASS);
    waiting->generation_state = ChunkGenerationState::FINALIZING;

    block_id next_block = 5000;
    std::vector<std::pair<world_tile, block_id>> placed;
    s64 border_paths_before_ready = 0;
    for (int frame = 0; frame < 40; ++frame) {
        run_chunk_groups(0.05);
        // The groups wait at the barrier: the main thread may change structure now.
        for (const auto& [tile, id] : placed) ASSERT_TRUE(remove_block_from_world(tile, id));
        placed.clear();
        for (std::size_t g = 1; g < GROUPS; ++g) {
            const world_tile border(static_cast<s64>(g) * 32 - 1, (frame * 5 + static_cast<s64>(g)) % 32);
            const world_tile facing(border.x + 1, (border.y + 3) % 32);
            Wall wall{};
            wall.block.id = next_block++;
            wall.block.pos = border;
            ASSERT_TRUE(insert_block_into_world_storage(get_chunk(border), wall));
            placed.push_back({border, wall.block.id});
            Wheat wheat{};
            wheat.block.id = next_block++;
            wheat.block.pos = facing;
            ASSERT_TRUE(insert_block_into_world_storage(get_chunk(facing), wheat));
            placed.push_back({facing, wheat.block.id});
        }
        if (frame == 15) {
            border_paths_before_ready = work[GROUPS].border_paths;
            waiting->generation_state = ChunkGenerationState::READY;
            add_chunk_to_a_group_or_make_a_new_one(waiting);
        }
    }

    for (std::size_t g = 1; g <= GROUPS; ++g) {
        ASSERT_GT(work[g].steps, 200) << g;
        EXPECT_EQ(work[g].bad_paths, 0) << g;
        EXPECT_GT(work[g].local_paths, 0) << g;
        EXPECT_GT(work[g].border_paths, 0) << g;
        EXPECT_GT(work[g].owned_items, 0) << g;
        EXPECT_GT(work[g].owned_tools, 0) << g;
        EXPECT_TRUE(validate_item_pool(g)) << g;
    }
    EXPECT_EQ(border_paths_before_ready, 0) << "no path into a chunk that was not READY";
    EXPECT_GT(work[GROUPS].border_paths, 0) << "paths into the chunk once READY";
}

}  // namespace
