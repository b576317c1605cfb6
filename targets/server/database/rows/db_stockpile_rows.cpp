#include "targets/server/database/rows/db_stockpile_rows.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/reflect/reflect_enum.h"
#include "game/stockpile/stockpile_table.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/persistence_state.h"

#include <string>

namespace {

// One statement of int8 parameters only: queued while the pipeline runs (ok when it was taken), else run
// and checked.
template <std::size_t N>
DbWriteResult send_int8_row(PostgresBackend& backend, std::string_view sql, const s64 (&numbers)[N],
                            std::string_view operation, std::string_view table, s64 row_id, std::string_view details) {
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
    if (backend.pipeline_active) {
        bool queued = db_async_send_params(backend, operation, table, row_id, sql, static_cast<s32>(N), types, values,
                                           lengths, formats, 0, PGRES_COMMAND_OK);
        return {queued, false, {}};
    }
    std::string text(sql);
    DbResult check = db_exec_blocking(backend, text.c_str(), static_cast<s32>(N), types, values, lengths, formats, 0,
                                      PGRES_COMMAND_OK, operation, table)
                         .check;
    if (!check.ok) return {false, false, check.error};
    db_log_finish(operation, table, start, 1, details);
    return {true, false, {}};
}

bool slot_is_stored(const ItemSlot& slot) {
    u8 kept = static_cast<u8>(ITEM_SLOT_STATE::RESERVED) | static_cast<u8>(ITEM_SLOT_STATE::OCCUPIED);
    return (static_cast<u8>(slot.state) & kept) != 0;
}

bool verbose() { return ::context().log_level >= VERBOSE; }

}  // namespace

DbWriteResult db_upsert_stockpile(PostgresBackend& backend, Stockpile* stockpile) {
    if (!stockpile) return {false, false, "upsert.stockpiles: null stockpile"};
    if (backend.pipeline_active && !backend.frame_flush_active) {
        stockpile_mark_db_dirty(stockpile);
        return {true, true, {}};
    }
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
