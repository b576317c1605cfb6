#include "game/block/block_occupancy.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_lookups.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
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
        Tree* tree = get_tree_globally(ids[next]);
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

}  // namespace
