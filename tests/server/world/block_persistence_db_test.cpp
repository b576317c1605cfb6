// The block persistence pass and the generated-block checkpoint over a small world of READY chunks, with
// the checkpoint's clock given by the test.

#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/tilemap.h"
#include "game/block/block_removal.h"
#include "game/object/block_storage.h"
#include "game/object/records.h"
#include "game/simulation/authoritative_host.h"
#include "game/chunk/committed_change_recorders.h"
#include "targets/server/adapters/world/block_persistence.h"
#include "targets/server/adapters/world/generated_block_checkpoint_index.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

u64 generated(u64 n) { return GENERATED_ID_BIT | n; }

class Block_Persistence : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        generated_block_checkpoint_cursor = 0;
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_block_types(main_db_backend).ok);
        ASSERT_EQ("", database().add_account(5, "owner"));
        world.start();
    }
    void TearDown() override {
        world.stop();
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_server_persistence_state();
        generated_block_checkpoint_cursor = 0;
        Fresh_Database_Test::TearDown();
    }

    Chunk* ready_chunk(chunk_key key) {
        Chunk* chunk = init_chunk(key);
        chunk->generation_state = ChunkGenerationState::READY;
        return chunk;
    }

    template <class Kind>
    Kind* add(Chunk* chunk, u64 id, player_id owner = 0) {
        Kind block;
        block.block.id = id;
        block.block.owner_id = owner;
        block.block.pos = {chunk->key.x * 32, chunk->key.y * 32};
        block_storage_add(&chunk->blocks, block);
        return find_in_storage_by_id<Kind>(&chunk->blocks, id);
    }

    // The flush writes marked blocks and marks them saved; the checkpoint tests stand in for it.
    static void flush_marks() {
        for (u64 id : main_db_backend.dirty_block_ids) block_persistence_mark_saved_id(id);
        main_db_backend.dirty_block_ids.clear();
    }

    std::string rows() {
        return database().query_value("SELECT coalesce(string_agg(id::text || ':' || generated, ',' ORDER BY id), '') FROM blocks");
    }

    Test_World world;
};

TEST_F(Block_Persistence, TwentyDueBushesAreMarkedEightAtATimeFromTheCursorAndTheWalkWraps) {
    Chunk* chunk = ready_chunk({1, 1});
    std::vector<Bush*> bushes;
    for (u64 i = 0; i < 20; ++i) bushes.push_back(add<Bush>(chunk, generated(i + 1)));

    // The first visit only starts every bush's clock.
    EXPECT_EQ(0, checkpoint_generated_blocks_at(10.0));
    EXPECT_EQ(0, generated_block_checkpoint_cursor);
    EXPECT_EQ(10.0, block_persistence_checkpoint_time(&bushes[19]->block));

    Log_Capture capture(VERBOSE);
    EXPECT_EQ(8, checkpoint_generated_blocks_at(15.0));
    EXPECT_EQ(8, generated_block_checkpoint_cursor);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i < 8, block_persistence_is_dirty(&bushes[i]->block)) << i;
    EXPECT_EQ(std::vector<std::string>{"[Info] [Database] generated_block.checkpoint marked=8 cursor=8 total=20\n"},
              capture.lines());
    flush_marks();

    EXPECT_EQ(8, checkpoint_generated_blocks_at(15.0));
    EXPECT_EQ(16, generated_block_checkpoint_cursor);
    flush_marks();

    // Four from the cursor to the end, then the wrap from 0 takes the first four marked at 15.0.
    EXPECT_EQ(8, checkpoint_generated_blocks_at(20.0));
    EXPECT_EQ(4, generated_block_checkpoint_cursor);
    for (int i : {16, 17, 18, 19, 0, 1, 2, 3}) EXPECT_TRUE(block_persistence_is_dirty(&bushes[i]->block)) << i;
    for (int i : {4, 5, 6, 7, 8, 15}) EXPECT_FALSE(block_persistence_is_dirty(&bushes[i]->block)) << i;
    EXPECT_EQ(20.0, block_persistence_checkpoint_time(&bushes[0]->block));
}

