#pragma once

// Chunks are generated off the main thread by a pool of eight workers, each with a blocking database
// connection of its own. The main thread queues one `ChunkGenerationJob` per chunk when the chunk is first
// needed (`ensure_server_chunk_generation`); a worker fills the chunk's tiles and content and prepares its
// hydration; the integrate stage takes the completed jobs back and finishes the chunks (`pre_update`).
//
// Threads: start, stop, queueing and taking completed jobs run on the main thread, which never waits for a
// job. A job belongs to one thread at a time: the main thread until it is handed over, then the worker
// that runs it, then the main thread again once taken back. While its chunk is GENERATING_TILES the
// chunk's tiles, block storage and occupancy belong to that worker; the main thread touches only the
// chunk's key, owner, serial and state, and no other code reads the contents of a chunk that is not READY.
// A worker touches its job, that chunk and its own connection, never a shared table or id counter.

#include "definitions/types.h"
#include "engine/threading/worker_pool.h"
#include "game/chunk/chunk_geometry.h"
#include "game/object/ids.h"
#include "targets/server/database/chunk_rows/db_chunk_prefetch.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

struct Chunk;
struct EntityStorage;

inline constexpr s64 CHUNK_GENERATION_WORKERS = 8;
inline constexpr std::size_t CHUNK_GENERATION_TEMPORARY_STORAGE_BYTES = 16384;

// One generation handed to the pool and back. Times are monotonic seconds (`clock_seconds`).
struct ChunkGenerationJob {
    Chunk* chunk = nullptr;  // chunks never move while they exist
    chunk_key key;           // copied at queueing; the only member of the chunk a worker reads besides its contents
    u64 generation_serial = 0;
    EntityStorage* generated_creatures = nullptr;  // owned by the job; the chunk's cows and pigs
    // What the worker read of the chunk's stored rows; owned by the job until the hydration takes them.
    ChunkHydrationResults results;
    f64 queued_at = 0.0;
    f64 started_at = 0.0;
    f64 finished_at = 0.0;
};

// How long the stop waits for the workers to end. Their database waits end with the stop; a worker held
// beyond this (a cancel request the server never answers) is left running, named in one line.
constexpr f64 CHUNK_GENERATION_STOP_LIMIT_SECONDS = 5.0;

using Chunk_Generation_Pool = Worker_Pool<ChunkGenerationJob>;

extern Chunk_Generation_Pool chunk_generation_pool;
// One blocking connection per worker, never in pipeline mode, used by its worker only while the pool runs.
extern std::array<PostgresBackend, CHUNK_GENERATION_WORKERS> chunk_generation_connections;
// The URL of the last start, so that the pool can be started again after a world reset.
extern std::string chunk_generation_database_url;

// Opens the eight connections, then starts the eight workers together and logs "Chunk generation ready
// with 8 worker-owned database connections.". A connection that cannot be opened closes the ones opened
// before it, discards the pool and answers false.
bool start_server_chunk_generation(std::string_view database_url);

// Wakes and joins the workers (a running job finishes first; its database waits end with the stop), frees
// every completed and unstarted job, naming them in one line, gives up the chunks still waiting for their
// fence, naming them in a line of their own, discards the pool and closes and resets the
// eight connection records. A worker that has not ended within CHUNK_GENERATION_STOP_LIMIT_SECONDS is left
// running with everything it uses, named in one error line. Safe when never started.
void stop_server_chunk_generation();

// The chunk of the key, created when missing (null when the tile map is full), with its owner applied from
// the claims. A known player (not 0) is listed as the chunk's waiter whatever its state; a READY chunk
// queues the player's snapshot when one is wanted, a generating one leaves it to the chunk's completion. An
// EMPTY chunk becomes GENERATING_TILES and is queued for generation behind the persistence fence: the
// worker reads its rows only once every write the main connection has sent is stored, so it waits in the
// fence queue while the frames go on, and goes to the pool at once when nothing is outstanding.
// A full store is logged once, when it first refuses a chunk, and again only after a chunk was loaded since.
Chunk* ensure_server_chunk_generation(chunk_key key, player_id player, bool want_snapshot);
extern bool chunk_store_full_logged;

// Hands every chunk whose fence has passed to the pool, in the order they came; once a frame, in the
// integrate stage. The stop gives up those still waiting, naming them in one line.
void advance_chunk_generation_fences();
// Chunks waiting for their fence, for the tests and the frame's lines.
s64 chunk_generation_fenced_count();

// The worker procedure: the chunk is generated and its hydration prepared. Before the job a worker that
// has a connection makes sure it is open, resetting a broken one; a worker whose connection cannot be
// reset hands the job back to be tried again later, so that no chunk comes up without its stored rows.
WORKER_POOL_STATUS generate_chunk_async(Chunk_Generation_Pool& pool, s64 worker, ChunkGenerationJob* job);

// Every completed job, worker by worker in completion order; the main thread owns them from here.
std::vector<ChunkGenerationJob*> take_completed_chunk_generation_jobs();

// The jobs completed and taken from the workers but not yet taken in by the integrate stage, which takes in
// only as many in one frame as its budget allows. `collect_completed_chunk_generation_jobs` adds every
// completed job to the end of the backlog, in the order `take_completed_chunk_generation_jobs` gives;
// `next_completed_chunk_generation_job` hands over the first one (null when none is left). The stop frees
// the jobs left in it with the pool's own.
void collect_completed_chunk_generation_jobs();
ChunkGenerationJob* next_completed_chunk_generation_job();
s64 completed_chunk_generation_backlog();

// A new job for a chunk: key and serial from the chunk, an empty creature storage, queued now.
ChunkGenerationJob* make_chunk_generation_job(Chunk* chunk);
// Releases the job's prefetched results, frees its creature storage (emptied first) and the job: the one
// end of every job, integrated, dropped or left behind by a stopping pool. Nothing for null.
void free_chunk_generation_job(ChunkGenerationJob* job);
