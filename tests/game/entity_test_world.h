#pragma once

// A world for the creature tests: chunk (0, 0) in one group and chunk (10, 10) in another, both READY
// grass, a loaded chunk (5, 5) in no group, and test-local id counters. Torn down after each test.

#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/object/entity_storage.h"
#include "game/simulation/authoritative_host.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

struct Entity_Test_World : testing::Test {
    Test_World world;
    ChunkGroup* group_a = nullptr;
    ChunkGroup* group_b = nullptr;

    static constexpr world_pos POS_A{3 * 32.0f + 16.0f, 4 * 32.0f + 16.0f};
    static constexpr world_pos POS_B{(10 * 32 + 1) * 32.0f, (10 * 32 + 2) * 32.0f};
    static constexpr world_pos POS_UNGROUPED{5 * 1024.0f, 5 * 1024.0f};
    static constexpr world_pos POS_UNLOADED{-100 * 32.0f, -100 * 32.0f};

    void SetUp() override {
        world.start();
        group_a = grouped_chunk(chunk_key(0, 0))->group;
        group_b = grouped_chunk(chunk_key(10, 10))->group;
        init_chunk(chunk_key(5, 5));
    }

    // The host's journal too: a creature outside every group records its changes there, and the next test
    // would find them.
    void TearDown() override {
        reset_authoritative_host();
        world.stop();
    }

    static Chunk* grouped_chunk(chunk_key key) { return Test_World::grass_chunk_in_a_group(key); }

    // A creature of the kind stored straight into the group and indexed, as a loader would; the stored copy.
    template <class Kind>
    static Kind* store(ChunkGroup* group, entity_id id, bool destroyed = false) {
        Kind creature{};
        creature.entity.id = id;
        creature.entity.lifecycle_state = destroyed ? ENTITY_STATE::DESTROYED : ENTITY_STATE::NONE;
        entity_storage_add(&group->entities, creature);
        register_entity_in_group(id, group);
        Kind* stored = nullptr;
        bucket_array_for_each(&kind_array<Kind>(&group->entities), [&](Kind& record) {
            if (record.entity.id == id) stored = &record;
        });
        return stored;
    }
};
