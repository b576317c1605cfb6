// The per-frame flush on the private PostgreSQL: what it writes of the marked tasks, stockpiles and blocks,
// in one batch with its summary line, and what a failed write leaves behind.

#include "targets/server/database/rows/db_frame_flush.h"

#include "game/object/records/block_kinds.h"
#include "game/block/resource_blocks.h"
#include "game/object/records/exchange.h"
#include "definitions/context.h"
#include "game/chunk/chunk_geometry.h"
#include "game/entity/animal_update.h"
#include "game/object/records/animals.h"
#include "game/entity/entity_lookups.h"
#include "game/object/entity_storage.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/player/authoritative_players.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_discrete_fingerprint.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class Frame_Flush : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        // Batch ids count on across connections of the process; the cases name their batches from the first.
        main_db_backend.next_batch_id = 1;
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_all_type_registries(main_db_backend).ok);
        ASSERT_EQ("", database().add_account(5, "owner"));
        world.start();
        Player player;
        init_player_defaults(&player);
        player.id = 5;
        authoritative_players[5] = player;
        owner = get_player(5);
        owner->task_manager = new TaskManager;
        init_task_manager(owner->task_manager);
        ASSERT_TRUE(db_async_start(main_db_backend));
        server_runtime_state.elapsed_seconds = 0;
    }
    void TearDown() override {
        server_runtime_state.elapsed_seconds = 0;
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_server_persistence_state();
        reset_authoritative_stockpiles();
        deinit_authoritative_players();
        world.stop();
        Fresh_Database_Test::TearDown();
    }

    Stockpile* add_stockpile(stockpile_id id) {
        Stockpile stockpile;
        stockpile.id = id;
        stockpile.owner_id = 5;
        stockpile.start = world_tile(0, 0);
        stockpile.end = world_tile(3, 1);
        stockpile.capacity = 3;
        authoritative_stockpiles[id] = stockpile;
        Stockpile* stored = get_stockpile(id);
        init_stockpile_slots(stored);
        return stored;
    }

    template <class Kind>
    Kind* add_task(task_id id, TASK_STATE state = TASK_STATE::QUEUED) {
        Kind task;
        task.task.id = id;
        task.task.owner_id = 5;
        task.task.state = state;
        task_storage_add(owner->task_manager->tasks, task);
        return task_as<Kind>(get_task(id));
    }

    Wall* add_wall(block_id id, player_id owner_id) {
        Chunk* chunk = init_chunk(chunk_key(0, 0));
        Wall wall;
        wall.block.id = id;
        wall.block.owner_id = owner_id;
        wall.block.pos = world_tile(static_cast<s64>(id % 32), 2);
        block_storage_add(&chunk->blocks, wall);
        register_block_chunk(id, chunk->key);
        return find_in_storage_by_id<Wall>(&chunk->blocks, id);
    }

    // A frame's end: the flush, then the results drained.
    void flush() {
        db_flush_frame();
        ASSERT_TRUE(db_async_drain(main_db_backend));
    }

    std::string slot_rows(stockpile_id id) {
        return database().query_value("SELECT coalesce(string_agg(x || ',' || y || ':' || item_id || '/' || state, ' ' ORDER BY x, y), '') "
                                      "FROM stockpile_slots WHERE stockpile_id = " + std::to_string(id));
    }

    Cow* add_cow(entity_id id, player_id owner_id) {
        ChunkGroup* group = Test_World::grass_chunk_in_a_group(chunk_key(0, 0))->group;
        Cow cow{};
        cow.entity.id = id;
        cow.entity.owner_id = owner_id;
        cow.entity.lifecycle_state = ENTITY_STATE::NONE;
        cow.entity.p = {100.0f, 100.0f};
        entity_storage_add(&group->entities, cow);
        register_entity_in_group(id, group);
        return kind_storage_find<Cow>(&group->entities, id);
    }

    Wheat* add_wheat(block_id id) {
        Chunk* chunk = init_chunk(chunk_key(0, 0));
        Wheat wheat;
        wheat.block.id = id;
        wheat.block.owner_id = 5;
        wheat.block.pos = world_tile(3, 7);
        wheat.wheatstate = WHEAT_STATE::GROWING;
        block_storage_add(&chunk->blocks, wheat);
        register_block_chunk(id, chunk->key);
        return find_in_storage_by_id<Wheat>(&chunk->blocks, id);
    }

    // Frames at 60 a second from elapsed time 0: each runs `step` (which changes and marks the object), then
    // the frame flush. Answers the frames whose flush wrote a row of `table_count` ("entities=1 ").
    std::vector<int> frames_written(int frames, std::string_view table_count, const std::function<void(int)>& step) {
        std::vector<int> written;
        Log_Capture capture;
        for (int frame = 0; frame < frames; ++frame) {
            server_runtime_state.elapsed_seconds = frame / 60.0;
            step(frame);
            capture.clear();
            db_flush_frame();
            std::vector<std::string> lines = capture.matching("db frame flush ");
            if (!lines.empty() && lines.front().find(table_count) != std::string::npos) written.push_back(frame);
        }
        db_async_drain(main_db_backend);
        return written;
    }

    // A frame's flush as `db_flush_frame` runs it, with its counts, and its results drained.
    DbFlushCounts flush_counted(FLUSH_PACE pace = FLUSH_PACE::PACED) {
        DbFlushCounts counts;
        main_db_backend.frame_flush_active = true;
        db_flush_dirty_queues(counts, pace);
        main_db_backend.frame_flush_active = false;
        db_async_sync_frame(main_db_backend);
        db_async_drain(main_db_backend);
        return counts;
    }

    // The commit's mark of one creature change, a drift alone or not.
    static void mark_creature(entity_id id, bool drift_only) { entity_mark_persist_dirty_marks({{id, 0, drift_only}}); }

    Test_World world;
    Player* owner = nullptr;
    std::vector<AskOrder*> orders;
};

