/*
 * Builds a small world in memory with one exchange block and its stacks, and writes each of them
 * to the database as it is made. The exchange is placed and registered first, since the stacks in
 * custody take their owner id and position from it. The assertions return at the first failure, so
 * rows written before it stay in the database.
 */
#include "tests/support/stored_exchange.h"

#include "game/chunk/block_lookups.h"
#include "game/economy/exchange_market.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/block_storage.h"
#include "game/object/records/exchange.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "tests/support/row_writers.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

void write_stored_exchange(const std::string& url, std::uint64_t exchange, std::uint64_t first_stack,
                           std::uint64_t owner, Wire_Tile tile, std::initializer_list<Stored_Stack> stacks) {
    Row_Writers writers(url);
    ASSERT_TRUE(writers.ok) << writers.error;
    Test_World world;
    world.start();
    // Must come before the stacks are created, as they draw their ids from this counter.
    world.item_ids.set(first_stack);
    // A shift by 5 divides by 32, rounding down: tile 70 lies in chunk 2 and tile -1 in chunk -1.
    Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(tile.x >> 5, tile.y >> 5));
    Exchange placed{};
    placed.block.id = exchange;
    placed.block.owner_id = owner;
    placed.block.pos = world_tile(tile.x, tile.y);
    placed.block.health = 100;
    placed.block.build_progress = 1;
    ASSERT_TRUE(kind_storage_add(&chunk->blocks, placed));
    // The lookup by id below depends on the block being registered to its chunk.
    register_block_chunk(exchange, chunk->key);
    Exchange* market = get_kind_globally_raw<Exchange>(exchange);
    ASSERT_NE(market, nullptr);
    ASSERT_TRUE(written(db_upsert_block(writers.backend, &market->block)));
    for (const Stored_Stack& held : stacks) {
        // `held.owner` is whose goods they are; the slot's owner, set below, says where they lie:
        // with the exchange or on the ground.
        const ItemStack stack = create_item_stack(held.kind, held.count, 0, held.owner);
        ItemSlot slot;
        chunk_group_id pool = 0;
        if (held.ground) {
            // A ground stack goes into the pool of this chunk's group, so its tile must lie in the
            // same chunk.
            ASSERT_EQ(chunk->key, chunk_key(held.ground->x >> 5, held.ground->y >> 5)) << "on the exchange's chunk";
            slot.owner = make_chunk_group_item_owner(chunk->group->id);
            slot.pos = world_tile(held.ground->x, held.ground->y);
            pool = chunk->group->id;
        } else {
            slot.owner = {OWNER_KIND::EXCHANGE, exchange};
            slot.pos = market->block.pos;
            ASSERT_TRUE(item_pool_id_for_owner(slot.owner, slot.pos, &pool));
        }
        ASSERT_TRUE(item_pool_add(pool, stack, slot));
        ASSERT_TRUE(written(db_upsert_item(writers.backend, get_item(stack.id))));
    }
    deinit_exchange_authoritative_runtime(market);
    world.stop();
}
