/*
 * Moves stockpiles and their slots between the in-memory stockpile table and the database. Writes
 * bind int8 parameters and take one of three ways: a dirty mark while the pipeline runs outside a
 * frame flush, a queued statement during the flush, or a blocking statement when no pipeline is
 * active. Loading reads the stockpiles first, then lays the stored slots into their grids, then
 * recounts and corrects `current`. Two later steps depend on other loaded data: one looks for the
 * stacks the slots name once a chunk is back, the other frees reservations that no loaded haul
 * claims.
 */
#include "targets/server/database/rows/db_stockpile_rows.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/reflect/reflect_enum.h"
#include "game/chunk/chunk_geometry.h"
#include "game/item/item_store.h"
#include "game/player/authoritative_players.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_manager.h"
#include "targets/server/database/rows/db_chunk_reads.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/persistence_state.h"

#include <set>
#include <string>
#include <tuple>

namespace {

// One statement of int8 parameters only: queued while the pipeline runs (ok when it was taken), else run
// and checked.
template <std::size_t N>
DbWriteResult send_int8_row(PostgresBackend& backend, std::string_view sql, const s64 (&numbers)[N],
                            std::string_view operation, std::string_view table, s64 row_id, std::string_view details) {
    // `values` points into `ints`, so both arrays have to stay alive until the send or the
    // blocking call has returned. Format 1 with length 8 means a binary int8, which must agree
    // with the declared parameter type.
    DbInt8 ints[N];
    Oid types[N];
    const char* values[N];
    int lengths[N];
    int formats[N];
    for (std::size_t i = 0; i < N; ++i) {
        ints[i].set(numbers[i]);
        types[i] = DB_INT8_OID;
        values[i] = ints[i].bytes;
        lengths[i] = 8;
        formats[i] = 1;
    }
    f64 start = db_log_begin(operation, table, sql, details);
    // Success here says only that the statement was queued. The server's verdict arrives later, so
    // no finish line is logged on this path.
    if (backend.pipeline_active) {
        bool queued = db_async_send_params(backend, operation, table, row_id, sql, static_cast<s32>(N), types, values,
                                           lengths, formats, 0, PGRES_COMMAND_OK);
        return {queued, false, {}};
    }
    // The SQL comes as a string_view, which need not end in a null character, while the blocking
    // call takes a C string; hence the copy.
    std::string text(sql);
    DbResult check = db_exec_blocking(backend, text.c_str(), static_cast<s32>(N), types, values, lengths, formats, 0,
                                      PGRES_COMMAND_OK, operation, table)
                         .check;
    if (!check.ok) return {false, false, check.error};
    db_log_finish(operation, table, start, 1, details);
    return {true, false, {}};
}

// Decides which slots get a row: one of the two bits is enough, and other bits in the state do not
// matter. A slot with neither is free and is represented by having no row.
bool slot_is_stored(const ItemSlot& slot) {
    u8 kept = static_cast<u8>(ITEM_SLOT_STATE::RESERVED) | static_cast<u8>(ITEM_SLOT_STATE::OCCUPIED);
    return (static_cast<u8>(slot.state) & kept) != 0;
}

// Guards the building of detail texts, so that writing many slots does not format strings nobody
// reads.
bool verbose() { return db_statement_trace_wanted(); }

}  // namespace

// Writes the stockpile's own row only, not its slots. The `deferred` flag in the result tells
// callers that nothing was sent yet and the stockpile was merely marked dirty.
DbWriteResult db_upsert_stockpile(PostgresBackend& backend, Stockpile* stockpile) {
    if (!stockpile) return {false, false, "upsert.stockpiles: null stockpile"};
    if (backend.pipeline_active && !backend.frame_flush_active) {
        stockpile_mark_db_dirty(stockpile);
        return {true, true, {}};
    }
    // The order must match $1 to $8 of the statement. Since all eight are int8, a swapped pair
    // would be accepted by the server and stored in the wrong columns.
    const s64 numbers[8] = {static_cast<s64>(stockpile->id), static_cast<s64>(stockpile->owner_id), stockpile->start.x,
                            stockpile->start.y, stockpile->end.x, stockpile->end.y, stockpile->current,
                            stockpile->capacity};
    std::string details;
    if (verbose()) {
        details = sprint("id=% owner=% start=% end=% current=% capacity=%", stockpile->id, stockpile->owner_id,
                         stockpile->start, stockpile->end, stockpile->current, stockpile->capacity);
    }
    return send_int8_row(backend, DB_UPSERT_STOCKPILE_SQL, numbers, "upsert", "stockpiles", static_cast<s64>(stockpile->id),
                         details);
}