TEST_F(Frame_Flush, MarkedObjectsGoOutInOneBatchWithItsLine) {
    Stockpile* stockpile = add_stockpile(3);
    stockpile->item_slots.slots[0].state = ITEM_SLOT_STATE::OCCUPIED;
    stockpile->item_slots.slots[0].stack_id = 77;
    stockpile->item_slots.slots[2].state = ITEM_SLOT_STATE::RESERVED;
    stockpile_mark_db_dirty(stockpile);
    task_mark_db_dirty(&add_task<WalkTask>(70)->task);
    task_mark_db_dirty(&add_task<WalkTask>(71, TASK_STATE::COMPLETED)->task);
    block_mark_persist_dirty(&add_wall(9, 5)->block);
    block_mark_persist_dirty(&add_wall(10, 0)->block);  // unowned, counter id: never written

    Log_Capture capture;
    flush();
    EXPECT_TRUE(capture.contains("[Info] [Database] db frame flush stockpiles=1 tasks=1 entities=0 items=0 blocks=1 asks=0 "
                                 "bids=0 transactions=0 deletes=0 never_submitted_deletes=0\n"));
    EXPECT_TRUE(capture.contains("db pipeline batch committed id=1 statements=6 "));
    EXPECT_FALSE(capture.contains("db pipeline batch committed id=2"));
    EXPECT_EQ("70", database().query_value("SELECT string_agg(id::text, ',') FROM tasks"));
    EXPECT_EQ("9", database().query_value("SELECT string_agg(id::text, ',') FROM blocks"));
    EXPECT_EQ("0,0:77/4 2,0:0/2", slot_rows(3));
    EXPECT_FALSE(main_db_backend.frame_flush_active);

    // Saved and clean: an unchanged frame writes nothing and logs no line.
    capture.clear();
    flush();
    EXPECT_FALSE(capture.contains("db frame flush "));
    EXPECT_FALSE(capture.contains("db pipeline batch committed"));

    // The slot rows follow the slots as they are now.
    stockpile->item_slots.slots[0] = ItemSlot{.pos = stockpile->item_slots.slots[0].pos, .state = ITEM_SLOT_STATE::NONE};
    stockpile->item_slots.slots[1].state = ITEM_SLOT_STATE::OCCUPIED;
    stockpile->item_slots.slots[1].stack_id = 78;
    stockpile_mark_db_dirty(stockpile);
    flush();
    EXPECT_EQ("1,0:78/4 2,0:0/2", slot_rows(3));
}

TEST_F(Frame_Flush, AFailedStockpileRowLeavesItsSlotRowsAndComesBack) {
    Stockpile* stockpile = add_stockpile(3);
    stockpile->item_slots.slots[0].state = ITEM_SLOT_STATE::RESERVED;
    stockpile_mark_db_dirty(stockpile);
    flush();
    ASSERT_EQ("0,0:0/2", slot_rows(3));

    // An owner without an account breaks the row: its slot replacement goes back with it.
    stockpile->owner_id = 6;
    stockpile->item_slots.slots[0].state = ITEM_SLOT_STATE::NONE;
    stockpile->item_slots.slots[1].state = ITEM_SLOT_STATE::RESERVED;
    stockpile_mark_db_dirty(stockpile);
    db_flush_frame();
    db_async_drain(main_db_backend);
    EXPECT_EQ("0,0:0/2", slot_rows(3));
    EXPECT_TRUE(stockpile_persistence_is_dirty(stockpile));

    // The next flush writes what the stockpile holds then.
    stockpile->owner_id = 5;
    for (int i = 0; i < 3 && !main_db_backend.dirty_stockpile_ids.empty(); ++i) flush();
    EXPECT_EQ("1,0:0/2", slot_rows(3));
    EXPECT_EQ("5", database().query_value("SELECT owner_id FROM stockpiles WHERE id = 3"));
}