TEST_F(Block_Persistence, CheckpointTimingStateAndCursorRules) {
    Chunk* chunk = ready_chunk({0, 0});
    Bush* growing = add<Bush>(chunk, generated(1));
    Bush* idle = add<Bush>(chunk, generated(2));
    idle->bushstate = BUSH_STATE::IDLE;
    Bush* counter = add<Bush>(chunk, 50);
    Bush* destroyed = add<Bush>(chunk, generated(3));
    destroyed->block.state = BLOCK_STATE::DESTROYED;
    Tree* tree = add<Tree>(chunk, generated(4));
    // A chunk that is still generating is neither visited nor counted.
    Chunk* generating = init_chunk({5, 5});
    generating->generation_state = ChunkGenerationState::GENERATING_TILES;
    Bush* unseen = add<Bush>(generating, generated(5));

    EXPECT_EQ(0, checkpoint_generated_blocks_at(1.0));
    EXPECT_EQ(0.0, block_persistence_checkpoint_time(&unseen->block));
    EXPECT_EQ(0.0, block_persistence_checkpoint_time(&counter->block));
    EXPECT_EQ(0.0, block_persistence_checkpoint_time(&destroyed->block));
    EXPECT_EQ(1.0, block_persistence_checkpoint_time(&tree->block));

    EXPECT_EQ(0, checkpoint_generated_blocks_at(5.999));
    EXPECT_FALSE(block_persistence_is_dirty(&growing->block));
    EXPECT_EQ(1, checkpoint_generated_blocks_at(6.0));
    EXPECT_TRUE(block_persistence_is_dirty(&growing->block));
    // Only growing bushes are marked; an idle one keeps its time, so it is marked once it grows.
    EXPECT_FALSE(block_persistence_is_dirty(&idle->block));
    EXPECT_EQ(1.0, block_persistence_checkpoint_time(&idle->block));
    EXPECT_FALSE(block_persistence_is_dirty(&tree->block));
    // A dirty bush is not marked again.
    EXPECT_EQ(0, checkpoint_generated_blocks_at(60.0));
    // A block's change is recorded when it is made; that is how the checkpoint learns that it grows again.
    idle->bushstate = BUSH_STATE::GROWING;
    ASSERT_TRUE(record_block_committed_change(&idle->block, CommittedWorldOperation::UPDATE));
    reset_committed_change_journal(&authoritative_host.committed_changes);
    EXPECT_EQ(1, checkpoint_generated_blocks_at(60.0));
    // Four live blocks (the destroyed one is not counted): the cursor is past the last mark...
    EXPECT_EQ(2, generated_block_checkpoint_cursor);
    // ...and a cursor past the total comes back to 0 even without a mark.
    generated_block_checkpoint_cursor = 100;
    EXPECT_EQ(0, checkpoint_generated_blocks_at(61.0));
    EXPECT_EQ(0, generated_block_checkpoint_cursor);
    // Once the state tables are reset, every generated block gets its first visit again.
    reset_server_persistence_state();
    EXPECT_EQ(0, checkpoint_generated_blocks_at(70.0));
    EXPECT_EQ(70.0, block_persistence_checkpoint_time(&tree->block));
    EXPECT_EQ(70.0, block_persistence_checkpoint_time(&growing->block));
}

TEST_F(Block_Persistence, BlocksPastTheEighthMarkAreVisitedByALaterCall) {
    Chunk* chunk = ready_chunk({0, 0});
    std::vector<Bush*> bushes;
    for (u64 i = 0; i < 9; ++i) {
        bushes.push_back(add<Bush>(chunk, generated(i + 1)));
        block_persistence_set_checkpoint_time(&bushes.back()->block, 1.0);
    }
    Tree* tree = add<Tree>(chunk, generated(50));  // kinds in order: after every bush
    EXPECT_EQ(8, checkpoint_generated_blocks_at(10.0));
    EXPECT_EQ(0.0, block_persistence_checkpoint_time(&tree->block));
    EXPECT_EQ(1, checkpoint_generated_blocks_at(10.0));
    EXPECT_EQ(10.0, block_persistence_checkpoint_time(&tree->block));
    EXPECT_EQ(9, generated_block_checkpoint_cursor);
}

// The checkpoint visits only the blocks its index names; a walk of every block is the rule. Over a world
// whose blocks change between frames in every way the game changes them (recorded changes of state,
// destruction, removal, new blocks, a chunk that becomes READY, the state tables reset, flushes that come
// late), both give the same marks, cursor and total in every frame, and leave every block with the same
// checkpoint time and dirty flag.
struct Checkpoint_Script_World {
    std::vector<Chunk*> chunks;
    Chunk* late = nullptr;  // READY only from frame 12
};

