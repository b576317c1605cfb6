#pragma once

// The worker half of bringing a regenerated chunk up to date with the database: on a chunk-generation
// worker's own blocking connection, everything the main thread will merge into the chunk is read ahead
// into the job, so that the merge needs no database round trip. Results are binary, the same statements
// as the chunk readers (db_chunk_reads.h), and a failed statement's result is kept for its reader to
// report.
//
// Threads: the prefetch runs on a generation worker with that worker's back end; the results travel to
// the main thread with the finished job, and only the main thread releases them.

#include "game/chunk/chunk_geometry.h"
#include "game/object/entity_storage.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <functional>
#include <string_view>

// What a worker read for one chunk. A new record is all null and false. It owns every non-null result (an
// error result included); a reader handed a result takes it over and the member is set to null.
struct ChunkHydrationResults {
    PGresult* generated_block_overrides = nullptr;
    PGresult* persisted_generated_entities = nullptr;
    // The job had candidates but their stored rows could not be read: none of them may enter the world.
    bool persisted_id_prefetch_failed = false;
    PGresult* blocks = nullptr;
    PGresult* entities = nullptr;
    PGresult* items = nullptr;
};

// Clears every result still held, in member order, and resets the record. Harmless on an empty record
// and when called again.
void release_chunk_hydration_results(ChunkHydrationResults* results);

// One chunk statement over the chunk's tiles, blocking, with binary results: the result whatever it is
// (also an error result, or null without a connection), checked and logged under "prefetch" and the label.
PGresult* db_prefetch_tile_chunk_query(PostgresBackend& backend, chunk_key key, std::string_view label,
                                       std::string_view sql);
PGresult* db_prefetch_generated_block_overrides_for_chunk(PostgresBackend& backend, chunk_key key);
PGresult* db_prefetch_blocks_for_chunk(PostgresBackend& backend, chunk_key key);
PGresult* db_prefetch_items_for_chunk(PostgresBackend& backend, chunk_key key);
// Over the chunk's half-open area in world units.
PGresult* db_prefetch_entities_for_chunk(PostgresBackend& backend, chunk_key key);

// The stored rows, tombstones included, of the live candidates with generated ids, in one statement; null
// without such a candidate (no statement runs) and when the statement fails.
PGresult* db_prefetch_generated_entities_for_storage(PostgresBackend& backend, EntityStorage* storage);

// Takes out every live unowned candidate whose id the result holds (a stored row, live or tombstone, says
// the creature already exists elsewhere or is gone for good); the number removed. Owned candidates stay.
s64 prune_persisted_generated_entities(EntityStorage* storage, const PGresult* persisted);

// The whole prefetch of one job, in order: overrides, the candidates' stored rows with their pruning,
// blocks, creatures, items; every step runs whatever the earlier ones gave. Nothing without a connection.
// A step that finds the connection broken (not a failed statement) drops what was read, reconnects and
// starts again, so no chunk is hydrated from a partial read; while reconnecting fails it waits and tries
// again for as long as `keep_waiting` says (false: the results stay empty and the flag clear).
void db_prefetch_chunk_hydration(PostgresBackend& backend, chunk_key key, EntityStorage* candidates,
                                 ChunkHydrationResults* results, const std::function<bool()>& keep_waiting);