TEST_F(Frame_Flush, AFailedTaskWriteIsWrittenAgainFromItsStateOfThen) {
    WalkTask* task = add_task<WalkTask>(70);
    task->task.location = world_tile(4, 4);
    task_mark_db_dirty(&task->task);
    // The owner is refused by its row's key; the next frame's flush writes the task as it stands then.
    task->task.owner_id = 6;
    owner->task_manager->taskqueue = {70};
    db_flush_frame();
    db_async_drain(main_db_backend);
    EXPECT_EQ("0", database().query_value("SELECT count(*) FROM tasks"));
    task->task.owner_id = 5;
    task->task.location = world_tile(8, 9);
    for (int i = 0; i < 3 && !main_db_backend.dirty_task_ids.empty(); ++i) flush();
    EXPECT_EQ("8,9", database().query_value("SELECT location_x || ',' || location_y FROM tasks WHERE id = 70"));
}

// The lines written for every batch are debug lines: the verbose level (the log file's default) keeps
// none of them, and the heartbeat's one line says what they would have said since the last one: the
// batches committed, their statements, the rows the flushes wrote and the slowest batch.
TEST_F(Frame_Flush, PerBatchLinesAreDebugLinesThatTheHeartbeatSumsUp) {
    const char* const per_batch[] = {"db frame flush stockpiles=", "db pipeline batch submitted id=", "db pipeline batch committed id="};
    struct Case {
        const char* name;
        Log_Level level;
        bool per_batch_lines;
    };
    const Case cases[] = {{"verbose", VERBOSE, false}, {"debug", VERY_VERBOSE, true}};
    {
        // The tally so far (of the connection's earlier uses in this process) is taken, as a heartbeat would.
        Log_Capture earlier;
        db_log_batch_tally(main_db_backend);
    }
    task_id next_task = 90;
    // The two frames write alike: the statements of the one whose line is seen, twice over.
    s64 statements = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task_mark_db_dirty(&add_task<WalkTask>(next_task++)->task);
        task_mark_db_dirty(&add_task<WalkTask>(next_task++)->task);
        Log_Capture capture(c.level);
        flush();
        for (const char* text : per_batch) EXPECT_EQ(c.per_batch_lines, capture.contains(text)) << text << "\n" << capture.text();
        for (const std::string& line : capture.matching("db pipeline batch committed id=")) {
            statements = 2 * std::stoll(line.substr(line.find(" statements=") + 12));
        }
    }
    ASSERT_GT(statements, 0);
    // Two frames of two rows each, one batch each, since the tally began; then nothing.
    Log_Capture heartbeat(VERBOSE);
    db_log_batch_tally(main_db_backend);
    db_log_batch_tally(main_db_backend);
    std::vector<std::string> lines = heartbeat.lines();
    ASSERT_EQ(2u, lines.size()) << heartbeat.text();
    EXPECT_THAT(lines[0], testing::MatchesRegex(R"(\[Info\] \[Database\] db pipeline since the last heartbeat: batches=2 statements=)" +
                                                std::to_string(statements) + R"( rows=4 slowest_batch_ms=[0-9]+\.[0-9]{3})" + "\n"));
    EXPECT_EQ("[Info] [Database] db pipeline since the last heartbeat: batches=0 statements=0 rows=0 slowest_batch_ms=0.000\n", lines[1]);
    // Not a line of the default console's level nor of a thread below verbose.
    Log_Capture normal(NORMAL);
    db_log_batch_tally(main_db_backend);
    EXPECT_EQ("", normal.text());
}

TEST_F(Frame_Flush, CreaturesAreWrittenWhenOwnedOrGeneratedAndTheOthersForgotten) {
    const entity_id generated = GENERATED_ID_BIT | 9;
    for (entity_id id : {entity_id(30), entity_id(31), generated}) {
        Cow* cow = add_cow(id, id == 30 ? 5 : 0);
        entity_mark_persist_dirty(&cow->entity);
    }
    Log_Capture capture;
    flush();
    EXPECT_TRUE(capture.contains("db frame flush stockpiles=0 tasks=0 entities=2 items=0 blocks=0 "));
    EXPECT_EQ("30," + std::to_string(generated),
              database().query_value("SELECT string_agg(id::text, ',' ORDER BY id) FROM entities"));
    EXPECT_EQ(nullptr, entity_persistence_state(31, false)) << "a counter id without owner is never stored";
    EXPECT_TRUE(entity_persistence_is_saved(get_entity_raw(30)));
    EXPECT_FALSE(entity_persistence_is_dirty(get_entity_raw(30)));
    EXPECT_GT(entity_persistence_state(30, false)->last_persist_time, 0.0) << "the time of its accepted write";
}

