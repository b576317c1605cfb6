#pragma once

// The override and tombstone rows of generated blocks applied to a chunk that was just generated again:
// a tombstone takes the regenerated block out of the world, an override patches it with the stored
// header and the replicated members of its kind. Main thread, during a chunk's hydration.

#include "game/chunk/chunk_geometry.h"
#include "targets/server/database/connection/postgres_backend.h"

// Takes over `prefetched` (see db_chunk_reads.h). Rows that cannot be applied are skipped one by one with
// a warning; only a failed statement applies nothing.
void db_apply_generated_block_overrides_for_chunk(PostgresBackend& backend, chunk_key key, PGresult* prefetched,
                                                  bool run_query);
