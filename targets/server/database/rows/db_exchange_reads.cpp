/*
 * Serves an exchange's stored orders and fills either from the start-up caches or, while these are
 * not loaded, from one blocking SELECT whose binary cells are decoded row by row. Both paths build
 * their records through the same helpers, so callers get the same shape whichever one answered.
 * `backend.caches_loaded` alone picks the path: a loaded cache with nothing for the exchange means
 * an empty market and does not lead to a query. Failures come back as `ok` false with the error
 * text, never as a partly filled list.
 */
#include "targets/server/database/rows/db_exchange_reads.h"

#include "definitions/logger.h"
#include "engine/platform/wall_clock.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"

#include <cstring>

namespace {

// Reinterprets the cell's 64 bits as signed, so a cell of all one bits reads as -1. The return
// value of db_binary_cell is not passed on; a caller that must tell NULL from a number asks it
// directly, as db_game_created_from_postgres does.
s64 cell_int8(const PGresult* result, int row, int column) {
    u64 bits = 0;
    db_binary_cell(result, row, column, 8, bits);
    return static_cast<s64>(bits);
}

DbOrderCache& order_cache(PostgresBackend& backend, bool bid) {
    return bid ? backend.bid_order_cache : backend.ask_order_cache;
}

// Works for both sides because BidOrder and AskOrder share one layout here: an id beside a nested
// `order`. The record is value-initialised first, so a field not set below keeps its default.
template <class Kind>
Kind order_from(s64 id, s64 owner, const TypeInfo* item_type, s64 price, s64 volume) {
    Kind order{};
    order.id = static_cast<u64>(id);
    order.order.owner_id = static_cast<player_id>(owner);
    order.order.item_type = item_type;
    order.order.price = price;
    order.order.volume = volume;
    return order;
}

// `table` names the SQL source and `bid` picks the cache, so a caller must pass two values that
// mean the same side. `out` is emptied first; false is returned only when the query fails, with
// `error` set and `out` still empty.
template <class Kind>
bool read_orders(PostgresBackend& backend, std::string_view table, bool bid, block_id exchange_id, std::vector<Kind>& out,
                 std::string& error) {
    out.clear();
    // An exchange the cache does not know leaves `out` empty and still counts as a successful
    // read.
    if (backend.caches_loaded) {
        // The exchange's own records, already in ascending id: no other exchange's row is looked at.
        if (const DbOrderCache::Exchange_Orders* orders = order_cache(backend, bid).of_exchange(static_cast<s64>(exchange_id))) {
            out.reserve(orders->size());
            for (const auto& [id, cached] : *orders) {
                out.push_back(order_from<Kind>(cached.id, cached.owner_id, cached.item_type, cached.price, cached.volume));
            }
        }
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "read.% ok rows=% cache=hit exchange_id=%", table, out.size(), exchange_id);
        return true;
    }
    // Ordered by id: the rows' order becomes the first in, first out of each price level.
    const std::string sql = sprint("SELECT * FROM % WHERE exchange_id = $1 ORDER BY id", table);
    // `values` points into `param`, which therefore has to live until the statement has been
    // executed. Format 1 marks the parameter as binary, and libpq needs the explicit length of 8
    // for that.
    DbInt8 param(static_cast<s64>(exchange_id));
    const Oid types[1] = {DB_INT8_OID};
    const char* values[1] = {param.bytes};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    const f64 start = db_log_begin("read", table, sql, sprint("exchange_id=%", exchange_id));
    // The last argument asks for binary results; cell_int8 decodes eight raw bytes and could not
    // read text cells.
    PGresult* result = db_exec_params_waiting(backend.conn, sql.c_str(), 1, types, values, lengths, formats, 1);
    DbResult check = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
    if (!check.ok) {
        if (result) PQclear(result);
        error = check.error;
        return false;
    }
    // SELECT * leaves the column order to the table, so positions are looked up by name once,
    // before the loop.
    const int id = PQfnumber(result, "id");
    const int owner = PQfnumber(result, "owner_id");
    const int item_type = PQfnumber(result, "item_type");
    const int price = PQfnumber(result, "price");
    const int volume = PQfnumber(result, "volume");
    const int rows = PQntuples(result);
    out.reserve(static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        // The row holds the item type as a number, which the registry turns into the TypeInfo
        // pointer that cached orders already carry.
        out.push_back(order_from<Kind>(cell_int8(result, row, id), cell_int8(result, row, owner),
                                       db_item_type_from_id(backend, cell_int8(result, row, item_type)),
                                       cell_int8(result, row, price), cell_int8(result, row, volume)));
    }
    PQclear(result);
    db_log_finish("read", table, start, rows, "cache=miss");
    return true;
}

}  // namespace