TEST_F(Frame_Flush, ATaskGivenToACreatureOfTheSameFrameCommitsWithoutARollback) {
    // The task is marked first, so only the flush's own order can put the creature's row ahead of it.
    WalkTask* task = add_task<WalkTask>(80);
    task->task.assigned_fobble_id = 40;
    task_mark_db_dirty(&task->task);
    entity_mark_persist_dirty(&add_cow(40, 5)->entity);
    Log_Capture capture;
    flush();
    EXPECT_FALSE(capture.contains("rolled back")) << capture.text();
    EXPECT_TRUE(capture.contains("db pipeline batch committed id=1 "));
    EXPECT_EQ("40", database().query_value("SELECT assigned_fobble_id FROM tasks WHERE id = 80"));
}

TEST_F(Frame_Flush, ExchangeOrdersAreWrittenByTheirStatesAndDroppedAfterTheirDelete) {
    Chunk* chunk = init_chunk(chunk_key(0, 0));
    Exchange market;
    market.block.id = 44;
    market.block.owner_id = 5;
    market.block.pos = world_tile(6, 6);
    block_storage_add(&chunk->blocks, market);
    register_block_chunk(44, chunk->key);
    block_mark_persist_dirty(&find_in_storage_by_id<Exchange>(&chunk->blocks, 44)->block);
    flush();  // the exchange's own row first: the orders refer to it
    Exchange* exchange = find_in_storage_by_id<Exchange>(&chunk->blocks, 44);

    // 71 is new, 72 changed its volume, 73 was stored and is removed, 74 was removed before it was ever
    // stored, 75 has no state and is left alone.
    struct Order_Case {
        u64 id;
        bool dirty, saved, delete_requested, removed;
    };
    const Order_Case cases[] = {{71, true, false, false, false}, {72, true, true, false, false}, {73, false, true, true, true},
                                {74, false, false, true, true}, {75, true, false, false, false}};
    ASSERT_EQ("", database().exec("INSERT INTO ask_orders (id, owner_id, exchange_id, item_type, price, volume) SELECT v, 5, 44, "
                                  "(SELECT id FROM item_types WHERE name = 'Log'), 12, 1 FROM (VALUES (72), (73)) AS t(v)"));
    for (const Order_Case& c : cases) {
        AskOrder* order = new AskOrder;
        order->id = c.id;
        order->order.owner_id = 5;
        order->order.item_type = type_of<Log>();
        order->order.price = 12;
        order->order.volume = 40;
        order->removed = c.removed;
        exchange->ask_orders[c.id] = order;
        if (c.id == 75) {
            orders.push_back(order);
            continue;
        }
        AskOrderPersistenceState* state = ask_order_persistence_state(c.id, 44, true);
        state->saved = c.saved;
        if (c.dirty) exchange_row_mark_dirty(*state);
        if (c.delete_requested) exchange_row_mark_delete(*state);
        if (!c.removed) orders.push_back(order);
    }
    // 74's create went out and was rolled back: the row cache took it when it was queued.
    main_db_backend.caches_loaded = true;
    main_db_backend.ask_order_cache.put({74, 5, 44, type_of<Log>(), 12, 40});
    Log_Capture capture;
    flush();
    EXPECT_TRUE(capture.contains("db frame flush stockpiles=0 tasks=0 entities=0 items=0 blocks=0 asks=2 bids=0 "
                                 "transactions=0 deletes=1 never_submitted_deletes=1\n"));
    EXPECT_TRUE(capture.contains("db pipeline batch committed id=2 statements=3 "));
    EXPECT_EQ("71:40,72:40", database().query_value("SELECT string_agg(id || ':' || volume, ',' ORDER BY id) FROM ask_orders"));
    EXPECT_FALSE(exchange->ask_orders.contains(73));
    EXPECT_FALSE(exchange->ask_orders.contains(74));
    EXPECT_EQ(nullptr, ask_order_persistence_state(74, 0, false));
    EXPECT_EQ(nullptr, main_db_backend.ask_order_cache.find(74)) << "not to come back at the next hydration";
    EXPECT_NE(nullptr, main_db_backend.ask_order_cache.find(71));
    EXPECT_TRUE(ask_order_persistence_state(71, 0, false)->saved);
    EXPECT_EQ(3u, exchange->ask_orders.size());
    EXPECT_TRUE(exchange_row_marks.empty()) << "every marked row was handled";

    // A row of an exchange that is not loaded waits, marked, and is written once its exchange is here.
    exchange->ask_orders[76] = orders.emplace_back(new AskOrder{.order = orders.front()->order, .id = 76});
    exchange_row_mark_dirty(*ask_order_persistence_state(76, 45, true));
    flush();
    EXPECT_THAT(exchange_row_marks, ElementsAre(ExchangeRowMark{EXCHANGE_ROW::ASK_ORDER, 76}));
    ask_order_persistence_state(76, 0, false)->exchange_id = 44;  // as if it were the exchange's
    flush();
    EXPECT_TRUE(exchange_row_marks.empty());
    EXPECT_EQ("71:40,72:40,76:40", database().query_value("SELECT string_agg(id || ':' || volume, ',' ORDER BY id) FROM ask_orders"));
    // A frame without market changes writes nothing of the market.
    Log_Capture quiet;
    flush();
    EXPECT_EQ(quiet.matching("db frame flush ").size(), 0u) << quiet.text();
}

