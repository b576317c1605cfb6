// A requested chunk through the whole generation pool against a real database: generated from the seed,
// its stored rows read ahead on a worker's connection and merged in the integrate stage, so that a felled
// tree stays felled, a grown bush stays grown, a stored creature is neither lost nor doubled, and stored
// stacks and walls come back; also after the workers' backends were killed, and with the creatures'
// stored rows unreadable.

#include "engine/platform/clock.h"
#include "game/simulation/generated_ids.h"
#include "game/chunk/terrain.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_tile_chance.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_store.h"
#include "game/object/records.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "tests/server/database/chunk_rows/chunk_rows_db_fixture.h"
#include "tests/support/log_capture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

// What the seed generates for a chunk, learnt on a copy outside the tile map.
struct Generated_Content {
    // Chunk coordinates rather than a pointer: the chunk these copies came from is gone by the
    // time a test asks the pool to generate the same key again.
    chunk_key key;
    Tree tree;
    Bush bush;
    Cow cow;
    bool found = false;
};

// Tries the chunks (0, 3) to (63, 3) in order and stops at the first that holds all three kinds.
// If none does, found stays false, so callers must check it before they use the copies.
Generated_Content find_chunk_with_a_tree_a_bush_and_a_cow() {
    Generated_Content content;
    for (s64 x = 0; x < 64 && !content.found; ++x) {
        auto chunk = std::make_unique<Chunk>();
        chunk->key = chunk_key(x, 3);
        EntityStorage creatures;
        generate_chunk(chunk.get(), &creatures);
        // Runs before the cow is copied, so content.cow already carries its generated id. The tree
        // and the bush get theirs on the copies below.
        assign_generated_entity_ids(&creatures);
        Tree* tree = nullptr;
        Bush* bush = nullptr;
        // Keeps the first tree met: once the pointer is set, later ones leave it alone. The bush
        // and the cow are picked the same way.
        bucket_array_for_each(&kind_array<Tree>(&chunk->blocks), [&](Tree& t) { tree = tree ? tree : &t; });
        bucket_array_for_each(&kind_array<Bush>(&chunk->blocks), [&](Bush& b) { bush = bush ? bush : &b; });
        Cow* cow = nullptr;
        bucket_array_for_each(&kind_array<Cow>(&creatures), [&](Cow& c) { cow = cow ? cow : &c; });
        if (tree && bush && cow) {
            content.key = chunk->key;
            content.tree = *tree;
            // The id is worked out from the block's type and position, so the same tree generated
            // later by the pool can be looked up, or found absent, under this id.
            content.tree.block.id = make_generated_block_id(type_of<Tree>(), tree->block.pos);
            content.bush = *bush;
            content.bush.block.id = make_generated_block_id(type_of<Bush>(), bush->block.pos);
            content.cow = *cow;
            content.found = true;
        }
        // The three pointers lead into these storages, so the reset has to follow the copying. It
        // also runs for chunks that lacked one of the kinds.
        reset_entity_storage(&creatures);
        reset_block_storage(&chunk->blocks);
    }
    return content;
}

class Generated_Chunk_Hydration : public Chunk_Rows_Test {
protected:
    std::unique_ptr<Log_Capture> log;

    void SetUp() override {
        Chunk_Rows_Test::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before the setup goes on.
        if (IsSkipped() || HasFatalFailure()) return;
        init_world_tile_chance();
        install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
        log = std::make_unique<Log_Capture>();
    }
    void TearDown() override {
        // The pool stops first, while the log capture, the hooks and the database fixture still
        // exist. GoogleTest also calls TearDown after a skipped SetUp, so this may run with no
        // pool started and a null log.
        stop_server_chunk_generation();
        log.reset();
        install_chunk_lifecycle_hooks({});
        Chunk_Rows_Test::TearDown();
    }

