// The chunk-generation pool against a real database: its eight connections, a start refused part-way,
// the persistence fence on the main connection (which holds a chunk, never a frame), and workers that lose
// their connections.

#include "engine/platform/clock.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_tile_chance.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/rows/db_world_clock.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_cluster.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

class Generation_Pool : public Fresh_Database_Test {
protected:
    Test_World world;
    std::unique_ptr<Log_Capture> log;
    std::string role;

    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        world.start();
        init_world_tile_chance();
        install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
        log = std::make_unique<Log_Capture>();
    }
    void TearDown() override {
        if (!log) return Fresh_Database_Test::TearDown();
        stop_server_chunk_generation();
        deinit_authoritative_players();
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        log.reset();
        install_chunk_lifecycle_hooks({});
        world.stop();
        // A role owns nothing here, so it can go before the database does.
        if (!role.empty()) database().exec("DROP ROLE IF EXISTS " + role);
        Fresh_Database_Test::TearDown();
    }

    static bool integrate_until(const std::function<bool()>& done, f64 seconds = 30.0) {
        const f64 deadline = clock_seconds() + seconds;
        while (clock_seconds() < deadline) {
            pre_update();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    static std::vector<int> worker_pids() {
        std::vector<int> pids;
        for (PostgresBackend& backend : chunk_generation_connections) pids.push_back(backend.conn ? PQbackendPID(backend.conn) : 0);
        return pids;
    }
};

TEST_F(Generation_Pool, StartOpensEightConnectionsAndStopClosesThem) {
    ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
    ASSERT_TRUE(start_server_chunk_generation(database().url())) << log->text();
    EXPECT_EQ(log->matching("[Info] [Database] Chunk generation ready with 8 worker-owned database connections.").size(), 1u);
    EXPECT_EQ(database().sessions(), 9) << "the main connection and eight workers'";
    EXPECT_EQ(chunk_generation_database_url, database().url());
    for (PostgresBackend& backend : chunk_generation_connections) {
        ASSERT_NE(backend.conn, nullptr);
        EXPECT_FALSE(backend.pipeline_active);
        EXPECT_EQ(PQpipelineStatus(backend.conn), PQ_PIPELINE_OFF);
    }
    stop_server_chunk_generation();
    EXPECT_EQ(database().sessions_once_settled(1), 1);
    for (PostgresBackend& backend : chunk_generation_connections) EXPECT_EQ(backend.conn, nullptr);
    EXPECT_FALSE(chunk_generation_pool.created());
}

TEST_F(Generation_Pool, AStartRefusedPartWayClosesWhatItOpened) {
    role = "limited_" + database().name();
    ASSERT_EQ("", database().exec("CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 5"));
    const std::string url = database().url() + " user=" + role;
    EXPECT_FALSE(start_server_chunk_generation(url));
    EXPECT_FALSE(log->contains("Chunk generation ready"));
    EXPECT_TRUE(log->contains("[Error] [Database] Connection to database failed:")) << log->text();
    EXPECT_FALSE(chunk_generation_pool.created());
    for (PostgresBackend& backend : chunk_generation_connections) EXPECT_EQ(backend.conn, nullptr);
    EXPECT_EQ(database().sessions_once_settled(0, " AND usename = '" + role + "'"), 0) << "the five opened are closed";
    // A later stop only resets the records.
    stop_server_chunk_generation();
    for (PostgresBackend& backend : chunk_generation_connections) EXPECT_EQ(backend.conn, nullptr);
}

// Another session's lock on the table a write in flight goes to: the write's batch has no outcome until
// the lock goes.
class Table_Lock {
public:
    Table_Lock(const std::string& url, const std::string& table) : conn_(PQconnectdb(url.c_str())) {
        held_ = PQstatus(conn_) == CONNECTION_OK && run("BEGIN") && run("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
    }
    ~Table_Lock() { PQfinish(conn_); }
    Table_Lock(const Table_Lock&) = delete;
    Table_Lock& operator=(const Table_Lock&) = delete;
    bool held() const { return held_; }
    bool release() { return run("COMMIT"); }

private:
    bool run(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok;
    }
    PGconn* conn_;
    bool held_ = false;
};

TEST_F(Generation_Pool, AChunkWaitsForTheWritesBeforeItWhileTheFramesGoOn) {
    ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
    ASSERT_TRUE(run_migrations(main_db_backend).ok);
    ASSERT_TRUE(db_async_start(main_db_backend));
    ASSERT_TRUE(start_server_chunk_generation(database().url()));
    auto frame = [] {
        db_async_pump(main_db_backend);
        pre_update();
    };
    {
        Table_Lock lock(database().url(), "world_clock");
        ASSERT_TRUE(lock.held());
        // A write in flight that the worker must find stored.
        db_upsert_world_clock(main_db_backend, 50000.0);
        db_async_sync_frame(main_db_backend);

        authoritative_players[4].id = 4;
        const f64 asked = clock_seconds();
        Chunk* chunk = ensure_server_chunk_generation({3, 3}, 4, true);
        ASSERT_NE(chunk, nullptr);
        EXPECT_LT(clock_seconds() - asked, 1.0) << "the call never waits for the database";
        EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
        EXPECT_EQ(server_chunk_waiter_count({3, 3}), 1);
        EXPECT_EQ(chunk_generation_fenced_count(), 1);
        // A second request neither queues it twice nor waits.
        EXPECT_EQ(ensure_server_chunk_generation({3, 3}, 0, false), chunk);
        EXPECT_EQ(chunk_generation_fenced_count(), 1);
        const f64 frames_from = clock_seconds();
        for (int i = 0; i < 20; ++i) frame();
        EXPECT_LT(clock_seconds() - frames_from, 2.0) << "frames go on while the write waits";
        EXPECT_EQ(chunk_generation_fenced_count(), 1);
        EXPECT_FALSE(log->contains("server_generation_queued key=(3, 3)")) << "no worker reads before the write is stored";

        ASSERT_TRUE(lock.release());
        ASSERT_TRUE(integrate_until([&] {
            db_async_pump(main_db_backend);
            return chunk->generation_state == ChunkGenerationState::READY;
        })) << log->text();
        EXPECT_EQ(chunk_generation_fenced_count(), 0);
        EXPECT_EQ("50000", database().query_value("SELECT elapsed_game_seconds FROM world_clock WHERE id = 1"));
    }

    // A stop while a chunk waits gives it up, naming it.
    Table_Lock lock(database().url(), "world_clock");
    ASSERT_TRUE(lock.held());
    db_upsert_world_clock(main_db_backend, 60000.0);
    db_async_sync_frame(main_db_backend);
    Chunk* waiting = ensure_server_chunk_generation({7, 7}, 0, false);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(chunk_generation_fenced_count(), 1);
    stop_server_chunk_generation();
    EXPECT_EQ(chunk_generation_fenced_count(), 0);
    EXPECT_EQ(log->matching("[Info] [Database] Chunk generation stopped; 1 chunks left waiting for stored writes: (7, 7)").size(), 1u)
        << log->text();
    ASSERT_TRUE(lock.release());
}

TEST_F(Generation_Pool, WithoutPipelineModeTheJobIsQueuedWithoutADrain) {
    ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
    ASSERT_TRUE(start_server_chunk_generation(database().url()));
    // A drain of this connection would fail; outside pipeline mode there is none.
    ASSERT_EQ("t", database().query_value("SELECT pg_terminate_backend(" + std::to_string(PQbackendPID(main_db_backend.conn)) + ", 5000)"));
    Chunk* chunk = ensure_server_chunk_generation({6, 6}, 0, false);
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_FALSE(log->contains("persistence fence"));
    EXPECT_TRUE(integrate_until([&] { return chunk->generation_state == ChunkGenerationState::READY; }));
}

// The backend each job ran on, recorded after the worker's connection check.
std::mutex job_pids_mutex;
std::vector<int> job_pids;

WORKER_POOL_STATUS generate_and_record_backend(Chunk_Generation_Pool& pool, s64 worker, ChunkGenerationJob* job) {
    WORKER_POOL_STATUS status = generate_chunk_async(pool, worker, job);
    if (status == WORKER_POOL_STATUS::CONTINUE) {
        auto* backend = static_cast<PostgresBackend*>(pool.data(worker));
        std::lock_guard lock(job_pids_mutex);
        job_pids.push_back(PQbackendPID(backend->conn));
    }
    return status;
}

TEST_F(Generation_Pool, WorkersWhoseBackendsWereKilledRunEveryLaterJobOnAResetConnection) {
    ASSERT_TRUE(start_server_chunk_generation(database().url()));
    // The same connections, under a procedure that tells which backend served each job.
    stop_server_chunk_generation();
    chunk_generation_pool.create({.worker_count = CHUNK_GENERATION_WORKERS, .procedure = generate_and_record_backend});
    for (s64 i = 0; i < CHUNK_GENERATION_WORKERS; ++i) {
        ASSERT_TRUE(db_connect(chunk_generation_connections[static_cast<std::size_t>(i)], database().url()).ok);
        chunk_generation_pool.set_data(i, &chunk_generation_connections[static_cast<std::size_t>(i)]);
    }
    chunk_generation_pool.start();
    const std::vector<int> before = worker_pids();
    std::string list;
    for (int pid : before) list += (list.empty() ? "" : ",") + std::to_string(pid);
    ASSERT_EQ("8", database().query_value("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE pid IN (" + list + ")"));
    job_pids.clear();

    std::vector<Chunk*> chunks;
    for (s64 i = 0; i < 24; ++i) chunks.push_back(ensure_server_chunk_generation({i, 40}, 0, false));
    ASSERT_TRUE(integrate_until([&] {
        return std::all_of(chunks.begin(), chunks.end(), [](Chunk* c) { return c->generation_state == ChunkGenerationState::READY; });
    })) << log->text();
    std::lock_guard lock(job_pids_mutex);
    ASSERT_EQ(job_pids.size(), 24u);
    for (int pid : job_pids) EXPECT_EQ(std::count(before.begin(), before.end(), pid), 0) << "job ran on a killed backend " << pid;
    const std::size_t lost = log->matching("[Error] [Database] Chunk generation worker ").size();
    EXPECT_GE(lost, 1u);
    // Only a worker that takes a job again resets its connection: the one that brought the chunk up did.
    const std::size_t back = log->matching("has its database connection again.").size();
    EXPECT_GE(back, 1u) << log->text();
    EXPECT_LE(back, lost) << log->text();
}

TEST_F(Generation_Pool, WhileTheDatabaseIsDownAChunkWaitsGeneratingAndComesUpOnceItIsBack) {
    Private_Cluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    // A cow stored in the chunk: it must be there when the chunk comes up, read once the database is back.
    ASSERT_TRUE(db_connect(main_db_backend, cluster.url()).ok);
    ASSERT_TRUE(run_migrations(main_db_backend).ok);
    ASSERT_TRUE(db_seed_entity_types(main_db_backend).ok);
    Cow stored{};
    stored.entity.id = 71;
    stored.entity.p = tile_to_world_center(world_tile(-90, 300));
    ASSERT_TRUE(db_upsert_entity(main_db_backend, &stored.entity).ok);
    ASSERT_TRUE(start_server_chunk_generation(cluster.url()));
    ASSERT_TRUE(cluster.stop()) << cluster.error();

    Chunk* chunk = ensure_server_chunk_generation({-3, 9}, 0, false);
    ASSERT_NE(chunk, nullptr);
    EXPECT_FALSE(integrate_until([&] { return chunk->generation_state != ChunkGenerationState::GENERATING_TILES; }, 1.5));
    EXPECT_FALSE(log->contains("Generating chunk (-3, 9)")) << "nothing is generated without the stored rows";
    // The waiting job may be taken up by an idle worker while its first one backs off, so more than one
    // worker can find its connection gone: each says so once, however often it tried.
    std::size_t lost = 0;
    for (s64 worker = 1; worker <= CHUNK_GENERATION_WORKERS; ++worker) {
        const std::size_t lines = log->matching("Chunk generation worker " + std::to_string(worker) + " lost").size();
        EXPECT_LE(lines, 1u) << "worker " << worker << " said it more than once\n" << log->text();
        lost += lines;
    }
    EXPECT_GE(lost, 1u) << log->text();

    ASSERT_TRUE(cluster.start()) << cluster.error();
    // The main connection is back too, as the pipeline's reconnect would bring it (the registries stay known).
    db_disconnect(main_db_backend);
    ASSERT_TRUE(db_connect(main_db_backend, cluster.url()).ok);
    ASSERT_TRUE(integrate_until([&] { return chunk->generation_state == ChunkGenerationState::READY; })) << log->text();
    const Entity* cow = get_entity(71);
    ASSERT_NE(cow, nullptr) << "hydrated with its stored rows\n" << log->text();
    EXPECT_EQ(cow->p.x, stored.entity.p.x);
    EXPECT_EQ(cow->p.y, stored.entity.p.y);
    // Only a worker that takes a job again resets its connection: the one that brought the chunk up did.
    const std::size_t back = log->matching("has its database connection again.").size();
    EXPECT_GE(back, 1u) << log->text();
    EXPECT_LE(back, lost) << log->text();
    stop_server_chunk_generation();
}

}  // namespace