template <class Kind>
Kind* place(Chunk* chunk, u64 id, s64 tile, auto&& adjust) {
    Kind block{};
    block.block.id = id;
    block.block.pos = {chunk->key.x * 32 + tile % 32, chunk->key.y * 32 + tile / 32};
    adjust(block);
    EXPECT_TRUE(insert_block_into_world_storage(chunk, block));
    return find_in_storage_by_id<Kind>(&chunk->blocks, id);
}

Checkpoint_Script_World build_checkpoint_world() {
    Checkpoint_Script_World made;
    for (s64 c = 0; c < 3; ++c) {
        Chunk* chunk = init_chunk({c, 0});
        chunk->generation_state = ChunkGenerationState::READY;
        for (s64 i = 0; i < 40; ++i) {
            const u64 id = generated(static_cast<u64>(c * 100 + i + 1));
            switch (i % 5) {
            case 0: place<Tree>(chunk, id, i, [](Tree&) {}); break;
            case 1: place<Bush>(chunk, id, i, [&](Bush& b) { b.bushstate = i % 3 == 0 ? BUSH_STATE::GROWN : BUSH_STATE::GROWING; }); break;
            case 2: place<Bush>(chunk, id, i, [](Bush&) {}); break;
            case 3: place<Wall>(chunk, static_cast<u64>(c * 100 + i + 1), i, [](Wall& w) { w.block.owner_id = 5; }); break;
            default: place<IronOre>(chunk, id, i, [](IronOre&) {}); break;
            }
        }
        made.chunks.push_back(chunk);
    }
    made.late = init_chunk({0, 1});
    made.late->generation_state = ChunkGenerationState::GENERATING_TILES;
    for (s64 i = 0; i < 10; ++i) place<Bush>(made.late, generated(static_cast<u64>(900 + i)), i, [](Bush&) {});
    return made;
}

template <class Kind>
Kind* find_kind(Chunk* chunk, u64 id) { return find_in_storage_by_id<Kind>(&chunk->blocks, id); }

// Changes the world before frame `frame` through the game's own paths.
void change_checkpoint_world(Checkpoint_Script_World& world, int frame) {
    using enum CommittedWorldOperation;
    Chunk* first = world.chunks[0];
    Chunk* second = world.chunks[1];
    switch (frame) {
    case 5: {  // a grown bush is gathered and grows again; a growing one finishes
        Bush* grown = find_kind<Bush>(first, generated(2));
        grown->bushstate = BUSH_STATE::GROWING;
        record_block_committed_change(&grown->block, UPDATE);
        Bush* growing = find_kind<Bush>(first, generated(7));
        growing->bushstate = BUSH_STATE::GROWN;
        record_block_committed_change(&growing->block, UPDATE);
        break;
    }
    case 8: {  // a tree is felled (destroyed, still stored), a bush is removed, a wall is built
        Tree* tree = find_kind<Tree>(first, generated(1));
        tree->block.state = BLOCK_STATE::DESTROYED;
        record_block_committed_change(&tree->block, DESTROY);
        EXPECT_TRUE(remove_block_from_world(world_tile(32, 0), generated(103)));
        place<Wall>(second, 777, 100, [](Wall& w) { w.block.owner_id = 5; });
        break;
    }
    case 12: world.late->generation_state = ChunkGenerationState::READY; note_chunk_blocks_changed(world.late); break;
    case 20: reset_server_persistence_state(); break;
    default: break;
    }
}

std::string checkpoint_trace(s64 marked, s64 cursor, s64 total) {
    std::string trace = sprint("marked=% cursor=% total=%", marked, cursor, total);
    std::vector<std::pair<u64, std::string>> blocks;
    for_each_loaded_chunk([&](Chunk& chunk) {
        for_each_type(Block_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&chunk.blocks), [&](Kind& block) {
                blocks.emplace_back(block.block.id, sprint(" %:%:%", block.block.id, block_persistence_checkpoint_time(&block.block),
                                                           block_persistence_is_dirty(&block.block)));
            });
        });
    });
    std::sort(blocks.begin(), blocks.end());
    for (const auto& [id, text] : blocks) trace += text;
    return trace;
}

