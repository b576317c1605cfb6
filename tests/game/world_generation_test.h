#pragma once

// A world for the generation tests: the runtime values bound (seed 1337), the chance seeds filled and the
// server's generation hooks installed, as the start-up hook does; all of it undone afterwards.

#include "game/block/block_spawn.h"
#include "game/simulation/generated_ids.h"
#include "game/chunk/terrain.h"
#include "game/chunk/world_tile_chance.h"
#include "game/entity/entity_spawn.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

struct World_Generation : testing::Test {
    Test_World world;

    void SetUp() override {
        world.start();
        init_world_tile_chance();
        install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
    }

    void TearDown() override {
        install_chunk_lifecycle_hooks({});
        world.stop();
    }

    // A chunk outside the tile map, as a generation job holds it, with its job's storage.
    struct Job {
        std::unique_ptr<Chunk> chunk = std::make_unique<Chunk>();
        EntityStorage creatures;
        explicit Job(chunk_key key) { chunk->key = key; }
        ~Job() { reset_entity_storage(&creatures); }
    };

    static std::unique_ptr<Job> generate(chunk_key key) {
        auto job = std::make_unique<Job>(key);
        generate_chunk(job->chunk.get(), &job->creatures);
        return job;
    }

    // What was placed, in walk order: blocks by kind and tile, creatures by kind, position and id.
    struct Placed {
        const TypeInfo* kind;
        world_tile tile;
        world_pos p;
        u64 id;
        bool operator==(const Placed& other) const {
            return kind == other.kind && tile == other.tile && p == other.p && id == other.id;
        }
    };

    static std::vector<Placed> blocks_of(const Chunk* chunk) {
        std::vector<Placed> out;
        for_each_type(Block_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&chunk->blocks), [&](const Kind& block) {
                out.push_back({block.block.block_type, block.block.pos, {}, block.block.id});
            });
        });
        return out;
    }

    static std::vector<Placed> creatures_of(const EntityStorage* storage) {
        std::vector<Placed> out;
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(storage), [&](const Kind& creature) {
                out.push_back({creature.entity.entity_type, world_to_tile(creature.entity.p), creature.entity.p,
                               creature.entity.id});
            });
        });
        return out;
    }

    static s64 count_of(const std::vector<Placed>& placed, const TypeInfo* kind) {
        s64 n = 0;
        for (const Placed& p : placed) n += p.kind == kind;
        return n;
    }
};

inline void PrintTo(const World_Generation::Placed& value, std::ostream* os) {
    *os << type_display_name(value.kind) << " at " << value.tile.x << "," << value.tile.y << " id " << value.id;
}
