/*
 * Turns order and fill changes into parameterised statements and, once a statement has been
 * accepted, repeats the change in the start-up caches. The ask and bid functions are thin wrappers
 * that pick a table name and, for creates, an id; the shared helpers do the work. Creates are
 * skipped while the pipeline runs outside a frame flush, whereas updates and deletes go out in any
 * state. With the pipeline on, an `ok` result means the statement was queued, not that the server
 * has run it.
 */
#include "targets/server/database/rows/db_exchange_rows.h"

#include "definitions/logger.h"
#include "engine/platform/wall_clock.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/startup/db_id_watermarks.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"

#include <cstdio>

namespace {

// With the pipeline off this is false whatever the flush flag says, so creates then run at once.
bool deferred(const PostgresBackend& backend) { return backend.pipeline_active && !backend.frame_flush_active; }

// Every name other than "ask_orders" selects the bid cache, so callers must pass one of the two
// exact table names.
DbOrderCache& order_cache(PostgresBackend& backend, std::string_view table) {
    return table == "ask_orders" ? backend.ask_order_cache : backend.bid_order_cache;
}

// The id must already be settled, since 0 is not replaced here.
DbCreateResult create_order(PostgresBackend& backend, std::string_view table, u64 id, player_id owner, block_id exchange,
                            const TypeInfo* item_type, s64 price, s64 volume) {
    // Reports success with the id although neither the table nor the cache has changed; a caller
    // must not take `ok` as proof that the row exists.
    if (deferred(backend)) return {true, id, {}};
    s64 item_type_id = db_item_type_id(backend, item_type);
    // The values stand in the order of $1 to $6 in the statement below; both must change together.
    DbInt8Params<6> params({static_cast<s64>(id), static_cast<s64>(owner), static_cast<s64>(exchange), item_type_id, price, volume});
    // SQL cannot bind a table name as a parameter, so it is spliced into the text; the wrappers
    // below pass fixed literals.
    std::string sql = sprint("INSERT INTO %(id, owner_id, exchange_id, item_type, price, volume) VALUES ($1, $2, $3, $4, $5, $6)", table);
    std::string details = sprint("owner_id=%, exchange_id=%, item_type=%, price=%, volume=%", owner, exchange,
                                 type_struct_name(item_type), price, volume);
    f64 start = db_log_begin("create", table, sql, details);
    DbResult sent = db_send_or_exec_params(backend, sql, 6, params.types, params.values, params.lengths, params.formats,
                                           "create", table, static_cast<s64>(id));
    // Returning before the cache is touched keeps a refused create from appearing in a later
    // cached read.
    if (!sent.ok) return {false, 0, sent.error};
    if (backend.caches_loaded) {
        // A create sent again (its batch was requeued) replaces its record rather than adding a second one.
        order_cache(backend, table)
            .put({static_cast<s64>(id), static_cast<s64>(owner), static_cast<s64>(exchange), item_type, price, volume});
    }
    db_log_finish("create", table, start, 1, {});
    return {true, id, {}};
}

// `volume` is the new total, not a change: an order of 100 with 30 filled is updated with 70. The
// cache follows only after the statement was accepted.
DbWriteResult update_order_volume(PostgresBackend& backend, std::string_view table, u64 id, s64 volume) {
    DbInt8Params<2> params({static_cast<s64>(id), volume});
    std::string sql = sprint("UPDATE % SET volume = $2 WHERE id = $1", table);
    f64 start = db_log_begin("update", table, sql, sprint("id=%, volume=%", id, volume));
    DbResult sent = db_send_or_exec_params(backend, sql, 2, params.types, params.values, params.lengths, params.formats,
                                           "update", table, static_cast<s64>(id));
    if (!sent.ok) return {false, false, sent.error};
    if (backend.caches_loaded) order_cache(backend, table).set_volume(static_cast<s64>(id), volume);
    db_log_finish("update", table, start, -1, {});
    return {true, false, {}};
}

// In SQL, deleting an id that has no row is not an error, so deleting the same order twice raises
// none.
DbWriteResult delete_order(PostgresBackend& backend, std::string_view table, u64 id) {
    DbInt8Params<1> params({static_cast<s64>(id)});
    std::string sql = sprint("DELETE FROM % WHERE id = $1", table);
    f64 start = db_log_begin("delete", table, sql, sprint("id=%", id));
    DbResult sent = db_send_or_exec_params(backend, sql, 1, params.types, params.values, params.lengths, params.formats,
                                           "delete", table, static_cast<s64>(id));
    if (!sent.ok) return {false, false, sent.error};
    if (backend.caches_loaded) order_cache(backend, table).erase(static_cast<s64>(id));
    db_log_finish("delete", table, start, -1, {});
    return {true, false, {}};
}

}  // namespace