    // Calls pre_update on the test's own thread until each listed chunk is READY at the same
    // check, sleeping 2 ms between rounds. Returns false after about 30 seconds.
    static bool integrate_until_ready(const std::vector<Chunk*>& chunks) {
        const f64 deadline = clock_seconds() + 30.0;
        while (clock_seconds() < deadline) {
            pre_update();
            bool ready = true;
            for (Chunk* chunk : chunks) ready = ready && chunk->generation_state == ChunkGenerationState::READY;
            if (ready) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Counts in the group's storage, since creatures are kept there and not in the chunk as blocks
    // are.
    static s64 cows_in(ChunkGroup* group) {
        s64 count = 0;
        bucket_array_for_each(&kind_array<Cow>(&group->entities), [&](Cow&) { count += 1; });
        return count;
    }
};

TEST_F(Generated_Chunk_Hydration, AChunkComesBackWithWhatItsRowsHold) {
    Generated_Content content = find_chunk_with_a_tree_a_bush_and_a_cow();
    ASSERT_TRUE(content.found);
    // The rows of a previous run, written by the server's own writers.
    ASSERT_TRUE(db_tombstone_generated_block(backend(), &content.tree.block).ok);
    // Stands on the felled tree's own tile, so one position checks both the tombstone and the
    // stored block.
    Wall wall;
    wall.block.id = 500;
    wall.block.owner_id = 5;
    wall.block.pos = content.tree.block.pos;
    ASSERT_TRUE(db_upsert_block(backend(), &wall.block).ok);
    // The override keeps the generated id and changes only the growth. 0.5 has an exact binary
    // form, so it can be compared for equality after the round trip.
    Bush grown = content.bush;
    grown.bushstate = BUSH_STATE::GROWING;
    grown.growthprogress = 0.5f;
    ASSERT_TRUE(db_upsert_generated_block_override(backend(), &grown.block).ok);
    // Same id as the generated cow, but 3 further along x and with health 33, so the assertions
    // can tell which of the two was kept.
    Cow moved = content.cow;
    moved.entity.p.x += 3.0f;
    moved.entity.health = 33;
    ASSERT_TRUE(db_upsert_entity(backend(), &moved.entity).ok);
    const world_tile log_tile = chunk_tile_to_world_tile(content.key, vec2l{1, 1});
    // exec gives back the error text, empty on success. The slot row takes world tile coordinates,
    // hence the conversion from tile (1, 1) of the chunk.
    ASSERT_EQ("", database().exec(sprint("INSERT INTO item_stacks (id, owner_id, item_type, count, state) VALUES "
                                         "(600, 5, %, 6, 0); INSERT INTO item_slots VALUES (600, 1, 9, %, %, 0, 4)",
                                         registry_id("item_types", "Log"), log_tile.x, log_tile.y)));

    // Started only after the rows are written, because a worker reads them ahead of integration
    // and a later row could be missed.
    ASSERT_TRUE(start_server_chunk_generation(database().url()));
    Chunk* chunk = ensure_server_chunk_generation(content.key, 0, false);
    ASSERT_TRUE(integrate_until_ready({chunk})) << log->text();

    EXPECT_EQ(block_storage_find(&chunk->blocks, content.tree.block.id), nullptr);
    const Block* standing = find_block_in_storage_by_pos(&chunk->blocks, content.tree.block.pos);
    ASSERT_NE(standing, nullptr);
    EXPECT_EQ(standing->id, 500u);
    EXPECT_TRUE(block_persistence_is_saved(standing));
    Bush* bush = find_in_storage_by_id<Bush>(&chunk->blocks, content.bush.block.id);
    ASSERT_NE(bush, nullptr);
    EXPECT_EQ(bush->growthprogress, 0.5f);
    // The stored cow, once, where its row puts it; the regenerated one was left out.
    Entity* cow = get_entity(content.cow.entity.id);
    ASSERT_NE(cow, nullptr);
    EXPECT_EQ(cow->p, moved.entity.p);
    EXPECT_EQ(cow->health, 33);
    // Two here would mean that the generated and the stored cow both got in under the one id.
    EXPECT_EQ(chunk->group->entities.by_id[content.cow.entity.id].count, 1);
    ItemOwner owner;
    ASSERT_TRUE(get_item_owner(600, &owner));
    // A stack on the ground belongs to the chunk's group, whatever owner_id its row has (5 here).
    EXPECT_EQ(owner.key, chunk->group->id);
    EXPECT_EQ(log->matching(sprint("chunk.hydrate timing chunk=%", content.key)).size(), 1u) << log->text();
}

TEST_F(Generated_Chunk_Hydration, ChunksAfterTheWorkersBackendsWereKilledStillReadTheirRows) {
    // The pool must be running before the pids are gathered, as they are read from its open
    // connections.
    ASSERT_TRUE(start_server_chunk_generation(database().url()));
    std::string pids;
    for (PostgresBackend& worker : chunk_generation_connections)
        pids += (pids.empty() ? "" : ",") + std::to_string(PQbackendPID(worker.conn));
    // A stack on the ground of each of sixteen chunks.
    for (s64 i = 0; i < 16; ++i) {
        // Stack 700 + i lies in chunk (i, -9): for i = 3, stack 703 in chunk (3, -9). The final
        // loop relies on this pairing.
        const world_tile tile = chunk_tile_to_world_tile(chunk_key(i, -9), vec2l{0, 0});
        ASSERT_EQ("", database().exec(sprint("INSERT INTO item_stacks (id, owner_id, item_type, count, state) VALUES "
                                             "(%, 5, %, 1, 0); INSERT INTO item_slots VALUES (%, 1, 1, %, %, 0, 4)",
                                             700 + i, registry_id("item_types", "Log"), 700 + i, tile.x, tile.y)));
    }
    // With a timeout, pg_terminate_backend waits up to 5000 ms and is true only once the backend
    // has ended, so the connections are dead before a chunk is requested. The expected 8 is tied
    // to the pool's number of connections.
    ASSERT_EQ("8", database().query_value("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 5000)) FROM "
                                          "pg_stat_activity WHERE pid IN (" + pids + ")"));

    // Sixteen requests over eight dead connections are queued before the first integration.
    std::vector<Chunk*> chunks;
    for (s64 i = 0; i < 16; ++i) chunks.push_back(ensure_server_chunk_generation(chunk_key(i, -9), 0, false));
    ASSERT_TRUE(integrate_until_ready(chunks)) << log->text();
    for (s64 i = 0; i < 16; ++i) {
        ItemOwner owner;
        // A chunk can become READY without its rows, so readiness alone proves nothing; the stack
        // being known shows they were read.
        ASSERT_TRUE(get_item_owner(static_cast<item_id>(700 + i), &owner)) << i;
        EXPECT_EQ(owner.key, chunks[static_cast<std::size_t>(i)]->group->id) << i;
    }
}

TEST_F(Generated_Chunk_Hydration, UnreadableCreatureRowsKeepEveryGeneratedCreatureOut) {
    Generated_Content content = find_chunk_with_a_tree_a_bush_and_a_cow();
    ASSERT_TRUE(content.found);
    // Statements that name the deleted column now fail, while the block tables are untouched. No
    // row is stored for the cow: even a creature that was never saved must stay out when that
    // cannot be established.
    ASSERT_EQ("", database().exec("ALTER TABLE entities RENAME COLUMN deleted TO removed"));
    ASSERT_TRUE(start_server_chunk_generation(database().url()));
    Chunk* chunk = ensure_server_chunk_generation(content.key, 0, false);
    ASSERT_TRUE(integrate_until_ready({chunk})) << log->text();
    // The text ends at "candidates=" so that the check does not depend on how many creatures the
    // chunk generated.
    EXPECT_TRUE(log->contains(sprint("[Warning] [Content] Skipping generated entity integration for chunk % because "
                                     "persisted-id prefetch failed (candidates=",
                                     content.key)))
        << log->text();
    EXPECT_EQ(cows_in(chunk->group), 0);
    EXPECT_EQ(get_entity(content.cow.entity.id), nullptr);
    // The chunk still came up with its generated blocks.
    EXPECT_NE(find_in_storage_by_id<Bush>(&chunk->blocks, content.bush.block.id), nullptr);
}

}  // namespace