DbWriteResult db_upsert_stockpile_slot(PostgresBackend& backend, stockpile_id id, const ItemSlot& slot) {
    if (backend.pipeline_active && !backend.frame_flush_active) {
        // The dirty mark belongs to the whole stockpile, not to a slot, so the stockpile has to be
        // found by its id before the write can be put off.
        Stockpile* stockpile = get_stockpile(id);
        if (!stockpile) return {false, false, {}};
        stockpile_mark_db_dirty(stockpile);
        return {true, true, {}};
    }
    const s64 numbers[5] = {static_cast<s64>(id), slot.pos.x, slot.pos.y, static_cast<s64>(slot.stack_id),
                            static_cast<s64>(static_cast<u8>(slot.state))};
    std::string details;
    if (verbose()) details = sprint("stockpile_id=% pos=% item=% state=%", id, slot.pos, slot.stack_id, enum_value_name(slot.state));
    return send_int8_row(backend, DB_UPSERT_STOCKPILE_SLOT_SQL, numbers, "upsert", "stockpile_slots", static_cast<s64>(id),
                         details);
}

// The delete has to come before the inserts: the slot upsert only adds or overwrites rows, so the
// row of a slot that has since become free would otherwise survive and come back at the next load.
DbWriteResult db_replace_stockpile_slots(PostgresBackend& backend, Stockpile* stockpile) {
    if (!stockpile) return {false, false, "replace.stockpile_slots: null stockpile"};
    s64 id = static_cast<s64>(stockpile->id);
    std::string details = sprint("stockpile_id=%", id);
    f64 start = db_log_begin("replace", "stockpile_slots", DB_DELETE_STOCKPILE_SLOTS_SQL, details);
    DbInt8 key(id);
    const Oid types[1] = {DB_INT8_OID};
    const char* values[1] = {key.bytes};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    // When the delete fails or cannot be queued, no slot is written, so old and new rows are not
    // mixed.
    if (backend.pipeline_active) {
        if (!db_async_send_params(backend, "delete", "stockpile_slots", id, DB_DELETE_STOCKPILE_SLOTS_SQL, 1, types, values,
                                  lengths, formats, 0, PGRES_COMMAND_OK)) {
            return {false, false, "could not queue stockpile slot replacement"};
        }
    } else {
        std::string sql(DB_DELETE_STOCKPILE_SLOTS_SQL);
        DbResult check = db_exec_blocking(backend, sql.c_str(), 1, types, values, lengths, formats, 0, PGRES_COMMAND_OK,
                                          "replace", "stockpile_slots")
                             .check;
        if (!check.ok) return {false, false, check.error};
    }
    // Counts the slot writes that were accepted, for the finish line of the blocking path.
    s32 written = 0;
    for (const ItemSlot& slot : stockpile->item_slots.slots) {
        if (!slot_is_stored(slot)) continue;
        DbWriteResult row = db_upsert_stockpile_slot(backend, stockpile->id, slot);
        if (!row.ok) return row;
        written += 1;
    }
    if (!backend.pipeline_active) db_log_finish("replace", "stockpile_slots", start, written, details);
    return {true, false, {}};
}

DbStockpileCreated db_create_stockpile(PostgresBackend& backend, Stockpile* stockpile) {
    DbWriteResult row = db_upsert_stockpile(backend, stockpile);
    if (!row.ok) return {false, 0, row.error};
    return {true, stockpile->id, {}};
}

// Deleting an id that has no row also succeeds, because a DELETE that matches nothing is still a
// completed command. The stockpile in memory is not touched.
DbWriteResult db_delete_stockpile(PostgresBackend& backend, stockpile_id id) {
    const s64 numbers[1] = {static_cast<s64>(id)};
    return send_int8_row(backend, DB_DELETE_STOCKPILE_SQL, numbers, "delete", "stockpiles", static_cast<s64>(id),
                         sprint("id=%", id));
}

namespace {

// A nullable id column: NULL reads as 0; false for a negative value.
bool nullable_id_cell(const PGresult* result, int row, int column, u64& value) {
    if (PQgetisnull(result, row, column)) {
        value = 0;
        return true;
    }
    return db_cell_u64(result, row, column, value);
}

}  // namespace

