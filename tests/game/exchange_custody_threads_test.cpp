// Exchange custody under the group threads: a worker of the exchange's own group and a worker of the
// neighbouring group credit, reserve, consume and release one player's custody at one exchange in the same
// steps. Every operation holds the exchange pool's item lock over its check, its stack changes and its
// records, so the sums come out exact and a sanitized run reports no race.

#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/economy/exchange_custody.h"
#include "game/economy/exchange_market.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/object/kind_codes.h"
#include "game/simulation/authoritative_host.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace {

constexpr block_id EXCHANGE = 900;
constexpr player_id PLAYER = 42;

// Per group, written only by that group's thread while the groups step.
std::array<s64, 3> steps{};
std::array<s64, 3> failures{};

void trade_at_the_exchange(Entity* fobble, f32) {
    const chunk_group_id own = current_group_thread();
    Exchange* exchange = get_kind_globally_raw<Exchange>(EXCHANGE);
    const TypeInfo* gold = type_of<Gold>();
    steps[own] += 1;
    // Each step leaves the player 2 more free Gold and nothing more reserved, whatever the other group does
    // in between: each operation is whole on its own.
    if (!credit_exchange_asset(exchange, PLAYER, gold, 3)) failures[own] += 1;
    if (!reserve_exchange_asset(exchange, PLAYER, gold, 2)) failures[own] += 1;
    if (!consume_reserved_exchange_asset(exchange, PLAYER, gold, 1)) failures[own] += 1;
    if (!release_exchange_asset(exchange, PLAYER, gold, 1)) failures[own] += 1;
    (void)fobble;
}

struct ExchangeCustodyThreads : testing::Test {
    Test_World world;
    void SetUp() override {
        world.start();
        chunk_group_update_table = {};
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        reset_authoritative_host();
    }
};

TEST_F(ExchangeCustodyThreads, TwoGroupsWorkOneExchangesCustodyInTheSameSteps) {
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = trade_at_the_exchange;
    Chunk* first = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
    Chunk* second = Test_World::grass_chunk_in_a_group(chunk_key(6, 0));
    ASSERT_EQ(first->group->id, 1u);
    ASSERT_EQ(second->group->id, 2u);
    Exchange market{};
    market.block.id = EXCHANGE;
    market.block.pos = {6 * 32 + 4, 4};
    ASSERT_TRUE(kind_storage_add(&second->blocks, market));
    register_block_chunk(EXCHANGE, second->key);
    for (Chunk* chunk : {first, second}) {
        Fobble fobble{};
        fobble.entity.id = 100 + chunk->group->id;
        fobble.entity.owner_id = PLAYER;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        fobble.entity.p = tile_to_world_center(world_tile{chunk->key.x * 32 + 2, 2});
        ASSERT_TRUE(entity_storage_add(&chunk->group->entities, fobble));
        register_entity_in_group(fobble.entity.id, chunk->group);
    }
    steps = {};
    failures = {};

    for (int frame = 0; frame < 40; ++frame) run_chunk_groups(0.05);

    ASSERT_GT(steps[1], 100);
    ASSERT_GT(steps[2], 100);
    EXPECT_EQ(failures[1], 0);
    EXPECT_EQ(failures[2], 0);
    Exchange* exchange = get_kind_globally_raw<Exchange>(EXCHANGE);
    EXPECT_EQ(exchange_asset_amount(exchange, PLAYER, type_of<Gold>(), false), 2 * (steps[1] + steps[2]));
    EXPECT_EQ(exchange_asset_amount(exchange, PLAYER, type_of<Gold>(), true), 0);
    EXPECT_TRUE(validate_item_pool(2));
    // Both groups' records of the exchange's stacks and assets went to the exchange's journal.
    settle_committed_change_journal(&second->group->committed_changes);
    bool assets = false;
    for (const CommittedWorldChange& change : second->group->committed_changes.changes)
        if (change.kind == CommittedWorldObjectKind::EXCHANGE_ASSETS && change.id == PLAYER) assets = true;
    EXPECT_TRUE(assets);
}

}  // namespace