TEST_F(Block_Persistence, TheIndexedCheckpointMarksWhatAWalkOfEveryBlockMarks) {
    constexpr int FRAMES = 30;
    auto run = [&](bool indexed) {
        world.stop();
        reset_server_persistence_state();
        world.start();
        generated_block_checkpoint_cursor = 0;
        Checkpoint_Script_World made = build_checkpoint_world();
        std::vector<std::string> traces;
        f64 now = 1.0;
        for (int frame = 0; frame < FRAMES; ++frame) {
            change_checkpoint_world(made, frame);
            s64 marked = 0;
            s64 total = 0;
            if (indexed) {
                marked = checkpoint_generated_blocks_at(now);
                total = refresh_generated_block_checkpoint_index(now);
            } else {
                // The walk of every block, as the checkpoint made it before it had an index.
                const s64 cursor = generated_block_checkpoint_cursor;
                CheckpointRange range;
                range.next_cursor = cursor;
                checkpoint_generated_blocks_range(cursor, -1, now, range);
                total = range.total;
                if (total > 0 && range.marked < CHECKPOINT_MARKS_PER_CALL && cursor > 0)
                    checkpoint_generated_blocks_range(0, std::min(cursor, total), now, range);
                generated_block_checkpoint_cursor = (total <= 0 || range.next_cursor >= total) ? 0 : range.next_cursor;
                marked = range.marked;
            }
            traces.push_back(checkpoint_trace(marked, generated_block_checkpoint_cursor, total));
            // The flush writes the marks of most frames; some frames' marks stay dirty into the next.
            if (frame % 4 != 3) flush_marks();
            now += 1.3;
        }
        reset_committed_change_journal(&authoritative_host.committed_changes);
        return traces;
    };
    const std::vector<std::string> walked = run(false);
    const std::vector<std::string> indexed = run(true);
    ASSERT_EQ(walked.size(), indexed.size());
    s64 frames_with_marks = 0;
    for (std::size_t frame = 0; frame < walked.size(); ++frame) {
        EXPECT_EQ(indexed[frame], walked[frame]) << "frame " << frame;
        if (walked[frame].rfind("marked=0 ", 0) != 0) frames_with_marks += 1;
    }
    EXPECT_GT(frames_with_marks, 10) << "the script must make the checkpoint work";
}

TEST_F(Block_Persistence, CheckpointWaitsWhileThePipelineHasWorkAndNeedsAConnection) {
    Chunk* chunk = ready_chunk({0, 0});
    Bush* bush = add<Bush>(chunk, generated(1));
    block_persistence_set_checkpoint_time(&bush->block, 1.0);
    generated_block_checkpoint_cursor = 0;
    ASSERT_TRUE(db_async_start(main_db_backend));
    ASSERT_TRUE(db_async_send_params(main_db_backend, "update", "scratch", 1, "SELECT 1", 0, nullptr, nullptr, nullptr,
                                     nullptr, 0, PGRES_TUPLES_OK));
    EXPECT_EQ(0, checkpoint_generated_blocks_at(100.0));
    EXPECT_FALSE(block_persistence_is_dirty(&bush->block));
    ASSERT_TRUE(db_async_drain(main_db_backend));
    EXPECT_EQ(1, checkpoint_generated_blocks_at(100.0));

    db_disconnect(main_db_backend);
    block_persistence_mark_saved(&bush->block);
    EXPECT_EQ(0, checkpoint_generated_blocks_at(200.0));
    EXPECT_EQ(0, persist_dirty_blocks(true));
    EXPECT_FALSE(block_persistence_is_dirty(&bush->block));
}

