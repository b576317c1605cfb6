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

}  // namespace

bool chunk_store_full_logged = false;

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
            worker_connection_lost.fill(false);
            return;
        }
        // The workers have ended: the lists are the main thread's alone now. Their chunks stay
        // GENERATING_TILES; both callers discard the whole world right after.
        for (ChunkGenerationJob* job : chunk_generation_pool.take_completed()) {
            name(job);
            free_chunk_generation_job(job);
        }
        for (ChunkGenerationJob* job : chunk_generation_pool.take_unstarted()) {
            name(job);
            free_chunk_generation_job(job);
        }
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
    // connection has sent must be committed before one of them reads the chunk's rows.
    if (main_db_backend.conn && main_db_backend.pipeline_active && !db_async_drain(main_db_backend)) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Could not establish the persistence fence for chunk %.", key);
        return chunk;
    }
    chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
    // Logged before the hand-over: once queued, a worker may log the chunk's generation at once, and the
    // timeline must read in the order things happened.
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_PERF, "chunk.timeline server_generation_queued key=% serial=% frame=%", key,
        chunk->generation_serial, server_runtime_state.frame_counter);
    chunk_generation_pool.add(make_chunk_generation_job(chunk));
    return chunk;
}