DbResult db_read_stockpiles(PostgresBackend& backend) {
    // Ids whose rectangle was too large to load. The slot pass uses them to tell a deliberately
    // skipped stockpile, passed over silently, from a missing one, which earns a warning.
    std::set<stockpile_id> refused;
    f64 start = db_log_begin("read", "stockpiles", DB_READ_STOCKPILES_SQL, "");
    {
        // The inner block ends the life of this reply before the slot query runs, and lets the
        // second half use the same names.
        const std::string sql(DB_READ_STOCKPILES_SQL);
        DbBlockingResult reply = db_read_rows(backend, sql.c_str(), 1, "stockpiles");
        if (!reply.ok()) return reply.check;
        const PGresult* result = reply.get();
        // Filled with the position of each named column, in the order of the list below;
        // `column[6]` is therefore `current` wherever the SELECT puts it.
        int column[8];
        if (!db_find_result_columns(result, {"id", "owner_id", "start_x", "start_y", "end_x", "end_y", "current", "capacity"},
                                    column, "read", "stockpiles"))
            return {false, "read.stockpiles failed: missing column"};
        const int rows = PQntuples(result);
        for (int row = 0; row < rows; ++row) {
            Stockpile stockpile;
            // Each later call stands before `&& fits`, so one bad cell does not stop the others
            // from being decoded. An id of 0 is refused, as 0 stands for no stockpile.
            bool fits = db_cell_u64(result, row, column[0], stockpile.id) && stockpile.id != 0;
            fits = nullable_id_cell(result, row, column[1], stockpile.owner_id) && fits;
            fits = db_cell_s64(result, row, column[2], stockpile.start.x) && fits;
            fits = db_cell_s64(result, row, column[3], stockpile.start.y) && fits;
            fits = db_cell_s64(result, row, column[4], stockpile.end.x) && fits;
            fits = db_cell_s64(result, row, column[5], stockpile.end.y) && fits;
            fits = db_cell_s64(result, row, column[6], stockpile.current) && fits;
            fits = db_cell_s64(result, row, column[7], stockpile.capacity) && fits;
            if (!fits) {
                // The id is read again as a signed number, so that a negative one, which the
                // unsigned read refuses, can still be named in the warning.
                s64 raw_id = 0;
                db_cell_s64(result, row, column[0], raw_id);
                log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.stockpiles: stockpile % has out-of-range values; skipping.",
                    raw_id);
                continue;
            }
            // A rectangle no command can make would allocate a grid of its stored size: refused and left in
            // its row, its id kept from being handed out again, its slots passed over with it.
            if (!stockpile_grid_within_command_bound(&stockpile)) {
                log(LOG_WARNING, LOG_TOPIC_DATABASE,
                    "read.stockpiles: stockpile % spans % to %, larger than any area command; not loaded.",
                    stockpile.id, stockpile.start, stockpile.end);
                refused.insert(stockpile.id);
                remember_stockpile_id(stockpile.id);
                continue;
            }
            stockpile.revision = 0;
            // Copied before the move below, so the id does not have to be read from a moved-from
            // object.
            const stockpile_id id = stockpile.id;
            // The grid is built on the stored object, not on the local one, and must exist before
            // the slot pass indexes into it. The saved mark comes last because these values are
            // what the database already holds.
            Stockpile* stored = store_stockpile(std::move(stockpile));
            init_stockpile_slots(stored);
            stockpile_persistence_mark_saved(stored);
            remember_stockpile_id(id);
        }
        // `rows` is the number of rows the query returned, including those skipped above.
        db_log_finish("read", "stockpiles", start, rows, "");
    }

    start = db_log_begin("read", "stockpile_slots", DB_READ_STOCKPILE_SLOTS_SQL, "");
    {
        const std::string sql(DB_READ_STOCKPILE_SLOTS_SQL);
        DbBlockingResult reply = db_read_rows(backend, sql.c_str(), 1, "stockpile_slots");
        if (!reply.ok()) return reply.check;
        const PGresult* result = reply.get();
        int column[5];
        if (!db_find_result_columns(result, {"stockpile_id", "x", "y", "item_id", "state"}, column, "read",
                                    "stockpile_slots"))
            return {false, "read.stockpile_slots failed: missing column"};
        const int rows = PQntuples(result);
        for (int row = 0; row < rows; ++row) {
            u64 owner = 0;
            world_tile pos{};
            u64 item = 0;
            u8 state = 0;
            // As in the first pass, all cells are decoded even after a failure; the warning below
            // prints `pos`, which may come from a row whose owner was the bad cell.
            bool fits = db_cell_u64(result, row, column[0], owner);
            fits = db_cell_s64(result, row, column[1], pos.x) && fits;
            fits = db_cell_s64(result, row, column[2], pos.y) && fits;
            fits = db_cell_u64(result, row, column[3], item) && fits;
            fits = db_cell_u8(result, row, column[4], state) && fits;
            if (!fits) {
                s64 raw_owner = 0;
                db_cell_s64(result, row, column[0], raw_owner);
                log(LOG_WARNING, LOG_TOPIC_DATABASE,
                    "read.stockpile_slots: slot % of stockpile % has out-of-range values; skipping.", pos, raw_owner);
                continue;
            }
            Stockpile* stockpile = get_stockpile(owner);
            // Asked only when the lookup failed, and before the warning, so a refused stockpile
            // does not log a line for each of its slots.
            if (!stockpile && refused.contains(owner)) continue;
            if (!stockpile) {
                log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.stockpile_slots: slot references missing stockpile id=%; skipping.",
                    owner);
                continue;
            }
            ItemSlot slot;
            slot.owner = make_stockpile_item_owner(owner);
            slot.pos = pos;
            slot.stack_id = item;
            slot.state = static_cast<ITEM_SLOT_STATE>(state);
            slot.pool_id = 0;
            slot.pool_index = -1;
            // The slot's stack comes back with the slot's chunk, not now: whether it came is checked then
            // (`db_check_stockpile_slots_for_chunk`).
            const s64 index = stockpile_slot_index(stockpile, pos);
            // A tile outside the grid is dropped without a log line. The check has to precede the
            // cast to `size_t`, which would turn -1 into a huge index.
            if (index < 0 || index >= static_cast<s64>(stockpile->item_slots.slots.size())) continue;
            slot.index = index;
            // Replaces the free slot that the grid was created with. Tiles without a stored row
            // keep that free slot.
            stockpile->item_slots.slots[static_cast<std::size_t>(index)] = slot;
        }
        db_log_finish("read", "stockpile_slots", start, rows, "");
    }

    // The stored `current` may disagree with the stored slots; the slots win and the rows that differ are
    // rewritten. Its result is not looked at: the count is right in memory and the next change writes it.
    std::vector<Stockpile*> changed;
    // A row that stored 5 and is recounted to 3 lands in `changed`; one that stored 3 does not.
    // The list holds pointers into the table, so nothing may be added to or removed from the table
    // before the write below has used them.
    for (auto& [id, stockpile] : authoritative_stockpiles) {
        (void)id;
        const s64 stored = stockpile.current;
        stockpile_recount_current(&stockpile);
        if (stockpile.current != stored) changed.push_back(&stockpile);
    }
    db_write_stockpile_currents(backend, changed);
    return {true, {}};
}

