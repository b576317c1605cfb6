#include "targets/server/adapters/world/chunk_generation_pool.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "game/chunk/chunk_claims.h"
#include "game/chunk/terrain.h"
#include "game/chunk/tilemap.h"
#include "game/object/entity_storage.h"
#include "game/player/authoritative_players.h"
#include "targets/server/adapters/world/chunk_hydration.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/runtime_state.h"

#include <deque>

Chunk_Generation_Pool chunk_generation_pool;
std::array<PostgresBackend, CHUNK_GENERATION_WORKERS> chunk_generation_connections;
std::string chunk_generation_database_url;

namespace {

// Whether each worker has logged the loss of its connection and not yet its return. Written by its own
// worker while the pool runs, and by the main thread only while no worker runs.
std::array<bool, CHUNK_GENERATION_WORKERS> worker_connection_lost{};

// libpq notices a backend that went away only when it next reads the socket: everything already waiting
// there (the server's farewell, the end of the stream) is read before the status is believed.
void consume_pending_input(PGconn* conn) {
    for (s32 reads = 0; reads < 16; ++reads) {
        if (PQsocketPoll(PQsocket(conn), 1, 0, 0) <= 0) return;
        if (!PQconsumeInput(conn)) return;
    }
}

// True when the worker's connection is open, after resetting it if it broke. One error line when a
// worker loses its connection, one info line when it is back, never a line per try.
bool worker_connection_ready(Chunk_Generation_Pool& pool, s64 worker, PostgresBackend& backend) {
    bool& lost = worker_connection_lost[static_cast<std::size_t>(worker)];
    PGconn* conn = backend.conn;
    if (conn) {
        consume_pending_input(conn);
        if (PQstatus(conn) == CONNECTION_OK) {
            if (lost) log(LOG_NONE, LOG_TOPIC_DATABASE, "Chunk generation worker % has its database connection again.", worker + 1);
            lost = false;
            return true;
        }
    }
    if (!lost) {
        std::string_view reason = conn ? PQerrorMessage(conn) : "no connection";
        while (!reason.empty() && reason.back() == '\n') reason.remove_suffix(1);
        log(LOG_ERROR, LOG_TOPIC_DATABASE,
            "Chunk generation worker % lost its database connection; its chunks wait until it is back: %", worker + 1, reason);
        lost = true;
    }
    if (!conn || !db_reset_waiting(conn, pool.exit_requested_flag())) return false;
    log(LOG_NONE, LOG_TOPIC_DATABASE, "Chunk generation worker % has its database connection again.", worker + 1);
    lost = false;
    return true;
}

// Chunks that wait for the main connection's writes before a worker may read their rows: each with the
// batch that must be stored first. Main thread only; in the order they came, which is the order of
// their batches.
struct Fenced_Job {
    ChunkGenerationJob* job = nullptr;
    s64 batch = 0;
};
std::vector<Fenced_Job> fenced_jobs;

// Completed jobs taken from the workers and waiting for the integrate stage's budget; main thread only.
std::deque<ChunkGenerationJob*> completed_backlog;

// The batch up to which the main connection's writes must be stored before a worker reads: the open batch
// when writes of it went out already, else the last one opened. 0 when nothing needs to wait (no
// pipeline: every write is stored when its call returns).
s64 fence_batch() {
    const PostgresBackend& backend = main_db_backend;
    if (!backend.conn || !backend.pipeline_active) return 0;
    return backend.current_batch_id != 0 ? backend.current_batch_id : db_async_last_batch_id(backend);
}

bool fence_passed(s64 batch) { return batch <= db_async_stored_through_batch_id(main_db_backend); }

void hand_to_pool(ChunkGenerationJob* job) {
    // Logged before the hand-over: once queued, a worker may log the chunk's generation at once, and the
    // timeline must read in the order things happened.
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_PERF, "chunk.timeline server_generation_queued key=% serial=% frame=%", job->key,
        job->generation_serial, server_runtime_state.frame_counter);
    chunk_generation_pool.add(job);
}

}  // namespace

bool chunk_store_full_logged = false;

s64 chunk_generation_fenced_count() { return static_cast<s64>(fenced_jobs.size()); }

void advance_chunk_generation_fences() {
    if (fenced_jobs.empty() || !chunk_generation_pool.started()) return;
    std::size_t passed = 0;
    // A chunk's fence is never later than the next one's: the first that has to wait holds the rest.
    while (passed < fenced_jobs.size() && fence_passed(fenced_jobs[passed].batch)) hand_to_pool(fenced_jobs[passed++].job);
    fenced_jobs.erase(fenced_jobs.begin(), fenced_jobs.begin() + static_cast<std::ptrdiff_t>(passed));
}

