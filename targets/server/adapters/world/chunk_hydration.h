#pragma once

// The hydration side of chunk generation: what a generation worker prepares for its chunk after
// generating it, and what the main thread does to a generated chunk before it becomes READY.

struct Chunk;
struct ChunkGenerationJob;
struct ChunkHydrationResults;
struct PostgresBackend;

// On the worker, after `generate_chunk`: every generated creature of the job gets its generated id, then,
// with a connection, the chunk's stored rows are read into the job's results (db_chunk_prefetch.h); a
// connection that breaks meanwhile is opened again and the whole read repeated while the pool runs.
// `worker_connection` is the worker's own connection, null for a server without a database.
void prepare_generated_chunk_work_for_target(ChunkGenerationJob* job, PostgresBackend* worker_connection);

// On the main thread, for a chunk in FINALIZING (anything else stops the process): the generated blocks
// get their ids, checkpoint times and registrations, the chunk is merged with its stored rows from the
// results (chunk_database_hydration.h; without results the readers run their own statements), and one
// "chunk.hydrate timing" line is logged, whatever the merge did.
void finalize_generated_chunk(Chunk* chunk, ChunkHydrationResults* results);