TEST_F(Block_Persistence, ThePassWritesOwnedBlocksWhenForcedOrDirtyAndGeneratedOnesOnlyWhenDirty) {
    Chunk* chunk = ready_chunk({0, 0});
    Wall* owned = add<Wall>(chunk, 10, 5);
    Wall* owned_dirty = add<Wall>(chunk, 11, 5);
    Tree* generated_clean = add<Tree>(chunk, generated(1));
    Tree* generated_dirty = add<Tree>(chunk, generated(2));
    Wall* unowned_counter = add<Wall>(chunk, 12);
    block_mark_persist_dirty(&owned_dirty->block);
    block_mark_persist_dirty(&generated_dirty->block);
    block_mark_persist_dirty(&unowned_counter->block);

    struct Case {
        const char* name;
        Block* block;
        bool force;
        bool written;
    };
    const Case cases[] = {
        {"owned clean, unforced", &owned->block, false, false},
        {"generated clean, forced", &generated_clean->block, true, false},
        {"unowned counter id, forced and dirty", &unowned_counter->block, true, false},
        {"owned dirty, unforced", &owned_dirty->block, false, true},
        {"generated dirty, unforced", &generated_dirty->block, false, true},
        {"owned clean, forced", &owned->block, true, true},
    };
    for (const Case& c : cases) {
        bool result = false;
        for_each_type(Block_Kinds{}, [&]<class Kind>() {
            if (c.block->block_type == type_of<Kind>()) result = persist_block_if_needed(reinterpret_cast<Kind*>(c.block), c.force);
        });
        EXPECT_EQ(c.written, result) << c.name;
        if (c.written) {
            // Written blocking: saved and clean.
            EXPECT_TRUE(block_persistence_is_saved(c.block)) << c.name;
            EXPECT_FALSE(block_persistence_is_dirty(c.block)) << c.name;
        }
    }
    EXPECT_EQ(std::to_string(10) + ":false,11:false," + std::to_string(static_cast<s64>(generated(2))) + ":true", rows());
    EXPECT_TRUE(block_persistence_is_dirty(&unowned_counter->block));
}

TEST_F(Block_Persistence, PassCountsLogsAndKeepsAFailedBlockDirty) {
    Chunk* chunk = ready_chunk({0, 0});
    add<Wall>(chunk, 10, 5);
    Wall* orphan = add<Wall>(chunk, 11, 404);  // no such user: the server refuses the row
    add<Bush>(chunk, generated(1));
    Chunk* generating = init_chunk({3, 3});
    generating->generation_state = ChunkGenerationState::FINALIZING;
    add<Wall>(generating, 13, 5);
    block_mark_persist_dirty(&orphan->block);

    Log_Capture capture;
    EXPECT_EQ(1, persist_dirty_blocks(true));
    EXPECT_TRUE(capture.contains("[Error] [Database] block.persist failed id=11 type=Wall owner=404 pos=(0, 0) error=upsert.blocks failed: "))
        << capture.text();
    EXPECT_TRUE(capture.contains("[Info] [Database] block.persist flush force=true rows=1"));
    EXPECT_TRUE(block_persistence_is_dirty(&orphan->block));
    EXPECT_EQ("10:false", rows());

    // Unforced with nothing to write: no line at all.
    capture.clear();
    database().add_account(404, "late");
    EXPECT_EQ(1, persist_dirty_blocks(false));
    EXPECT_EQ(0, persist_dirty_blocks(false));
    EXPECT_EQ(std::vector<std::string>{"[Info] [Database] block.persist flush force=false rows=1\n"},
              capture.matching("block.persist"));
}

TEST_F(Block_Persistence, InPipelineModeTheForcedPassOnlyMarksAndTheFlushWritesAndSaves) {
    Chunk* chunk = ready_chunk({0, 0});
    Wall* owned = add<Wall>(chunk, 10, 5);
    ASSERT_TRUE(db_async_start(main_db_backend));
    EXPECT_EQ(1, persist_dirty_blocks(true));
    EXPECT_TRUE(block_persistence_is_dirty(&owned->block));
    EXPECT_FALSE(block_persistence_is_saved(&owned->block));
    EXPECT_EQ(std::vector<u64>{10}, main_db_backend.dirty_block_ids);
    EXPECT_FALSE(db_async_has_pending_work());

    // During a flush the write is queued and counts as gone out.
    main_db_backend.frame_flush_active = true;
    EXPECT_TRUE(persist_block_if_needed(owned, false));
    main_db_backend.frame_flush_active = false;
    EXPECT_TRUE(block_persistence_is_saved(&owned->block));
    EXPECT_FALSE(block_persistence_is_dirty(&owned->block));
    ASSERT_TRUE(db_async_drain(main_db_backend));
    EXPECT_EQ("10:false", rows());
}

}  // namespace