// A grazing cow changes its position and meal timer every step; only its state changes are events. Over
// 5 s of frames its row goes out once a second and in the frame of each state change, each write
// carrying everything the cow holds then; what the last second held back the shutdown's flush writes.
TEST_F(Frame_Flush, AGrazingCowIsWrittenOnceASecondAndInTheFrameOfEachStateChange) {
    Cow* cow = add_cow(30, 5);
    struct State_Change {
        int frame;
        COW_STATE state;
        const char* stored;
    };
    const State_Change changes[] = {{60, COW_STATE::WALKING, "WALKING"}, {150, COW_STATE::EATING, "EATING"},
                                    {240, COW_STATE::IDLE, "IDLE"}};
    std::vector<std::string> stored_in_its_frame;
    std::vector<int> written = frames_written(300, "entities=1 ", [&](int frame) {
        cow->entity.p.x = 100.0f + frame * 0.01f;
        cow->target_p = {120.0f, 100.0f + frame};
        cow->eatingtimer = 5.0f - frame * 0.001f;
        for (const State_Change& change : changes) {
            if (change.frame == frame) cow->state = change.state;
        }
        entity_mark_persist_dirty(&cow->entity);
        if (frame == 61 || frame == 151 || frame == 241) {
            // The frame before this one held the change: its batch is in by now.
            db_async_drain(main_db_backend);
            stored_in_its_frame.push_back(database().query_value("SELECT data->>'state' FROM entities WHERE id = 30"));
        }
    });
    EXPECT_THAT(written, ElementsAre(0, 60, 120, 150, 210, 240));
    EXPECT_THAT(stored_in_its_frame, ElementsAre("WALKING", "EATING", "IDLE"));
    EXPECT_FLOAT_EQ(100.0f + 240 * 0.01f, std::stof(database().query_value("SELECT x FROM entities WHERE id = 30")));

    // The shutdown's flush writes the last step, paced or not.
    db_flush_frame(FLUSH_PACE::EVERYTHING);
    ASSERT_TRUE(db_async_drain(main_db_backend));
    EXPECT_FLOAT_EQ(100.0f + 299 * 0.01f, std::stof(database().query_value("SELECT x FROM entities WHERE id = 30")));
    EXPECT_FALSE(entity_persistence_is_dirty(get_entity_raw(30)));
}

// The same cow driven by its own machine: four steps a frame at 60 frames a second, each frame's published
// change marked for the database as the journal's consumers do. Over five seconds of grazing its row is
// written at most six times; each change of its state (IDLE, WALKING, EATING) is stored by the flush of its
// frame; the shutdown's flush stores where it last stood.
TEST_F(Frame_Flush, AWanderingCowsRowFollowsItsStatesInTheirFramesAndItsWalkOnceASecond) {
    Cow* cow = add_cow(31, 5);
    cow->entity.p = tile_to_world_center(world_tile(16, 16));
    cow->target_p = cow->entity.p;
    cow->state = COW_STATE::EATING;
    seed_thread_random(40);
    const f32 dt = 1.0f / 240.0f;
    struct Change {
        int frame;
        std::string state;
    };
    std::vector<Change> changes;
    std::vector<std::string> stored_in_its_frame;
    std::vector<int> written = frames_written(60 * 25, "entities=1 ", [&](int frame) {
        if (!changes.empty() && changes.back().frame == frame - 1) {
            // The frame before this one held the change: its batch is in by now.
            db_async_drain(main_db_backend);
            stored_in_its_frame.push_back(database().query_value("SELECT data->>'state' FROM entities WHERE id = 31"));
        }
        const u64 revision = cow->entity.revision;
        const COW_STATE state = cow->state;
        for (int step = 0; step < 4; ++step) update(cow, dt);
        if (cow->entity.revision != revision) entity_mark_persist_dirty(&cow->entity);
        if (cow->state != state) changes.push_back({frame, std::string(enum_value_name(cow->state))});
    });
    const auto in_first_five_seconds = std::count_if(written.begin(), written.end(), [](int f) { return f < 300; });
    EXPECT_LE(in_first_five_seconds, 6) << "grazing for five seconds";
    ASSERT_GE(changes.size(), 3u) << "grazed, thought, walked and grazed again";
    EXPECT_EQ(changes[0].state, "IDLE");
    std::vector<std::string> expected;
    for (const Change& change : changes) {
        expected.push_back(change.state);
        EXPECT_TRUE(std::find(written.begin(), written.end(), change.frame) != written.end()) << change.frame;
    }
    if (stored_in_its_frame.size() < expected.size()) expected.resize(stored_in_its_frame.size());
    EXPECT_EQ(stored_in_its_frame, expected);
    EXPECT_TRUE(std::find(expected.begin(), expected.end(), "WALKING") != expected.end());
    EXPECT_TRUE(std::find(expected.begin(), expected.end(), "EATING") != expected.end());

    db_flush_frame(FLUSH_PACE::EVERYTHING);
    ASSERT_TRUE(db_async_drain(main_db_backend));
    EXPECT_FLOAT_EQ(cow->entity.p.x, std::stof(database().query_value("SELECT x FROM entities WHERE id = 31")));
    EXPECT_FLOAT_EQ(cow->entity.p.y, std::stof(database().query_value("SELECT y FROM entities WHERE id = 31")));
}

