// Generated creatures entering the world through the whole generation pool against a real database: each
// one that joins its chunk's group has its row written (at once, or by the frame's flush while the
// pipeline runs), and one whose row was already stored keeps that row as it was.

#include "engine/platform/clock.h"
#include "game/simulation/generated_ids.h"
#include "game/chunk/terrain.h"
#include "game/chunk/world_tile_chance.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "tests/server/database/chunk_rows/chunk_rows_db_fixture.h"
#include "tests/support/log_capture.h"

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A chunk whose seed gives at least two creatures, and the first of them, learnt on a copy outside the tile
// map.
struct Seeded_Creatures {
    chunk_key key;
    Cow cow;
    bool found = false;
};

Seeded_Creatures find_chunk_with_cows() {
    Seeded_Creatures seeded;
    for (s64 x = 0; x < 64 && !seeded.found; ++x) {
        auto chunk = std::make_unique<Chunk>();
        chunk->key = chunk_key(x, 5);
        EntityStorage creatures;
        generate_chunk(chunk.get(), &creatures);
        assign_generated_entity_ids(&creatures);
        s64 cows = 0;
        bucket_array_for_each(&kind_array<Cow>(&creatures), [&](Cow& cow) {
            if (cows++ == 0) seeded.cow = cow;
        });
        if (cows >= 2) {
            seeded.key = chunk->key;
            seeded.found = true;
        }
        reset_entity_storage(&creatures);
        reset_block_storage(&chunk->blocks);
    }
    return seeded;
}

class Generated_Creature_Rows : public Chunk_Rows_Test {
protected:
    void SetUp() override {
        Chunk_Rows_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        init_world_tile_chance();
        install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
    }
    void TearDown() override {
        stop_server_chunk_generation();
        install_chunk_lifecycle_hooks({});
        Chunk_Rows_Test::TearDown();
    }

    static bool integrate_until_ready(Chunk* chunk) {
        const f64 deadline = clock_seconds() + 30.0;
        while (clock_seconds() < deadline) {
            pre_update();
            if (chunk->generation_state == ChunkGenerationState::READY) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // id -> "health,deleted" of every stored creature row.
    std::map<u64, std::string> stored_rows() {
        std::map<u64, std::string> rows;
        const std::string all = database().query_value(
            "SELECT coalesce(string_agg(id || '=' || health || ',' || deleted, ';' ORDER BY id), '') FROM entities");
        std::size_t at = 0;
        while (at < all.size()) {
            std::size_t end = all.find(';', at);
            if (end == std::string::npos) end = all.size();
            const std::string row = all.substr(at, end - at);
            const std::size_t eq = row.find('=');
            rows[static_cast<u64>(std::stoll(row.substr(0, eq)))] = row.substr(eq + 1);
            at = end + 1;
        }
        return rows;
    }
    // Generates the seeded chunk, whose first cow an earlier run stored hurt, and takes it in: every
    // creature of the group must then have its row, the stored cow the row it had.
    void check_every_creature_stored(bool pipelined) {
        Seeded_Creatures seeded = find_chunk_with_cows();
        ASSERT_TRUE(seeded.found);
        Cow stored = seeded.cow;
        stored.entity.health = 33;
        ASSERT_TRUE(db_upsert_entity(backend(), &stored.entity).ok);
        if (pipelined) {
            ASSERT_TRUE(db_async_start(backend()));
        }

        ASSERT_TRUE(start_server_chunk_generation(database().url()));
        Chunk* chunk = ensure_server_chunk_generation(seeded.key, 0, false);
        Log_Capture capture;
        ASSERT_TRUE(integrate_until_ready(chunk)) << capture.text();

        std::map<u64, std::string> expected;
        std::vector<const Entity*> creatures;
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&chunk->group->entities), [&](Kind& creature) {
                const Entity& entity = family_base<Entity>(creature);
                EXPECT_TRUE(is_generated_entity_id(entity.id)) << entity.id;
                expected[entity.id] = sprint("%,false", entity.health);
                creatures.push_back(&entity);
            });
        });
        ASSERT_GE(expected.size(), 2u);
        EXPECT_EQ("33,false", expected[seeded.cow.entity.id]) << "the stored cow, not its regenerated twin";
        if (pipelined) {
            // With the pipeline on, entering only marks them: the frame's flush writes them in its batch.
            EXPECT_EQ(1u, stored_rows().size());
            db_flush_frame();
            ASSERT_TRUE(db_async_drain(backend()));
        }
        for (const Entity* entity : creatures) EXPECT_TRUE(entity_persistence_is_saved(entity)) << entity->id;
        EXPECT_EQ(expected, stored_rows());
        EXPECT_FALSE(capture.contains("entity.persist failed")) << capture.text();
    }
};

TEST_F(Generated_Creature_Rows, WithoutThePipelineEachCreatureIsWrittenAsItEnters) { check_every_creature_stored(false); }

TEST_F(Generated_Creature_Rows, WithThePipelineTheFramesFlushWritesThem) { check_every_creature_stored(true); }

}  // namespace
