#pragma once

// The stored market of one exchange, read back when its chunk is hydrated: its resting bids and asks and its
// fills. While the start-up caches are loaded the reads are answered from them (one verbose line each, no
// statement); otherwise one blocking statement each on the main connection, which needs the pipeline off.
// Rows come in ascending id: the order of a price level's first in, first out. Main thread.

#include "engine/math/s128.h"
#include "game/object/records/order.h"
#include "game/object/records/transaction.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string>
#include <vector>

struct DbReadOrders {
    bool ok = false;
    std::vector<BidOrder> bids;  // for the bid read
    std::vector<AskOrder> asks;  // for the ask read
    std::string error;
};

struct DbReadTransactions {
    bool ok = false;
    std::vector<Transaction> transactions;
    std::string error;
};

DbReadOrders db_read_bid_orders(PostgresBackend& backend, block_id exchange_id);
DbReadOrders db_read_ask_orders(PostgresBackend& backend, block_id exchange_id);
DbReadTransactions db_read_transactions(PostgresBackend& backend, block_id exchange_id);
// A fill of the start-up cache as the exchange records it.
Transaction db_transaction_from_cache(const DbCachedTransaction& cached);

// A binary `timestamptz` cell (microseconds since 2000-01-01 00:00:00 UTC, big-endian) as wall-clock time,
// exact to the microsecond whatever the session's time zone.
S128 db_transaction_created_from_postgres(const PGresult* result, int row, int column);

// A binary float8 cell; -1 for NULL (a trade stored before trades carried their game time).
f64 db_game_created_from_postgres(const PGresult* result, int row, int column);

// Takes an order out of its side's cache (an order dropped with no row to delete: a create that was queued
// and then rolled back must not come back at the next hydration). Nothing while the caches are not loaded.
void db_forget_cached_order(PostgresBackend& backend, bool bid, u64 id);
