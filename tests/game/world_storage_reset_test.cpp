// The world storage's teardown: a chunk's workshops and exchanges giving up what they own outside their
// records, and the reset of the whole world with its craft-order and market id counters.

#include "game/block/workshop_placement.h"
#include "game/chunk/chunk_group_threads.h"
#include "game/economy/exchange_ids.h"
#include "game/economy/exchange_market.h"
#include "game/player_contract/player_contract_table.h"
#include "game/simulation/authoritative_world_storage.h"
#include "tests/game/craft_order_test_world.h"

namespace {

// Blocks for busy_workshop, which files them in chunk (1, 0) whatever tile it is given, so a tile
// added here has to lie in that chunk.
constexpr block_id SECOND_WORKSHOP = 102;
constexpr world_tile SECOND_WORKSHOP_TILE{44, 9};
constexpr block_id THIRD_WORKSHOP = 103;
constexpr world_tile THIRD_WORKSHOP_TILE{46, 9};

struct World_Storage : Craft_Order_World {
    // A workshop of ADA in chunk (1, 0), beside the exchange, with one order, one input stack and a cycle.
    Workshop* busy_workshop(block_id id, world_tile tile) {
        // The record is built by hand in the middle of a craft, with every field that the teardown
        // must clear set to something other than its cleared value. Otherwise the checks
        // afterwards would pass without the teardown doing anything.
        Workshop made{};
        made.block.id = id;
        made.block.pos = tile;
        made.block.owner_id = ADA;
        made.type = WORKSHOP_TYPE::MILL;
        made.workshopstate = WORKSHOP_STATE::CRAFTING;
        made.has_active_recipe = true;
        made.active_recipe = recipe_catalogue[0];
        // Any id but 0 will do, since 0 is what the teardown leaves; it is not taken from the
        // order pushed below.
        made.active_craftorder_id = 1;
        made.craft_progress = 0.5f;
        Chunk* b = get_chunk(chunk_key(1, 0));
        EXPECT_TRUE(kind_storage_add(&b->blocks, made));
        // The block was added straight to the chunk's storage, so its chunk is registered and the
        // chunk noted as having a workshop by hand as well.
        register_block_chunk(id, b->key);
        note_workshop_chunk(b);
        // The order and the input go to the workshop that is looked up in the world, not to the
        // local record it was added from.
        Workshop* workshop = shop(id, tile);
        workshop->orders.push_back(make_craft_order(CRAFT_ORDER_TYPE::INFINITE, type_of<Flour>(), 0));
        put({OWNER_KIND::WORKSHOP, id}, tile, 3, type_of<ItemWheat>());
        return workshop;
    }
};

// Tearing down a chunk's contents empties what its workshops and exchange own but leaves the
// blocks in place. The pointers to both workshops are therefore still read afterwards, and the one
// to the second has to outlast the adding of the third.
TEST_F(World_Storage, AChunksWorkshopsAndExchangeGiveUpWhatTheyOwnAndKeepTheirRecords) {
    Workshop* second = busy_workshop(SECOND_WORKSHOP, SECOND_WORKSHOP_TILE);
    Workshop* third = busy_workshop(THIRD_WORKSHOP, THIRD_WORKSHOP_TILE);
    // The id is kept now, because the slot that names the stack is gone after the teardown and the
    // item could no longer be looked up.
    const item_id input = second->item_slots.slots.at(0).stack_id;
    const item_id custody = put(exchange(), EXCHANGE_TILE, 5, type_of<Gold>());
    // This stack belongs to the ground and to no workshop or exchange, so it must outlive the
    // teardown that removes the input and the custody stack.
    const item_id ground = put(ground_b(), GROUND_B, 2, type_of<Log>());
    // The chunk next door (the first workshop's) is left as it is.
    const craftorder_id kept = order(type_of<Flour>());
    const item_id kept_input = put(workshop(), WORKSHOP_TILE, 1, type_of<ItemWheat>());
    Chunk* b = get_chunk(chunk_key(1, 0));
    const s64 blocks_before = b->blocks.count;

    // A null chunk is accepted and changes nothing; the checks below hold for the real chunk
    // alone.
    deinit_authoritative_chunk_contents(nullptr);
    deinit_authoritative_chunk_contents(b);

    for (Workshop* workshop : {second, third}) {
        EXPECT_TRUE(workshop->orders.empty());
        EXPECT_TRUE(workshop->item_slots.slots.empty());
        EXPECT_FALSE(workshop->has_active_recipe);
        EXPECT_EQ(workshop->active_craftorder_id, 0u);
        EXPECT_EQ(workshop->craft_progress, 0.0f);
        EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::NONE);
        // The kind of workshop is part of the block itself, not of the work in progress, so it
        // stays.
        EXPECT_EQ(workshop->type, WORKSHOP_TYPE::MILL);
    }
    EXPECT_EQ(get_item_raw(input), nullptr);
    const Exchange* market = get_kind_from_chunk_raw<Exchange>(EXCHANGE_TILE, EXCHANGE);
    ASSERT_NE(market, nullptr);
    EXPECT_TRUE(exchange_authoritative_runtime_is_empty(market));
    EXPECT_EQ(get_item_raw(custody), nullptr);
    EXPECT_NE(get_item_raw(ground), nullptr);
    EXPECT_EQ(b->blocks.count, blocks_before);
    // Nothing is published by a teardown.
    EXPECT_EQ(journal_size(), 1);  // the kept order's CREATE

