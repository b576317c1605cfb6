#pragma once

// The world the exchange benchmarks stand their market in: one READY grass chunk in a group of its own with
// one exchange block on it, the economy's runtime and the server's exchange state empty. A second world must
// not be made while one lives: both are the process's one world.

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/exchange_market.h"
#include "game/object/records/item.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "tests/support/test_world.h"

#include <cstdlib>

struct Exchange_World {
    static constexpr block_id EXCHANGE = 101;
    static constexpr world_tile EXCHANGE_TILE{5, 5};

    Test_World world;
    Exchange* exchange = nullptr;

    Exchange_World() {
        world.start();
        Chunk* chunk = init_chunk(chunk_key(0, 0));
        chunk->tiles.fill(TILE_TYPE::GRASS);
        chunk->generation_state = ChunkGenerationState::READY;
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        Exchange market{};
        market.block.id = EXCHANGE;
        market.block.pos = EXCHANGE_TILE;
        if (!kind_storage_add(&chunk->blocks, market)) std::abort();
        register_block_chunk(EXCHANGE, chunk->key);
        exchange = get_kind_globally_raw<Exchange>(EXCHANGE);
        if (!exchange) std::abort();
        economy_reset_runtime(false);
        reset_server_exchange_adapter_state();
    }
    ~Exchange_World() {
        reset_server_exchange_adapter_state();
        economy_reset_runtime(false);
        world.stop();
    }
    Exchange_World(const Exchange_World&) = delete;
    Exchange_World& operator=(const Exchange_World&) = delete;

    // A new stack of the player in the exchange's custody.
    item_id give(player_id player, const TypeInfo* kind, s64 count) {
        const ItemStack stack = create_item_stack(kind, count, 0, player);
        const ItemOwner owner = make_exchange_item_owner(EXCHANGE);
        chunk_group_id pool = 0;
        ItemSlot slot;
        slot.owner = owner;
        slot.pos = EXCHANGE_TILE;
        if (!item_pool_id_for_owner(owner, EXCHANGE_TILE, &pool) || !item_pool_add(pool, stack, slot)) std::abort();
        return stack.id;
    }
};