bool db_write_stockpile_currents(PostgresBackend& backend, const std::vector<Stockpile*>& stockpiles) {
    if (stockpiles.empty()) return true;
    // Inside the pipeline each row takes the ordinary way (outside a flush: marked for the next one).
    if (backend.pipeline_active) {
        // The upsert stands before `&& ok`, so a failure does not keep the remaining stockpiles
        // from being written or marked.
        bool ok = true;
        for (Stockpile* stockpile : stockpiles) ok = db_upsert_stockpile(backend, stockpile).ok && ok;
        return ok;
    }
    // Builds two array literals whose positions correspond: stockpiles 4 and 9 with counts 3 and 0
    // give "{4,9}" and "{3,0}", which `unnest` pairs into the rows (4,3) and (9,0). Both strings
    // must get exactly one entry per stockpile, or counts would go to the wrong ids.
    std::string ids = "{";
    std::string currents = "{";
    for (std::size_t i = 0; i < stockpiles.size(); ++i) {
        if (i > 0) {
            ids += ',';
            currents += ',';
        }
        ids += std::to_string(static_cast<s64>(stockpiles[i]->id));
        currents += std::to_string(stockpiles[i]->current);
    }
    ids += '}';
    currents += '}';
    const std::string details = sprint("rows=%", stockpiles.size());
    const f64 start = db_log_begin("update", "stockpiles", DB_UPDATE_STOCKPILE_CURRENTS_SQL, details);
    // Type 0 leaves the parameter type to the server, which takes it from the `::int8[]` casts in
    // the statement. Format 0 is text, for which libpq ignores the lengths, so they can be 0.
    const Oid types[2] = {0, 0};
    const char* values[2] = {ids.c_str(), currents.c_str()};
    const int lengths[2] = {0, 0};
    const int formats[2] = {0, 0};
    const std::string sql(DB_UPDATE_STOCKPILE_CURRENTS_SQL);
    DbResult check = db_exec_blocking(backend, sql.c_str(), 2, types, values, lengths, formats, 0, PGRES_COMMAND_OK,
                                      "update", "stockpiles")
                         .check;
    if (!check.ok) return false;
    db_log_finish("update", "stockpiles", start, static_cast<s32>(stockpiles.size()), details);
    return true;
}

