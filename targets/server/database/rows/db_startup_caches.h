#pragma once

#include "targets/server/database/connection/postgres_backend.h"

#include <vector>

// The exchange rows that chunk hydration and the economy load read without a query of their own. The
// stored item kind ids are turned into kinds through the item registry, so the registries come first.
DbResult db_read_bid_order_cache(PostgresBackend& backend, std::vector<DbCachedOrder>& orders);
DbResult db_read_ask_order_cache(PostgresBackend& backend, std::vector<DbCachedOrder>& orders);
DbResult db_read_transaction_cache(PostgresBackend& backend, std::vector<DbCachedTransaction>& transactions);

// Seeds and loads the four kind registries, then the three caches. Blocking; runs outside pipeline mode.
DbResult db_load_startup_caches(PostgresBackend& backend);