// The same rule for a block, by the same comparison: growth waits, a change of the crop's state does not.
TEST_F(Frame_Flush, GrowingWheatIsWrittenOnceASecondAndWhenItsStateChanges) {
    Wheat* wheat = add_wheat(12);
    std::vector<int> written = frames_written(150, "blocks=1 ", [&](int frame) {
        wheat->growthprogress = frame / 150.0f;
        if (frame == 100) wheat->wheatstate = WHEAT_STATE::GROWN;
        block_mark_persist_dirty(&wheat->block);
    });
    EXPECT_THAT(written, ElementsAre(0, 60, 100));
    EXPECT_EQ("GROWN", database().query_value("SELECT data->>'wheatstate' FROM blocks WHERE id = 12"));
}

// A write that did not commit says nothing of what is stored: the change it carried goes out in the next
// flush, not a second later.
TEST_F(Frame_Flush, AStateChangeWhoseBatchRolledBackIsWrittenAgainAtOnce) {
    Cow* cow = add_cow(30, 5);
    entity_mark_persist_dirty(&cow->entity);
    flush();
    ASSERT_EQ("IDLE", database().query_value("SELECT data->>'state' FROM entities WHERE id = 30"));

    // A stockpile of an owner without an account breaks the batch that carries the cow's new state.
    cow->state = COW_STATE::WALKING;
    entity_mark_persist_dirty(&cow->entity);
    add_stockpile(3)->owner_id = 6;
    stockpile_mark_db_dirty(get_stockpile(3));
    db_flush_frame();
    db_async_drain(main_db_backend);
    ASSERT_EQ("IDLE", database().query_value("SELECT data->>'state' FROM entities WHERE id = 30"));

    // No time has passed and the cow's values equal those of the lost write.
    for (int i = 0; i < 3 && database().query_value("SELECT data->>'state' FROM entities WHERE id = 30") != "WALKING"; ++i)
        flush();
    EXPECT_EQ("WALKING", database().query_value("SELECT data->>'state' FROM entities WHERE id = 30"));
}

// What a frame does to a walking cow besides its walk.
enum class Pace_Event { STATE_CHANGE, PLAIN_MARK, STOPS, EVERYTHING, CLOCK_BACK, BATCH_FAILS, DESTROYED, REMOVED };

struct Pace_Case {
    const char* name;
    std::vector<std::pair<int, Pace_Event>> events;
    // The frames whose flush stored the cow's row.
    std::vector<int> stored;
};