// The count is signed, so a time before 2000 is negative: -1000000 means 1999-12-31 23:59:59 UTC.
S128 db_transaction_created_from_postgres(const PGresult* result, int row, int column) {
    return wall_clock_from_postgres_microseconds(cell_int8(result, row, column));
}

f64 db_game_created_from_postgres(const PGresult* result, int row, int column) {
    u64 bits = 0;
    if (!db_binary_cell(result, row, column, 8, bits)) return -1.0;
    f64 value = 0.0;
    // Copies the bit pattern instead of casting, since a cast would convert the integer's numeric
    // value: the bits 0x3FF8000000000000 must become 1.5, not a number near 4.6e18.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Fills `bids` only; `asks` stays empty, and the ask read does the reverse.
DbReadOrders db_read_bid_orders(PostgresBackend& backend, block_id exchange_id) {
    DbReadOrders read;
    read.ok = read_orders(backend, "bid_orders", true, exchange_id, read.bids, read.error);
    return read;
}

DbReadOrders db_read_ask_orders(PostgresBackend& backend, block_id exchange_id) {
    DbReadOrders read;
    read.ok = read_orders(backend, "ask_orders", false, exchange_id, read.asks, read.error);
    return read;
}

// Used for cached fills and for freshly decoded rows alike, so a field added to Transaction needs
// filling only here, plus in the decoding loop of db_read_transactions. The cached record's
// exchange_id is not carried over.
Transaction db_transaction_from_cache(const DbCachedTransaction& cached) {
    Transaction transaction{};
    transaction.id = static_cast<u64>(cached.id);
    transaction.price = cached.price;
    transaction.volume = cached.volume;
    transaction.item_type = cached.item_type;
    transaction.buyer_id = static_cast<player_id>(cached.buyer);
    transaction.seller_id = static_cast<player_id>(cached.seller);
    transaction.time = cached.created;
    transaction.game_created = cached.game_created;
    return transaction;
}

DbReadTransactions db_read_transactions(PostgresBackend& backend, block_id exchange_id) {
    DbReadTransactions read;
    auto from_cache = db_transaction_from_cache;
    if (backend.caches_loaded) {
        // The per-exchange index holds positions in the cache, not records: places 5 and 9 fetch
        // transaction_cache[5] and transaction_cache[9].
        if (const std::vector<std::size_t>* places = backend.transaction_cache.of_exchange(static_cast<s64>(exchange_id))) {
            read.transactions.reserve(places->size());
            for (std::size_t place : *places) read.transactions.push_back(from_cache(backend.transaction_cache[place]));
        }
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "read.transactions ok rows=% cache=hit exchange_id=%",
            read.transactions.size(), exchange_id);
        read.ok = true;
        return read;
    }
    const char* sql =
        "SELECT id, price, volume, item_type, buyer, seller, created, game_created FROM transactions WHERE exchange_id = "
        "$1 ORDER BY id";
    DbInt8 param(static_cast<s64>(exchange_id));
    const Oid types[1] = {DB_INT8_OID};
    const char* values[1] = {param.bytes};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    const f64 start = db_log_begin("read", "transactions", sql, sprint("exchange_id=%", exchange_id));
    PGresult* result = db_exec_params_waiting(backend.conn, sql, 1, types, values, lengths, formats, 1);
    DbResult check = db_result_ok(result, PGRES_TUPLES_OK, "read", "transactions");
    // `ok` keeps its default of false on this path, so only the error text has to be set.
    if (!check.ok) {
        if (result) PQclear(result);
        read.error = check.error;
        return read;
    }
    const int rows = PQntuples(result);
    for (int row = 0; row < rows; ++row) {
        DbCachedTransaction cached;
        // Cells are read by position, so the indexes 0 to 7 must follow the SELECT list; a column
        // inserted in the middle shifts all later ones. exchange_id is not selected, as the WHERE
        // clause already fixes it.
        cached.id = cell_int8(result, row, 0);
        cached.price = cell_int8(result, row, 1);
        cached.volume = cell_int8(result, row, 2);
        cached.item_type = db_item_type_from_id(backend, cell_int8(result, row, 3));
        cached.buyer = cell_int8(result, row, 4);
        cached.seller = cell_int8(result, row, 5);
        // The two times differ in encoding: `created` is an integer count of microseconds, while
        // game_created is a float8 that may be NULL.
        cached.created = db_transaction_created_from_postgres(result, row, 6);
        cached.game_created = db_game_created_from_postgres(result, row, 7);
        read.transactions.push_back(from_cache(cached));
    }
    PQclear(result);
    db_log_finish("read", "transactions", start, rows, "cache=miss");
    read.ok = true;
    return read;
}

// The id is looked up in the cache of the given side only, so `bid` must match the order.
void db_forget_cached_order(PostgresBackend& backend, bool bid, u64 id) {
    if (!backend.caches_loaded) return;
    order_cache(backend, bid).erase(static_cast<s64>(id));
}