    EXPECT_EQ(order_ids(), std::vector<craftorder_id>{kept});
    EXPECT_NE(get_item_raw(kept_input), nullptr);
}

// Fills one store after another, players' tasks, contracts, orders, items and id counters, so that
// a store the reset forgets shows up as a leftover.
TEST_F(World_Storage, AResetOfAPopulatedWorldLeavesNothingAndRestartsTheIds) {
    order(type_of<Flour>());
    busy_workshop(SECOND_WORKSHOP, SECOND_WORKSHOP_TILE);
    put(exchange(), EXCHANGE_TILE, 5, type_of<Gold>());
    // The order has already given ADA a gathering task, so the reset meets a player with live
    // tasks.
    ASSERT_NE(root<GatherTask>(ADA), nullptr);
    PlayerContract contract{};
    contract.id = 8;
    contract.liege_id = ADA;
    contract.vassal_id = BOB;
    ASSERT_NE(insert_player_contract(contract), nullptr);
    // Moves each market counter well past its start, so that handing out 1 again after the reset
    // proves it was set back.
    for (int i = 0; i < 3; ++i) {
        allocate_ask_order_id();
        allocate_bid_order_id();
        allocate_transaction_id();
    }
    // Set directly, with no stockpile made: the reset has to restart the counter itself and not
    // derive it from the stockpiles it removes.
    next_stockpile_id = 12;
    ASSERT_GT(live_orders(), 0);

    // As the shutdown does: the groups stop first; the chunk teardown releases the workshops and exchanges
    // through the game's teardown hook, which the test world installs as the server does.
    shutdown_chunk_groups();
    reset_authoritative_world_storage();

    EXPECT_TRUE(authoritative_players.empty());
    EXPECT_TRUE(world_tilemap.chunk_table.empty());
    EXPECT_EQ(get_chunk(chunk_key(0, 0)), nullptr);
    EXPECT_TRUE(authoritative_stockpiles.empty());
    EXPECT_EQ(next_stockpile_id, 1u);
    for (const ChunkGroup& group : world_tilemap.chunk_groups) {
        EXPECT_EQ(group.entities.count, 0) << group.id;
        EXPECT_TRUE(group.item_pool.stacks.empty()) << group.id;
        EXPECT_FALSE(group.active) << group.id;
    }
    EXPECT_TRUE(world_tilemap.entity_group_index.empty());
    EXPECT_TRUE(player_contracts.empty());
    EXPECT_EQ(live_orders(), 0);
    // These calls take an id each, so each can show the restart only once; the next test reads the
    // counters without taking from them.
    EXPECT_EQ(make_craft_order(CRAFT_ORDER_TYPE::MANY, type_of<Flour>(), 1).id, 1u);
    EXPECT_EQ(allocate_ask_order_id(), 1u);
    EXPECT_EQ(allocate_bid_order_id(), 1u);
    EXPECT_EQ(allocate_transaction_id(), 1u);
}

// The second reset meets a world the first has already emptied, so resetting twice must be
// harmless and leave each counter at 1, not lower or further on.
TEST_F(World_Storage, AResetOfAnEmptyWorldLeavesTheCountersAtTheirStart) {
    shutdown_chunk_groups();
    reset_authoritative_world_storage();
    reset_authoritative_world_storage();
    EXPECT_TRUE(authoritative_players.empty());
    EXPECT_TRUE(world_tilemap.chunk_table.empty());
    EXPECT_EQ(world.craft_order_ids.peek(), 1u);
    EXPECT_EQ(live_orders(), 0);
    EXPECT_EQ(next_ask_order_id.load(), 1);
    EXPECT_EQ(next_bid_order_id.load(), 1);
    EXPECT_EQ(next_transaction_id.load(), 1);
    EXPECT_EQ(next_stockpile_id, 1u);
}

}  // namespace