// A cow walks every frame at 64 frames a second (exact times), each step marked as the commit marks a drift;
// the events of its case happen on their frames. The frames in which its row changed, and the row's values
// then, are those of a flush that compares every dirty creature with its last write every frame: a write
// in the first frame, once a second while it only walks, in the frame of a change of its state, in the
// frame of a flush of everything, at once when the clock went back or its batch failed, never once it is
// destroyed.
TEST_F(Frame_Flush, AWalkingCowsRowsAreStoredInTheFramesOfItsChangesAndOnceASecond) {
    using enum Pace_Event;
    const Pace_Case cases[] = {
            {"walks only", {}, {0, 64, 128, 192}},
            {"stops walking: the last walk is stored when due", {{20, STOPS}}, {0, 64}},
            {"a change of its state while it waits", {{80, STATE_CHANGE}}, {0, 64, 80, 144}},
            {"a mark that is not a drift, of a walk", {{30, PLAIN_MARK}, {100, PLAIN_MARK}}, {0, 64, 128, 192}},
            {"a flush of everything while it waits", {{30, EVERYTHING}}, {0, 30, 94, 158}},
            {"the clock goes back while it waits", {{70, CLOCK_BACK}}, {0, 64, 70, 134, 198}},
            {"its batch fails", {{64, BATCH_FAILS}}, {0, 65, 129, 193}},
            {"destroyed while it waits", {{30, DESTROYED}}, {0}},
            {"destroyed and removed while it waits", {{30, DESTROYED}, {40, REMOVED}}, {0}},
    };
    entity_id id = 40;
    stockpile_id breaking = 50;
    for (const Pace_Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_server_persistence_state();
        id += 1;
        breaking += 1;
        Cow* cow = add_cow(id, 5);
        cow->state = COW_STATE::WALKING;
        bool walking = true;
        f64 clock_offset = 0.0;
        std::string stored_x;
        std::vector<int> stored;
        for (int frame = 0; frame < 200; ++frame) {
            auto event = std::find_if(c.events.begin(), c.events.end(), [&](const auto& e) { return e.first == frame; });
            const bool happens = event != c.events.end();
            const Pace_Event what = happens ? event->second : STATE_CHANGE;
            if (happens && what == CLOCK_BACK) clock_offset = 0.25 - frame / 64.0;
            server_runtime_state.elapsed_seconds = clock_offset + frame / 64.0;
            if (happens && (what == STOPS || what == DESTROYED)) walking = false;
            if (happens && what == DESTROYED) cow->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
            if (happens && what == REMOVED) {
                // As the pending destroy leaves it once its row is dealt with.
                chunk_group_id group = 0;
                ASSERT_TRUE(find_entity_chunk_group_id(id, &group));
                ASSERT_TRUE(remove_entity_from_storage(&find_active_chunk_group(group)->entities, id));
                world_tilemap.entity_group_index.erase(id);
                remove_entity_persistence_state(id);
                cow = nullptr;
            }
            if (walking) {
                cow->entity.p.x += 0.25f;
                cow->target_p.y += 1.0f;
                cow->eatingtimer -= 0.001f;
                const bool state_change = happens && what == STATE_CHANGE;
                if (state_change) cow->state = cow->state == COW_STATE::WALKING ? COW_STATE::EATING : COW_STATE::WALKING;
                mark_creature(id, !state_change && !(happens && what == PLAIN_MARK));
            }
            if (happens && what == BATCH_FAILS) {
                // A stockpile of an owner without an account breaks the frame's batch.
                add_stockpile(breaking)->owner_id = 6;
                stockpile_mark_db_dirty(get_stockpile(breaking));
            }
            if (frame > 0 && c.events.size() == 1 && c.events[0] == std::pair{frame - 1, BATCH_FAILS}) {
                get_stockpile(breaking)->owner_id = 5;
                stockpile_mark_db_dirty(get_stockpile(breaking));
            }
            const DbFlushCounts counts = flush_counted(happens && what == EVERYTHING ? FLUSH_PACE::EVERYTHING : FLUSH_PACE::PACED);
            // Only a frame that sent the row can have changed it; the others are not asked, for speed.
            if (counts.entities == 0) continue;
            const std::string x = database().query_value("SELECT x FROM entities WHERE id = " + std::to_string(id));
            if (x != stored_x) {
                stored.push_back(frame);
                if (cow) {
                    EXPECT_FLOAT_EQ(cow->entity.p.x, std::stof(x)) << "frame " << frame << ": the walk of its frame";
                }
                stored_x = x;
            }
        }
        EXPECT_EQ(stored, c.stored);
    }
}

// The cost of the wait: a cow that only walks is looked at by the flush in the frame after each write
// (clean then, its mark queues it) and when its interval is over; a mark that may be more than a drift has
// it looked at in its frame.
TEST_F(Frame_Flush, AWaitingWalkerIsLookedAtOnlyWhenDueOrMarkedWithMoreThanADrift) {
    Cow* cow = add_cow(33, 5);
    std::vector<int> held;
    std::vector<int> written;
    for (int frame = 0; frame < 160; ++frame) {
        server_runtime_state.elapsed_seconds = frame / 64.0;
        cow->entity.p.x += 0.25f;
        mark_creature(33, frame != 100);
        const DbFlushCounts counts = flush_counted();
        if (counts.paced > 0) held.push_back(frame);
        if (counts.entities > 0) written.push_back(frame);
    }
    EXPECT_THAT(written, ElementsAre(0, 64, 128));
    EXPECT_THAT(held, ElementsAre(1, 65, 100, 129));

    // A flush of everything writes it, waiting or not.
    cow->entity.p.x += 0.25f;
    mark_creature(33, true);
    EXPECT_EQ(flush_counted(FLUSH_PACE::EVERYTHING).entities, 1);
    EXPECT_FALSE(entity_persistence_is_dirty(&cow->entity));
}

