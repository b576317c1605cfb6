/*
 * Fills the in-memory caches of open bids, asks and transactions from their tables at start-up.
 * The type registries are seeded first, because each row's stored item type id is resolved through
 * them while it is read. Rows go into a local vector, and a cache is cleared and refilled only
 * after its whole read succeeded. The two order tables share one reader that parses text cells,
 * while transactions are read in binary form.
 */
#include "targets/server/database/rows/db_startup_caches.h"

#include "definitions/logger.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/rows/db_exchange_reads.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"

#include <charconv>
#include <string>

namespace {

// Parses a text-format integer cell. The result of the parse is not checked: text that is empty,
// not a number or too large for s64 leaves `value` at 0.
s64 cell_s64(const PGresult* result, int row, int column) {
    std::string_view text = db_text_value(result, row, column);
    s64 value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Both order tables have the same columns, so only the table name differs. It is spliced into the
// SQL text, not bound as a parameter, so callers must pass a fixed name. `orders` stays untouched
// when the query fails.
DbResult read_order_cache(PostgresBackend& backend, std::string_view table, std::vector<DbCachedOrder>& orders) {
    std::string sql = sprint("SELECT id, owner_id, exchange_id, item_type, price, volume FROM % ORDER BY id", table);
    f64 start = db_log_begin("read", table, sql, "");
    PGresult* result = db_exec_waiting(backend.conn, sql.c_str());
    DbResult check = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
    // The result has to be released on this path too; `check` already carries the outcome to the
    // caller.
    if (!check.ok) {
        if (result) PQclear(result);
        return check;
    }
    int rows = PQntuples(result);
    orders.clear();
    orders.reserve(static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        // The column numbers follow the SELECT list above, so a column added or moved there must
        // be moved here as well.
        DbCachedOrder order;
        order.id = cell_s64(result, row, 0);
        order.owner_id = cell_s64(result, row, 1);
        order.exchange_id = cell_s64(result, row, 2);
        order.item_type = db_item_type_from_id(backend, cell_s64(result, row, 3));
        order.price = cell_s64(result, row, 4);
        order.volume = cell_s64(result, row, 5);
        orders.push_back(order);
    }
    PQclear(result);
    db_log_finish("read", table, start, rows, "");
    return {true, {}};
}

}  // namespace

DbResult db_read_bid_order_cache(PostgresBackend& backend, std::vector<DbCachedOrder>& orders) {
    return read_order_cache(backend, "bid_orders", orders);
}

DbResult db_read_ask_order_cache(PostgresBackend& backend, std::vector<DbCachedOrder>& orders) {
    return read_order_cache(backend, "ask_orders", orders);
}

DbResult db_read_transaction_cache(PostgresBackend& backend, std::vector<DbCachedTransaction>& transactions) {
    const char* sql =
        "SELECT id, price, volume, exchange_id, item_type, buyer, seller, created, game_created FROM transactions ORDER BY id";
    f64 start = db_log_begin("read", "transactions", sql, "");
    // Binary results: `created` arrives as microseconds since 2000 in UTC, whatever the session's time zone.
    PGresult* result = db_exec_params_waiting(backend.conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 1);
    DbResult check = db_result_ok(result, PGRES_TUPLES_OK, "read", "transactions");
    if (!check.ok) {
        if (result) PQclear(result);
        return check;
    }
    int rows = PQntuples(result);
    transactions.clear();
    transactions.reserve(static_cast<std::size_t>(rows));
    // The cell's 8 bytes are gathered as unsigned bits and then reinterpreted, so a pattern of all
    // ones becomes -1. `bits` starts at 0, which is what a cell that yields nothing gives.
    auto int8 = [&](int row, int column) {
        u64 bits = 0;
        db_binary_cell(result, row, column, 8, bits);
        return static_cast<s64>(bits);
    };
    for (int row = 0; row < rows; ++row) {
        DbCachedTransaction transaction;
        transaction.id = int8(row, 0);
        transaction.price = int8(row, 1);
        transaction.volume = int8(row, 2);
        transaction.exchange_id = int8(row, 3);
        transaction.item_type = db_item_type_from_id(backend, int8(row, 4));
        transaction.buyer = int8(row, 5);
        transaction.seller = int8(row, 6);
        transaction.created = db_transaction_created_from_postgres(result, row, 7);
        transaction.game_created = db_game_created_from_postgres(result, row, 8);
        transactions.push_back(std::move(transaction));
    }
    PQclear(result);
    db_log_finish("read", "transactions", start, rows, "");
    return {true, {}};
}

DbResult db_load_startup_caches(PostgresBackend& backend) {
    DbResult result = db_seed_all_type_registries(backend);
    if (!result.ok) return result;

    // Each cache is replaced only by a complete read: a failed read keeps what the cache held.
    std::vector<DbCachedOrder> bids;
    // `result` is reused for each read and tested in the same `if`, so the first failure returns
    // at once. If the asks fail, for instance, the bids are already replaced while asks and
    // transactions keep their former content.
    if (result = db_read_bid_order_cache(backend, bids); !result.ok) return result;
    backend.bid_order_cache.clear();
    for (const DbCachedOrder& order : bids) backend.bid_order_cache.put(order);
    std::vector<DbCachedOrder> asks;
    if (result = db_read_ask_order_cache(backend, asks); !result.ok) return result;
    backend.ask_order_cache.clear();
    for (const DbCachedOrder& order : asks) backend.ask_order_cache.put(order);
    std::vector<DbCachedTransaction> transactions;
    if (result = db_read_transaction_cache(backend, transactions); !result.ok) return result;
    backend.transaction_cache.clear();
    for (const DbCachedTransaction& transaction : transactions) backend.transaction_cache.put(transaction);

    // Set only once the registries and the three caches are all in place; an early return above
    // does not reach it.
    backend.caches_loaded = true;
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE,
        "startup.cache loaded entity_types=% block_types=% item_types=% task_types=% bid_orders=% ask_orders=% transactions=%",
        backend.entity_types.name_to_id.size(), backend.block_types.name_to_id.size(),
        backend.item_types.name_to_id.size(), backend.task_types.name_to_id.size(), backend.bid_order_cache.size(),
        backend.ask_order_cache.size(), backend.transaction_cache.size());
    return {true, {}};
}