// The id is settled before create_order decides whether to defer, so the caller gets a final id
// even when nothing is written yet. A nonzero id is used as it is and draws nothing from the
// counter, which lets the same order be sent again under its own id.
DbCreateResult db_create_ask_order(PostgresBackend& backend, player_id owner, block_id exchange, const TypeInfo* item_type,
                                   s64 price, s64 volume, u64 id) {
    return create_order(backend, "ask_orders", id != 0 ? id : allocate_ask_order_id(), owner, exchange, item_type, price, volume);
}
DbCreateResult db_create_bid_order(PostgresBackend& backend, player_id owner, block_id exchange, const TypeInfo* item_type,
                                   s64 price, s64 volume, u64 id) {
    return create_order(backend, "bid_orders", id != 0 ? id : allocate_bid_order_id(), owner, exchange, item_type, price, volume);
}
DbWriteResult db_update_ask_order_volume(PostgresBackend& backend, u64 id, s64 volume) {
    return update_order_volume(backend, "ask_orders", id, volume);
}
DbWriteResult db_update_bid_order_volume(PostgresBackend& backend, u64 id, s64 volume) {
    return update_order_volume(backend, "bid_orders", id, volume);
}
DbWriteResult db_delete_ask_order(PostgresBackend& backend, u64 id) { return delete_order(backend, "ask_orders", id); }
DbWriteResult db_delete_bid_order(PostgresBackend& backend, u64 id) { return delete_order(backend, "bid_orders", id); }

// 12.5 prints as "12.500000" and becomes "12.5"; 3 prints as "3.000000" and becomes "3".
std::string db_game_seconds_text(f64 seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
    std::string text(buffer);
    std::size_t point = text.find('.');
    // Zeros are stripped only behind a decimal point, so the loop stops at the point at the latest
    // and 100 keeps its own zeros. Text without a point, such as "inf", passes unchanged.
    if (point != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    // A tiny negative value such as -0.0000001 rounds to "-0.000000" and is trimmed to "-0".
    if (text == "-0") text = "0";
    return text;
}

// Writes one fill. Like the order creates it can return `ok` without writing, and it changes the
// cache only after the statement was accepted.
DbCreateResult db_create_transaction(PostgresBackend& backend, s64 price, s64 volume, block_id exchange,
                                     const TypeInfo* item_type, player_id buyer, player_id seller, f64 game_created, u64 id) {
    // Drawn before the deferral check, so a deferred fill already has the id it will be stored
    // under.
    if (id == 0) id = allocate_transaction_id();
    if (deferred(backend)) return {true, id, {}};
    const char* sql =
        "INSERT INTO transactions(id, price, volume, exchange_id, item_type, buyer, seller, game_created) VALUES ($1, $2, "
        "$3, $4, $5, $6, $7, $8)";
    // Seven int8 values and the game time as text in the eighth place.
    DbInt8Params<8> params({static_cast<s64>(id), price, volume, static_cast<s64>(exchange),
                            db_item_type_id(backend, item_type), static_cast<s64>(buyer), static_cast<s64>(seller), 0});
    std::string seconds = db_game_seconds_text(game_created);
    // Retypes the eighth slot, filled with 0 above, as float8 (OID 701) in text format, so the
    // server parses the decimal. `values` points into `seconds`, which must therefore stay alive
    // and unchanged until the send.
    params.types[7] = 701;
    params.values[7] = seconds.c_str();
    params.lengths[7] = static_cast<int>(seconds.size());
    params.formats[7] = 0;
    f64 start = db_log_begin("create", "transactions", sql,
                             sprint("price=%, volume=%, exchange_id=%, item_type=%, buyer=%, seller=%", price, volume,
                                    exchange, type_struct_name(item_type), buyer, seller));
    DbResult sent = db_send_or_exec_params(backend, sql, 8, params.types, params.values, params.lengths, params.formats,
                                           "create", "transactions", static_cast<s64>(id));
    // The error text is left empty while the pipeline is active, so callers must test `ok` and not
    // whether `error` is set.
    if (!sent.ok) return {false, 0, backend.pipeline_active ? std::string() : sent.error};
    if (backend.caches_loaded) {
        DbCachedTransaction cached;
        cached.id = static_cast<s64>(id);
        cached.price = price;
        cached.volume = volume;
        cached.exchange_id = static_cast<s64>(exchange);
        cached.item_type = item_type;
        cached.buyer = static_cast<s64>(buyer);
        cached.seller = static_cast<s64>(seller);
        cached.game_created = game_created;
        // The INSERT does not name `created`, so the cached time comes from the local clock and
        // may differ from the one a later SELECT returns.
        cached.created = wall_clock_now();
        // A create sent again (its batch was requeued) replaces its record.
        backend.transaction_cache.put(cached);
    }
    // With the pipeline on the insert is merely queued at this point, so no finish line is logged.
    if (!backend.pipeline_active) db_log_finish("create", "transactions", start, 0, {});
    return {true, id, {}};
}
