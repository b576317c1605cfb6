#include "game/chunk/block_occupancy.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/chunk/block_lookups.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

constexpr block_id BLOCKS = 10'000;
// A chunk holds at most one block per tile; 1000 of its 1024 tiles are used, so the 10 000 blocks fill ten
// chunks in a row.
constexpr block_id BLOCKS_PER_CHUNK = 1000;

// Every fifth block is a tree, the rest spread over walls, bushes and iron ore, so a tree lookup scans one
// kind's array among the others in its chunk.
Test_World world;

void fill_world() {
    world.start();
    for (block_id id = 1; id <= BLOCKS; ++id) {
        block_id n = id - 1;
        s64 chunk_x = static_cast<s64>(n / BLOCKS_PER_CHUNK);
        s64 cell = static_cast<s64>(n % BLOCKS_PER_CHUNK);
        world_tile pos(chunk_x * CHUNK_TILES + cell % CHUNK_TILES, cell / CHUNK_TILES);
        Chunk* chunk = init_chunk(chunk_key(chunk_x, 0));
        bool inserted = false;
        switch (id % 5) {
        case 0: inserted = insert_block_into_world_storage(chunk, Tree{.block = {.block_type = type_of<Tree>(), .id = id, .pos = pos}}); break;
        case 1: inserted = insert_block_into_world_storage(chunk, Wall{.block = {.block_type = type_of<Wall>(), .id = id, .pos = pos}}); break;
        case 2: inserted = insert_block_into_world_storage(chunk, Bush{.block = {.block_type = type_of<Bush>(), .id = id, .pos = pos}}); break;
        default: inserted = insert_block_into_world_storage(chunk, IronOre{.block = {.block_type = type_of<IronOre>(), .id = id, .pos = pos}}); break;
        }
        if (!inserted) std::abort();
    }
}

void clear_world() { world.stop(); }

// Tree ids in a fixed random order, so lookups do not walk the chunks in memory order.
std::vector<block_id> shuffled_tree_ids() {
    std::vector<block_id> ids;
    for (block_id id = 5; id <= BLOCKS; id += 5) ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(1337));
    return ids;
}

// A world-wide typed lookup: index, chunk table, one kind's array in that chunk.
void BM_TreeLookupGloballyAmong10000Blocks(benchmark::State& state) {
    fill_world();
    std::vector<block_id> ids = shuffled_tree_ids();
    std::size_t next = 0;
    for (auto _ : state) {
        Tree* tree = get_kind_globally<Tree>(ids[next]);
        if (!tree) std::abort();
        benchmark::DoNotOptimize(tree);
        next = next + 1 == ids.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    clear_world();
}
BENCHMARK(BM_TreeLookupGloballyAmong10000Blocks);

// The untyped scan of a chunk's storage over all kinds in code order, for the block that comes last.
void BM_BlockStorageFindAllKindsInAFullChunk(benchmark::State& state) {
    fill_world();
    const Chunk* chunk = get_chunk(chunk_key(0, 0));
    block_id last_ore = BLOCKS_PER_CHUNK - 1;  // id % 5 == 4: iron ore, the last kind, the last bucket
    for (auto _ : state) {
        Block* block = block_storage_find(&chunk->blocks, last_ore);
        if (!block) std::abort();
        benchmark::DoNotOptimize(block);
    }
    state.SetItemsProcessed(state.iterations());
    clear_world();
}
BENCHMARK(BM_BlockStorageFindAllKindsInAFullChunk);

// A world's creatures found again one after another in a random order, as a frame's consumers find the
// creatures whose changes they take: 20 000 cows over the eight groups.
//   way:0  by id: the creature index gives the group, the group's storage index the creature
//   way:1  by the place a recorded change carries: the group and a handle into its storage, checked on use
//   way:2  the anchor: a plain vector of the same records read by position
//   way:3  by id through two chained standard maps (id -> group, id -> record), the kind of table the two
//          indexes were before they became flat
constexpr entity_id CREATURES = 20'000;

void BM_CreatureLookupAmong20000(benchmark::State& state) {
    world.start();
    std::vector<ChunkGroup*> groups;
    for (s64 g = 0; g < CHUNK_GROUP_COUNT; ++g) groups.push_back(Test_World::grass_chunk_in_its_own_group(chunk_key(2 * g, 0))->group);
    struct Known {
        entity_id id;
        u32 place;
        Entity* record;
    };
    std::vector<Known> known;
    for (entity_id id = 1; id <= CREATURES; ++id) {
        ChunkGroup* group = groups[static_cast<std::size_t>(id % groups.size())];
        Cow cow{};
        cow.entity.id = id;
        entity_storage_add(&group->entities, cow);
        register_entity_in_group(id, group);
        Entity* record = entity_storage_find(&group->entities, id);
        known.push_back({id, entity_place(group->id, *record), record});
    }
    // The chained maps are filled as the game fills its indexes, in id order; every way then looks up in one
    // shuffled order, so that no way meets its entries in the order they were laid out.
    std::unordered_map<entity_id, chunk_group_id> chained_groups;
    std::array<std::unordered_map<entity_id, Entity*>, CHUNK_GROUP_COUNT> chained_records;
    for (const Known& k : known) {
        const chunk_group_id group = k.place >> 28;
        chained_groups[k.id] = group;
        chained_records[group - 1][k.id] = k.record;
    }
    std::shuffle(known.begin(), known.end(), std::mt19937_64(1337));
    std::vector<Entity*> plain;
    for (const Known& k : known) plain.push_back(k.record);
    auto chained = [&](entity_id id) { return chained_records[chained_groups.at(id) - 1].at(id); };

    const s64 way = state.range(0);
    std::size_t next = 0;
    for (auto _ : state) {
        const Known& k = known[next];
        Entity* found = way == 0   ? get_entity_raw(k.id)
                        : way == 1 ? find_entity_at_place(k.id, k.place)
                        : way == 2 ? plain[next]
                                   : chained(k.id);
        // Every way reads the creature it found, as its users do.
        if (!found || found->id != k.id) std::abort();
        benchmark::DoNotOptimize(found);
        next = next + 1 == known.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    world.stop();
}
BENCHMARK(BM_CreatureLookupAmong20000)->ArgName("way")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
