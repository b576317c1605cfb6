#pragma once

// The small world of the item tests: chunk (0, 0) in group A and its neighbour chunk (1, 0) in group B, both
// READY grass; a fobble carrying in A, a workshop in A, an exchange in B, and a stockpile of 4 × 2 tiles
// whose first two columns lie in A and the other two in B. Torn down after each test.

#include "game/object/records/workshop.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/object/records/exchange.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item.h"
#include "game/item/item_ids.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/simulation/authoritative_host.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_table.h"
#include "tests/game/committed_change_printing.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <vector>

struct Item_Test_World : testing::Test {
    Test_World world;
    ChunkGroup* group_a = nullptr;
    ChunkGroup* group_b = nullptr;

    static constexpr player_id OWNER = 3;
    static constexpr entity_id CARRIER = 7;
    static constexpr block_id WORKSHOP = 100;
    static constexpr block_id EXCHANGE = 101;
    static constexpr stockpile_id STOCKPILE = 1;
    static constexpr world_tile GROUND_A{3, 4};
    static constexpr world_tile GROUND_B{40, 4};
    static constexpr world_tile CARRIER_TILE{2, 2};
    static constexpr world_tile WORKSHOP_TILE{5, 5};
    static constexpr world_tile EXCHANGE_TILE{45, 5};
    static constexpr world_tile STOCKPILE_START{30, 0};
    static constexpr world_tile STOCKPILE_END{34, 2};
    static constexpr world_tile STOCKPILE_IN_A{31, 1};
    static constexpr world_tile STOCKPILE_IN_B{32, 0};

    static constexpr ItemOwner ground_a() { return {OWNER_KIND::CHUNK_GROUP, 1}; }
    static constexpr ItemOwner ground_b() { return {OWNER_KIND::CHUNK_GROUP, 2}; }
    static constexpr ItemOwner carrier() { return {OWNER_KIND::ENTITY, CARRIER}; }
    static constexpr ItemOwner workshop() { return {OWNER_KIND::WORKSHOP, WORKSHOP}; }
    static constexpr ItemOwner exchange() { return {OWNER_KIND::EXCHANGE, EXCHANGE}; }
    static constexpr ItemOwner stockpile() { return {OWNER_KIND::STOCKPILE, STOCKPILE}; }

    void SetUp() override {
        world.start();
        Chunk* a = ready_chunk(chunk_key(0, 0));
        add_chunk_to_a_group_or_make_a_new_one(a);
        group_a = a->group;
        // The neighbour would join A by the ordinary rule; B is made by hand so that the two groups touch.
        Chunk* b = ready_chunk(chunk_key(1, 0));
        group_b = activate_new_group();
        b->group = group_b;
        b->chunk_group = group_b->id;
        group_b->chunks.push_back(b->key);
        ASSERT_EQ(group_a->id, 1u);
        ASSERT_EQ(group_b->id, 2u);

        Fobble fobble{};
        fobble.entity.id = CARRIER;
        fobble.entity.owner_id = OWNER;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        fobble.entity.p = tile_to_world_center(CARRIER_TILE);
        ASSERT_TRUE(entity_storage_add(&group_a->entities, fobble));
        register_entity_in_group(CARRIER, group_a);

        Workshop shop{};
        shop.block.id = WORKSHOP;
        shop.block.pos = WORKSHOP_TILE;
        ASSERT_TRUE(kind_storage_add(&a->blocks, shop));
        register_block_chunk(WORKSHOP, a->key);
        note_workshop_chunk(a);
        Exchange market{};
        market.block.id = EXCHANGE;
        market.block.pos = EXCHANGE_TILE;
        ASSERT_TRUE(kind_storage_add(&b->blocks, market));
        register_block_chunk(EXCHANGE, b->key);

        Stockpile pile{};
        pile.id = STOCKPILE;
        pile.owner_id = OWNER;
        pile.start = STOCKPILE_START;
        pile.end = STOCKPILE_END;
        pile.capacity = 8;
        pile.revision = 1;
        init_stockpile_slots(&pile);
        // A stockpile of the same id left by another test would stay in its place, and every stack put here
        // would be refused by its grid: the world starts without one.
        ASSERT_EQ(authoritative_stockpiles.count(STOCKPILE), 0u);
        store_stockpile(pile);
        next_stockpile_id = STOCKPILE + 1;
    }

    // The stockpiles go after the chunks, as in the world's reset: a workshop's teardown takes its stacks out
    // of a pool whose other entries (a stockpile's stacks among them) it checks.
    void TearDown() override {
        reset_authoritative_host();
        world.stop();
        reset_authoritative_stockpiles();
        next_stockpile_id = 1;
    }

    static Chunk* ready_chunk(chunk_key key) {
        Chunk* chunk = init_chunk(key);
        chunk->tiles.fill(TILE_TYPE::GRASS);
        chunk->generation_state = ChunkGenerationState::READY;
        return chunk;
    }

    // A new stack of the kind under the holder at the tile, added straight to the store (no merge).
    static item_id put(ItemOwner owner, world_tile tile, s64 count = 1, const TypeInfo* kind = type_of<Gold>(),
                       player_id owner_id = OWNER) {
        const ItemStack stack = create_item_stack(kind, count, 0, owner_id);
        chunk_group_id pool = 0;
        EXPECT_TRUE(item_pool_id_for_owner(owner, tile, &pool));
        ItemSlot slot;
        slot.owner = owner;
        slot.pos = tile;
        EXPECT_TRUE(item_pool_add(pool, stack, slot)) << stack.id;
        return stack.id;
    }

    static Stockpile* pile() { return get_stockpile(STOCKPILE); }
    static ItemSlot& pile_slot(world_tile tile) {
        return pile()->item_slots.slots[static_cast<std::size_t>(stockpile_slot_index(pile(), tile))];
    }
    static CommittedChangeJournal* host() { return &authoritative_host.committed_changes; }
    static std::vector<CommittedWorldChange>& entries(ChunkGroup* group) { return group->committed_changes.changes; }
    static std::vector<CommittedWorldChange>& entries(CommittedChangeJournal* journal) { return journal->changes; }
    static chunk_group_id pool_of(item_id id) {
        ItemLocator locator;
        return get_item_locator(id, &locator) ? locator.pool_id : 0;
    }
    static ItemOwner owner_of(item_id id) {
        ItemOwner owner;
        get_item_owner(id, &owner);
        return owner;
    }
};

inline bool operator==(ItemOwner a, ItemOwner b) { return same_item_owner(a, b); }
inline void PrintTo(ItemOwner owner, std::ostream* os) { *os << "{" << int(owner.kind) << ", " << owner.key << "}"; }
