// What the tile map's teardown and the groups' reset hand to the floors above them: each torn-down chunk to
// the teardown of its workshops' and exchanges' run-time state, once, before the server's part; each
// creature that still has a behaviour tree to the tree's teardown; and a world that would leak either for
// want of its hook stops instead.

#include "definitions/logger.h"
#include "game/behaviour/behaviour_builders.h"
#include "game/behaviour/fobble_behaviour.h"
#include "game/chunk/chunk_group_threads.h"
#include "game/chunk/tilemap_teardown_hooks.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/economy/exchange_market.h"
#include "game/simulation/authoritative_world_storage.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/animals.h"
#include "game/simulation/chunk_group_reset.h"
#include "tests/game/item_test_world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What each teardown saw, in call order: "game" with the exchanges that still had a market, and "server"
// with those that did then.
std::vector<std::string> teardown_calls;
std::vector<entity_id> freed_trees;

std::string with_markets(std::string who, Chunk* chunk) {
    bucket_array_for_each(&kind_array<Exchange>(&chunk->blocks), [&](const Exchange& exchange) {
        if (!exchange.bid_orders.empty()) who += " " + std::to_string(exchange.block.id);
    });
    return who;
}

void record_and_deinit_block_runtime(Chunk* chunk) {
    teardown_calls.push_back(with_markets("game", chunk));
    deinit_authoritative_chunk_contents(chunk);
}

void record_server_part(Chunk* chunk) { teardown_calls.push_back(with_markets("server", chunk)); }

void record_and_free_tree(Entity* creature) {
    freed_trees.push_back(creature->id);
    free_creature_behaviour(creature);
}

struct Teardown_Hooks : Item_Test_World {
    static constexpr block_id SECOND_EXCHANGE = 102;
    static constexpr entity_id GRAZER = 8;

    void SetUp() override {
        Item_Test_World::SetUp();
        teardown_calls.clear();
        freed_trees.clear();
        Chunk* b = get_chunk(chunk_key(1, 0));
        Exchange second{};
        second.block.id = SECOND_EXCHANGE;
        second.block.pos = {47, 5};
        ASSERT_TRUE(kind_storage_add(&b->blocks, second));
        register_block_chunk(SECOND_EXCHANGE, b->key);
        // A creature without a tree beside the carrier, in the other group.
        Cow cow{};
        cow.entity.id = GRAZER;
        cow.entity.lifecycle_state = ENTITY_STATE::NONE;
        cow.entity.p = tile_to_world_center(GROUND_B);
        ASSERT_TRUE(entity_storage_add(&group_b->entities, cow));
        register_entity_in_group(GRAZER, group_b);
    }

    // The groups' reset as the world's teardown runs it: threads stopped, chunks first.
    static void reset_groups() {
        shutdown_chunk_groups();
        reset_tilemap_chunk_storage();
        reset_tilemap_chunk_group_storage();
    }
};

// Each exchange has a bid order in its market. The game's teardown runs once per chunk and finds every market
// still whole; the server's part runs after it and finds none left: no market is freed on two roads.
TEST_F(Teardown_Hooks, AChunksTeardownFreesItsMarketsOnceBeforeTheServersPart) {
    for (block_id id : {EXCHANGE, SECOND_EXCHANGE}) {
        Exchange* exchange = find_in_storage_by_id<Exchange>(&get_chunk(chunk_key(1, 0))->blocks, id);
        ASSERT_NE(exchange, nullptr);
        BidOrder* bid = new BidOrder{};
        bid->id = id;
        exchange->bid_orders.emplace(bid->id, bid);
    }
    tilemap_teardown_hooks.deinit_block_runtime = record_and_deinit_block_runtime;
    install_chunk_lifecycle_hooks({.deinit_chunk_contents_for_target = record_server_part});
    const struct {
        chunk_key key;
        std::vector<std::string> calls;
    } cases[] = {
        {chunk_key(0, 0), {"game", "server"}},  // a workshop and no exchange
        {chunk_key(1, 0), {"game 101 102", "server"}},
    };
    for (const auto& c : cases) {
        teardown_calls.clear();
        deinit_chunk_contents(get_chunk(c.key));
        EXPECT_EQ(teardown_calls, c.calls) << c.key.x;
        EXPECT_EQ(get_chunk(c.key)->blocks.count, 0) << c.key.x;
    }
    install_chunk_lifecycle_hooks({});
}

TEST_F(Teardown_Hooks, TheGroupsResetHandsOnlyTheCreaturesWithATreeToTheTreesTeardown) {
    creature_teardown_hooks.free_creature_behaviour = record_and_free_tree;
    get_fobble_raw(CARRIER)->behaviour = make_walkbehaviour();

    reset_groups();

    EXPECT_EQ(freed_trees, std::vector<entity_id>{CARRIER});
    EXPECT_TRUE(world_tilemap.entity_group_index.empty());
}

TEST_F(Teardown_Hooks, WithoutTheirHooksATreelessWorldStillTearsDown) {
    tilemap_teardown_hooks = {};
    creature_teardown_hooks = {};
    // The workshop and the exchanges leave first, as a removal would take them: then nothing is left that
    // needs a hook.
    ASSERT_TRUE(kind_storage_remove(&get_chunk(chunk_key(0, 0))->blocks, WORKSHOP));
    Chunk* b = get_chunk(chunk_key(1, 0));
    ASSERT_TRUE(kind_storage_remove(&b->blocks, EXCHANGE));
    ASSERT_TRUE(kind_storage_remove(&b->blocks, SECOND_EXCHANGE));

    reset_groups();

    EXPECT_TRUE(world_tilemap.chunk_table.empty());
    EXPECT_TRUE(world_tilemap.entity_group_index.empty());
    for (const ChunkGroup& group : world_tilemap.chunk_groups) EXPECT_EQ(group.entities.count, 0) << group.id;
}

using Teardown_Hooks_Death = Teardown_Hooks;

TEST_F(Teardown_Hooks_Death, WhatWouldLeakForWantOfItsHookStopsTheProcessWithItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* text;
        void (*leak)();
    } cases[] = {
        {"chunk \\(0, 0\\) holds a workshop or an exchange and no teardown of their run-time state is installed",
         [] {
             tilemap_teardown_hooks = {};
             deinit_chunk_contents(get_chunk(chunk_key(0, 0)));
         }},
        {"chunk \\(1, 0\\) holds a workshop or an exchange and no teardown of their run-time state is installed",
         [] {
             tilemap_teardown_hooks = {};
             deinit_chunk_contents(get_chunk(chunk_key(1, 0)));
         }},
        {"creature 7 has a behaviour tree and no teardown installed to free it",
         [] {
             creature_teardown_hooks = {};
             get_fobble_raw(CARRIER)->behaviour = make_walkbehaviour();
             reset_groups();
         }},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                install_project_logger();
                c.leak();
            },
            c.text);
    }
}

}  // namespace
