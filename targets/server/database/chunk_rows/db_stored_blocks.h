#pragma once

// The ordinary block rows of one chunk (owned blocks; generated blocks come back through their overrides)
// turned into live blocks of the chunk being hydrated, saved and clean. Main thread, main back end.

#include "game/chunk/chunk_geometry.h"
#include "targets/server/database/connection/postgres_backend.h"

// Takes over `prefetched` (see db_chunk_reads.h). Rows that cannot be used are skipped one by one with a
// warning; only a failed statement loads nothing.
void db_read_blocks_for_chunk(PostgresBackend& backend, chunk_key key, PGresult* prefetched, bool run_query);