// A growing crop waits the same way: its growth alone leaves it waiting, its ripening is stored at once;
// it grows on after ripening here, so it is held again in the frame after that write.
TEST_F(Frame_Flush, AWaitingCropIsLookedAtOnlyWhenDueOrChanged) {
    Wheat* wheat = add_wheat(13);
    std::vector<int> held;
    std::vector<int> written;
    for (int frame = 0; frame < 100; ++frame) {
        server_runtime_state.elapsed_seconds = frame / 64.0;
        wheat->growthprogress = frame / 100.0f;
        if (frame == 90) wheat->wheatstate = WHEAT_STATE::GROWN;
        block_mark_persist_dirty_change(13, frame != 90);
        const DbFlushCounts counts = flush_counted();
        if (counts.paced > 0) held.push_back(frame);
        if (counts.blocks > 0) written.push_back(frame);
    }
    EXPECT_THAT(written, ElementsAre(0, 64, 90));
    EXPECT_THAT(held, ElementsAre(1, 65, 91)) << "held in the frame after each write";
    EXPECT_EQ("GROWN", database().query_value("SELECT data->>'wheatstate' FROM blocks WHERE id = 13"));
}

// The steps that mark themselves as a drift leave what the pace compares as it was: a walking or grazing
// animal and a growing crop, through every state of their machines.
TEST_F(Frame_Flush, AStepRecordedAsADriftLeavesTheRowsDiscreteValuesAsTheyWere) {
    // Every journal a step may record into: the host's and the groups'.
    const auto journals = [] {
        std::vector<CommittedChangeJournal*> all{committed_change_journal_of(nullptr)};
        for (ChunkGroup* group : world_tilemap.active_groups) all.push_back(&group->committed_changes);
        return all;
    };
    const auto clear_journals = [&] {
        for (CommittedChangeJournal* journal : journals()) clear_committed_change_journal(journal);
    };
    const auto recorded = [&](CommittedWorldObjectKind kind, u64 id) -> const CommittedWorldChange* {
        for (CommittedChangeJournal* journal : journals()) {
            for (const CommittedWorldChange& change : journal->changes)
                if (change.kind == kind && change.id == id) return &change;
        }
        return nullptr;
    };
    struct Counted {
        int drifts = 0;
        int others = 0;
    };

    Cow* cow = add_cow(34, 5);
    cow->entity.p = tile_to_world_center(world_tile(16, 16));
    cow->target_p = cow->entity.p;
    cow->state = COW_STATE::EATING;
    seed_thread_random(41);
    Counted cow_steps;
    for (int step = 0; step < 240 * 40; ++step) {
        clear_journals();
        const u64 before = db_entity_discrete_fingerprint(&cow->entity);
        update(cow, 1.0f / 240.0f);
        const CommittedWorldChange* change = recorded(CommittedWorldObjectKind::ENTITY, 34);
        if (!change) continue;
        if (!change->continuous_only) {
            cow_steps.others += 1;
            continue;
        }
        cow_steps.drifts += 1;
        ASSERT_EQ(before, db_entity_discrete_fingerprint(&cow->entity)) << "step " << step << " state " << enum_value_name(cow->state);
    }
    EXPECT_GT(cow_steps.drifts, 1000) << "walked and grazed";
    EXPECT_GE(cow_steps.others, 4) << "changed its state";

    const auto grow_up = [&](Block* block, auto&& step) {
        Counted steps;
        for (int i = 0; i < 2000 && steps.others < 2; ++i) {
            clear_journals();
            const u64 before = db_block_discrete_fingerprint(block);
            step();
            const CommittedWorldChange* change = recorded(CommittedWorldObjectKind::BLOCK, block->id);
            if (!change) break;
            if (!change->continuous_only) {
                steps.others += 1;
                continue;
            }
            steps.drifts += 1;
            EXPECT_EQ(before, db_block_discrete_fingerprint(block)) << "step " << i;
        }
        return steps;
    };
    Wheat* wheat = add_wheat(14);
    const Counted wheat_steps = grow_up(&wheat->block, [&] { update_block(wheat, 0.1f); });
    EXPECT_EQ(wheat->wheatstate, WHEAT_STATE::GROWN);
    EXPECT_EQ(wheat_steps.others, 1) << "ripened";
    EXPECT_GT(wheat_steps.drifts, 50);

    Chunk* home = init_chunk(chunk_key(0, 0));
    Bush bush;
    bush.block.id = 15;
    bush.block.owner_id = 5;
    bush.block.pos = world_tile(5, 7);
    bush.bushstate = BUSH_STATE::IDLE;
    block_storage_add(&home->blocks, bush);
    register_block_chunk(15, home->key);
    Bush* stored = find_in_storage_by_id<Bush>(&home->blocks, 15);
    const Counted bush_steps = grow_up(&stored->block, [&] { update_block(stored, 0.1f); });
    EXPECT_EQ(stored->bushstate, BUSH_STATE::GROWN);
    EXPECT_EQ(bush_steps.others, 2) << "started to grow, then grown";
    EXPECT_GT(bush_steps.drifts, 50);
}

}  // namespace