ChunkGenerationJob* make_chunk_generation_job(Chunk* chunk) {
    auto* job = new ChunkGenerationJob();
    job->chunk = chunk;
    job->key = chunk->key;
    job->generation_serial = chunk->generation_serial;
    job->generated_creatures = new EntityStorage();
    job->queued_at = clock_seconds();
    return job;
}

void free_chunk_generation_job(ChunkGenerationJob* job) {
    if (!job) return;
    release_chunk_hydration_results(&job->results);
    if (job->generated_creatures) {
        reset_entity_storage(job->generated_creatures);
        delete job->generated_creatures;
    }
    delete job;
}

bool start_server_chunk_generation(std::string_view database_url) {
    chunk_generation_database_url = std::string(database_url);
    // Workers left running by an earlier stop still use the pool's records.
    if (chunk_generation_pool.abandoned()) return false;
    chunk_generation_pool.create({.worker_count = CHUNK_GENERATION_WORKERS,
                                  .procedure = generate_chunk_async,
                                  .work_stealing = true,
                                  .temporary_storage_bytes = CHUNK_GENERATION_TEMPORARY_STORAGE_BYTES,
                                  .thread_name = "chunk_gen"});
    for (s64 i = 0; i < CHUNK_GENERATION_WORKERS; ++i) {
        PostgresBackend& backend = chunk_generation_connections[static_cast<std::size_t>(i)];
        db_reset_backend_record(backend);
        if (!db_connect(backend, database_url).ok) {
            // The connect has logged why.
            for (s64 j = 0; j < i; ++j) db_disconnect(chunk_generation_connections[static_cast<std::size_t>(j)]);
            chunk_generation_pool.stop();
            chunk_generation_pool.destroy();
            return false;
        }
        chunk_generation_pool.set_data(i, &backend);
    }
    worker_connection_lost.fill(false);
    chunk_generation_pool.start();
    log(LOG_NONE, LOG_TOPIC_DATABASE, "Chunk generation ready with % worker-owned database connections.", CHUNK_GENERATION_WORKERS);
    return true;
}

namespace {

// The chunks still waiting for their fence are given up, named in one line: their writes were never
// stored, so no worker read them.
void drop_fenced_jobs() {
    if (fenced_jobs.empty()) return;
    std::string keys;
    for (const Fenced_Job& fenced : fenced_jobs) {
        keys += sprint(" %", fenced.job->key);
        free_chunk_generation_job(fenced.job);
    }
    log(LOG_NONE, LOG_TOPIC_DATABASE, "Chunk generation stopped; % chunks left waiting for stored writes:%",
        static_cast<s64>(fenced_jobs.size()), keys);
    std::vector<Fenced_Job>().swap(fenced_jobs);
}

}  // namespace

void stop_server_chunk_generation() {
    if (chunk_generation_pool.created()) {
        // The workers' waits end with the exit request (their reads are cancelled on the server); a wait
        // that nothing cuts short is not waited for beyond the bound.
        const std::vector<ChunkGenerationJob*> stuck = chunk_generation_pool.stop_within(CHUNK_GENERATION_STOP_LIMIT_SECONDS);
        std::string abandoned;
        s64 abandoned_count = 0;
        auto name = [&](const ChunkGenerationJob* job) {
            abandoned += sprint(" %", job->key);
            abandoned_count += 1;
        };
        if (chunk_generation_pool.abandoned()) {
            // The stuck workers still hold their jobs and connections: everything stays as it is, for the
            // process to end with.
            for (const ChunkGenerationJob* job : stuck) name(job);
            log(LOG_ERROR, LOG_TOPIC_DATABASE,
                "Chunk generation workers did not stop within % s; left running with their jobs:%",
                CHUNK_GENERATION_STOP_LIMIT_SECONDS, abandoned);
            drop_fenced_jobs();
            worker_connection_lost.fill(false);
            return;
        }
        // The workers have ended: the lists are the main thread's alone now. Their chunks stay
        // GENERATING_TILES; both callers discard the whole world right after.
        collect_completed_chunk_generation_jobs();
        while (ChunkGenerationJob* job = next_completed_chunk_generation_job()) {
            name(job);
            free_chunk_generation_job(job);
        }
        for (ChunkGenerationJob* job : chunk_generation_pool.take_unstarted()) {
            name(job);
            free_chunk_generation_job(job);
        }
        drop_fenced_jobs();
        if (abandoned_count > 0) {
            log(LOG_NONE, LOG_TOPIC_DATABASE, "Chunk generation stopped; % jobs abandoned:%", abandoned_count, abandoned);
        }
        chunk_generation_pool.destroy();
    }
    for (PostgresBackend& backend : chunk_generation_connections) {
        db_disconnect(backend);
        db_reset_backend_record(backend);
    }
    worker_connection_lost.fill(false);
}