// Only reports: a slot whose stack is absent keeps its `stack_id` and state. It must run after the
// chunk's stacks are registered, or each of them would count as missing.
s64 db_check_stockpile_slots_for_chunk(chunk_key key) {
    s64 missing = 0;
    for (stockpile_id id : stockpiles_in_chunk(key)) {
        const Stockpile* stockpile = get_stockpile(id);
        if (!stockpile) continue;
        for (const ItemSlot& slot : stockpile->item_slots.slots) {
            // A stockpile may stretch over several chunks. Slots on another chunk's tiles are left
            // out, since their stacks may not be back yet; they are looked at when that chunk's
            // turn comes.
            if (slot.stack_id == 0 || world_tile_to_chunk_key(slot.pos) != key) continue;
            ItemOwner holder;
            // Only whether the stack has an owner matters; who that is goes into `holder` and is
            // not used.
            if (get_item_owner(slot.stack_id, &holder)) continue;
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "read.stockpile_slots: stockpile % slot % references item % that chunk % did not bring back.", id,
                slot.pos, slot.stack_id, key);
            missing += 1;
        }
    }
    return missing;
}

// Works on the whole stockpile table and must run after the slots and all players' tasks are
// loaded; run earlier, it would free tiles that a haul still to be loaded is heading for.
s64 db_release_unclaimed_stockpile_reservations(PostgresBackend& backend) {
    // The slots the loaded hauls are to fill, gathered once rather than searched per slot.
    std::set<std::tuple<stockpile_id, s64, s64>> targeted;
    for (auto& [player_key, player] : authoritative_players) {
        (void)player_key;
        // A player without a task manager or task storage has no hauls, so it adds nothing to the
        // set.
        if (!player.task_manager || !player.task_manager->tasks) continue;
        // A haul read from a row stored before hauls kept their stack names none: it can never deliver, its
        // cancellation frees nothing, so its tile is not held for it.
        bucket_array_for_each(&kind_array<StockpileHaulTask>(player.task_manager->tasks), [&](StockpileHaulTask& haul) {
            // The key is the stockpile and the target tile together. A haul to stockpile 7 at tile
            // (12, 5) protects just that slot; an empty reserved slot at (13, 5) of the same
            // stockpile needs a haul of its own.
            if (haul.itemid != 0) targeted.emplace(haul.stockpileid, haul.task.location.x, haul.task.location.y);
        });
    }
    s64 freed = 0;
    for (auto& [id, stockpile] : authoritative_stockpiles) {
        bool changed = false;
        for (ItemSlot& slot : stockpile.item_slots.slots) {
            // Compares the whole state, not a bit: a slot whose state holds anything besides the
            // reservation is left alone, as is a reserved slot that names a stack.
            if (slot.state != ITEM_SLOT_STATE::RESERVED || slot.stack_id != 0) continue;
            if (targeted.contains({id, slot.pos.x, slot.pos.y})) continue;
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "read.stockpile_slots: stockpile % slot % was reserved for no loaded haul; freeing it.", id, slot.pos);
            slot.state = ITEM_SLOT_STATE::NONE;
            changed = true;
            freed += 1;
        }
        // Stockpiles that lost no reservation are neither recounted nor written.
        if (!changed) continue;
        // Has to come before the upsert, which writes `current` into the row.
        stockpile_recount_current(&stockpile);
        // Outside the pipeline both writes run at once; inside it the flush writes the stockpile later.
        DbWriteResult row = db_upsert_stockpile(backend, &stockpile);
        // The slot rows follow only when the stockpile's row was really written now. The
        // replacement deletes all of them and writes back the stored ones, so the freed slots lose
        // their rows. Its result is not examined, and `freed` counts slots changed in memory,
        // whatever became of the writes.
        if (row.ok && !row.deferred) db_replace_stockpile_slots(backend, &stockpile);
    }
    return freed;
}
