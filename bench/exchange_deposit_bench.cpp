// A deposit request walks every group's pool once, whatever the world holds: 100 000 stacks of other
// players in eight groups and the requester's few at the end. Target: at most 10 ns per stack in the world
// (see items_per_second: a stack is an item here). The request's tasks and flags are taken back between
// iterations, outside the timing.

#include "game/chunk/tilemap.h"
#include "game/object/records/exchange.h"
#include "game/economy/exchange_deposits.h"
#include "game/object/records/item.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr player_id OTHERS = 1;
constexpr player_id DEPOSITOR = 2;
constexpr s64 STACKS = 100000;

Test_World world;

item_id put_on_ground(ChunkGroup* group, s64 i, player_id owner) {
    const chunk_key key = group->chunks.front();
    const ItemStack stack = create_item_stack(type_of<Berry>(), 1 + i % 7, 0, owner);
    ItemSlot slot;
    slot.owner = make_chunk_group_item_owner(group->id);
    slot.pos = world_tile(key.x * 32 + i % 32, key.y * 32 + (i / 32) % 32);
    if (!item_pool_add(group->id, stack, slot)) std::abort();
    return stack.id;
}

void BM_DepositRequestWalk(benchmark::State& state) {
    world.start();
    for (s64 g = 0; g < CHUNK_GROUP_COUNT; ++g) {
        Chunk* chunk = init_chunk(chunk_key(10 * g, 0));
        if (!chunk) std::abort();
        chunk->generation_state = ChunkGenerationState::READY;
        add_chunk_to_a_group_or_make_a_new_one(chunk);
    }
    const std::vector<ChunkGroup*> groups = world_tilemap.active_groups;
    for (s64 i = 0; i < STACKS; ++i) put_on_ground(groups[static_cast<std::size_t>(i % CHUNK_GROUP_COUNT)], i, OTHERS);
    std::vector<item_id> own;
    for (s64 i = 0; i < 3; ++i) own.push_back(put_on_ground(groups.back(), i, DEPOSITOR));

    Player player;
    init_player_defaults(&player);
    player.id = DEPOSITOR;
    player.task_manager = new TaskManager;
    init_task_manager(player.task_manager);
    authoritative_players.emplace(DEPOSITOR, std::move(player));
    Player* depositor = get_player(DEPOSITOR);
    Exchange exchange{};
    exchange.block.id = 77;
    exchange.block.pos = world_tile(5, 5);

    for (auto _ : state) {
        if (!create_exchange_deposit_tasks(&exchange, depositor, type_of<Berry>(), 3)) std::abort();
        state.PauseTiming();
        std::vector<task_id> queued = depositor->task_manager->taskqueue;
        for (task_id id : queued) task_remove_from_storage(get_task(id));
        for (item_id id : own) item_state_clear(&get_item(id)->state, ITEM_STATE::RESERVED);
        reset_authoritative_host();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (STACKS + 3));
    deinit_authoritative_players();
    world.stop();
    reset_authoritative_host();
}
BENCHMARK(BM_DepositRequestWalk)->Unit(benchmark::kMicrosecond);

}  // namespace