std::vector<ChunkGenerationJob*> take_completed_chunk_generation_jobs() {
    if (!chunk_generation_pool.created()) return {};
    return chunk_generation_pool.take_completed();
}

void collect_completed_chunk_generation_jobs() {
    for (ChunkGenerationJob* job : take_completed_chunk_generation_jobs()) completed_backlog.push_back(job);
}

ChunkGenerationJob* next_completed_chunk_generation_job() {
    if (completed_backlog.empty()) return nullptr;
    ChunkGenerationJob* job = completed_backlog.front();
    completed_backlog.pop_front();
    return job;
}

s64 completed_chunk_generation_backlog() { return static_cast<s64>(completed_backlog.size()); }

WORKER_POOL_STATUS generate_chunk_async(Chunk_Generation_Pool& pool, s64 worker, ChunkGenerationJob* job) {
    // Only a server without a database generates without stored rows; a worker that has a connection
    // generates nothing while it cannot read them, so its chunk waits (GENERATING_TILES) instead of
    // coming up without its cut trees, built walls and stored creatures.
    auto* backend = static_cast<PostgresBackend*>(pool.data(worker));
    // A stop ends the worker's database waits: a read that another session's lock holds back must not
    // hold the shutdown.
    db_blocking_wait_set_thread_flag(pool.exit_requested_flag());
    if (backend && !worker_connection_ready(pool, worker, *backend)) {
        end_thread_work_unit();
        return WORKER_POOL_STATUS::RETRY_LATER;
    }
    job->started_at = clock_seconds();
    generate_chunk(job->chunk, job->generated_creatures);
    prepare_generated_chunk_work_for_target(job, backend);
    job->finished_at = clock_seconds();
    end_thread_work_unit();
    return WORKER_POOL_STATUS::CONTINUE;
}

Chunk* ensure_server_chunk_generation(chunk_key key, player_id player, bool want_snapshot) {
    Chunk* chunk = get_chunk(key);
    if (!chunk) chunk = init_chunk(key);
    if (!chunk) {
        // Said once per filling: the store does not empty while the server runs, and every later request
        // would only repeat it.
        if (!chunk_store_full_logged) {
            chunk_store_full_logged = true;
            log(LOG_ERROR, LOG_TOPIC_CONTENT, "The chunk store is full (% chunks): chunk % is not loaded, nor any other new chunk.",
                TILEMAP_CHUNK_LIMIT, key);
        }
        return nullptr;
    }
    chunk_store_full_logged = false;
    apply_chunk_claim_owner(chunk);
    // Whatever the chunk's state: a player listed before the fence is never lost when the fence fails.
    if (player != 0 && get_player(player)) server_add_chunk_waiter(key, player);
    if (chunk->generation_state != ChunkGenerationState::EMPTY) {
        // A chunk still being made sends its snapshot to its waiters once it is READY.
        if (want_snapshot && player != 0 && chunk->generation_state == ChunkGenerationState::READY) queue_chunk_snapshot(chunk, player);
        return chunk;
    }
    // Nothing can generate it before the pool runs (a start-up that failed): it stays EMPTY, to be queued by
    // a later call.
    if (!chunk_generation_pool.started()) return chunk;

    // The persistence fence: the workers read through their own connections, so every write the main
    // connection has sent must be stored before one of them reads the chunk's rows. The chunk waits for
    // that in the fence queue, never the frame: a slow or locked table must not stop every client. It is
    // GENERATING_TILES from here, so that nothing else reads or queues it meanwhile.
    chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
    ChunkGenerationJob* job = make_chunk_generation_job(chunk);
    const s64 batch = fence_batch();
    if (fenced_jobs.empty() && fence_passed(batch)) {
        hand_to_pool(job);
    } else {
        fenced_jobs.push_back({job, batch});
    }
    return chunk;
}
