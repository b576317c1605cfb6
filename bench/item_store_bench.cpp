// The item store: lookups by id across eight full pools, an add plus a removal in small and large pools
// (the cost must not grow with the pool), and the nearest-stack search per candidate.

#include "game/chunk/tilemap.h"
#include "game/object/records/item.h"
#include "game/item/item_search.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/default_objects.h"
#include "game/simulation/authoritative_host.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

Test_World world;

// Eight groups, one chunk each, far apart.
void eight_groups() {
    for (s64 g = 0; g < CHUNK_GROUP_COUNT; ++g) {
        Chunk* chunk = init_chunk(chunk_key(10 * g, 0));
        if (!chunk) std::abort();
        add_chunk_to_a_group_or_make_a_new_one(chunk);
    }
}

// `count` ground stacks of the kind in the group, one per tile (wrapping over the chunk's tiles).
std::vector<item_id> fill_ground(ChunkGroup* group, s64 count, const TypeInfo* kind) {
    std::vector<item_id> ids;
    const chunk_key key = group->chunks.front();
    for (s64 i = 0; i < count; ++i) {
        const ItemStack stack = create_item_stack(kind, 1 + i % 7, 0, 1);
        ItemSlot slot;
        slot.owner = make_chunk_group_item_owner(group->id);
        slot.pos = world_tile(key.x * 32 + i % 32, key.y * 32 + (i / 32) % 32);
        if (!item_pool_add(group->id, stack, slot)) std::abort();
        ids.push_back(stack.id);
    }
    return ids;
}

void stop_world() {
    world.stop();
    reset_authoritative_host();
}

// Target: at most 100 ns per lookup, 8 pools of 1 000 stacks; the stack and its slot are found the same way.
template <auto Lookup>
void BM_LookupById(benchmark::State& state) {
    world.start();
    eight_groups();
    std::vector<item_id> ids;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        std::vector<item_id> more = fill_ground(group, 1000, type_of<Gold>());
        ids.insert(ids.end(), more.begin(), more.end());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Lookup(ids[i]));
        i = (i + 7919) % ids.size();
    }
    stop_world();
}
BENCHMARK(BM_LookupById<get_item>)->Name("BM_GetItemById");
BENCHMARK(BM_LookupById<get_item_slot>)->Name("BM_GetItemSlotById");

// Target: the 10 000-stack pool at most 1.5 times the 100-stack pool: an add and the removal of a stack in
// the middle of the pool (the last one moves into its place).
void BM_AddAndRemoveInPoolOf(benchmark::State& state) {
    world.start();
    eight_groups();
    ChunkGroup* group = world_tilemap.active_groups.front();
    std::vector<item_id> ids = fill_ground(group, state.range(0), type_of<Gold>());
    ItemSlot slot;
    slot.owner = make_chunk_group_item_owner(group->id);
    slot.pos = world_tile(5, 5);
    for (auto _ : state) {
        const ItemStack stack = create_item_stack(type_of<Log>(), 1, 0, 1);
        if (!item_pool_add(group->id, stack, slot)) std::abort();
        const std::size_t middle = ids.size() / 2;
        if (!remove_item_from_owner(ids[middle])) std::abort();
        ids[middle] = stack.id;
    }
    stop_world();
}
BENCHMARK(BM_AddAndRemoveInPoolOf)->Arg(100)->Arg(10000);

// Target: at most 100 ns per candidate, 8 groups of 1 000 ground stacks of the kind (items = candidates).
void BM_FindBestStackPerCandidate(benchmark::State& state) {
    world.start();
    eight_groups();
    s64 candidates = 0;
    for (ChunkGroup* group : world_tilemap.active_groups) candidates += fill_ground(group, 1000, type_of<Log>()).size();
    for (auto _ : state) {
        item_id found = 0;
        if (!find_best_stack(type_of<Log>(), world_tile(40, 40), 1, &found)) std::abort();
        // Let the stack go again, so every round searches the same ground.
        get_item(found)->state = ITEM_STATE::NONE;
    }
    state.SetItemsProcessed(state.iterations() * candidates);
    stop_world();
}
BENCHMARK(BM_FindBestStackPerCandidate);

// Target: the owned searches hold the shared-state hold at most 100 ns per candidate of the kind, flat in
// the number of stacks of other kinds. 8 groups with 64 axes and 64 breads each among `range(0)` logs
// each; the hold covers the whole candidate collection, which is what is timed.
void BM_OwnedCandidatesInTheHold(benchmark::State& state) {
    world.start();
    register_item_cdos();
    eight_groups();
    for (ChunkGroup* group : world_tilemap.active_groups) {
        fill_ground(group, state.range(0), type_of<Log>());
        fill_ground(group, 64, type_of<Axe>());
        fill_ground(group, 64, type_of<Bread>());
    }
    s64 candidates = 0;
    for (auto _ : state) {
        const std::vector<OwnedCandidate> tools = collect_owned_tool_candidates(TOOL_ACTION::WOODCUTTING, 1, 0);
        const std::vector<OwnedCandidate> items = collect_owned_item_candidates(type_of<Bread>(), 1, 1);
        candidates += static_cast<s64>(tools.size() + items.size());
    }
    if (candidates != static_cast<s64>(state.iterations()) * 2 * 64 * CHUNK_GROUP_COUNT) std::abort();
    state.counters["per_candidate"] =
        benchmark::Counter(static_cast<double>(candidates), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    stop_world();
}
BENCHMARK(BM_OwnedCandidatesInTheHold)->Arg(0)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace
