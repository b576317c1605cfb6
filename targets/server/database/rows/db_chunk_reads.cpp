/*
 * Runs the reads that fetch what lies in one chunk and takes their answers apart. A chunk key
 * becomes four bounds, either whole tiles or world coordinates, which go out with the caller's
 * SQL; the caller then looks up column positions by name and reads cells through the range-checked
 * readers. Results are requested in binary, which those readers depend on.
 */
#include "targets/server/database/rows/db_chunk_reads.h"

#include "definitions/logger.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_statement.h"

#include <limits>
#include <string>

// The SQL must take its bounds as $1 first x, $2 last x, $3 first y, $4 last y. The pointers lead
// into this object, so it must stay in place until the statement has run.
DbTileBoundsParams::DbTileBoundsParams(chunk_key key) {
    ChunkTileBounds bounds = chunk_world_tile_bounds(key);
    const s64 ordered[4] = {bounds.first.x, bounds.last.x, bounds.first.y, bounds.last.y};
    for (int i = 0; i < 4; ++i) {
        values_storage[i].set(ordered[i]);
        types[i] = DB_INT8_OID;
        values[i] = values_storage[i].bytes;
        lengths[i] = 8;
        formats[i] = 1;
    }
}

DbWorldBoundsParams::DbWorldBoundsParams(chunk_key key) {
    world_pos lower = tile_to_world(world_tile{key.x * CHUNK_TILES, key.y * CHUNK_TILES});
    // The upper corner is the first tile of the next chunk, not the last of this one: if
    // CHUNK_TILES were 32, key.x = 2 would give tiles 64 and 96.
    world_pos upper = tile_to_world(world_tile{(key.x + 1) * CHUNK_TILES, (key.y + 1) * CHUNK_TILES});
    const f32 ordered[4] = {lower.x, upper.x, lower.y, upper.y};
    for (int i = 0; i < 4; ++i) {
        texts[i] = db_float_text(ordered[i]);
        types[i] = DB_FLOAT4_OID;
        values[i] = texts[i].c_str();
        lengths[i] = static_cast<int>(texts[i].size());
        formats[i] = 0;
    }
}

// The caller owns the result and frees it with PQclear. Without a connection it is null, which
// PQresultStatus reports as a fatal error.
PGresult* db_exec_chunk_statement(PostgresBackend& backend, std::string_view sql, const DbTileBoundsParams& params) {
    if (!backend.conn) return nullptr;
    std::string text(sql);
    return db_exec_params_waiting(backend.conn, text.c_str(), 4, params.types, params.values, params.lengths,
                                  params.formats, 1);
}

PGresult* db_exec_chunk_statement(PostgresBackend& backend, std::string_view sql, const DbWorldBoundsParams& params) {
    if (!backend.conn) return nullptr;
    std::string text(sql);
    return db_exec_params_waiting(backend.conn, text.c_str(), 4, params.types, params.values, params.lengths,
                                  params.formats, 1);
}

// `columns` needs room for as many entries as there are names, filled in the same order. After a
// failure, the entries before the missing name are already written.
bool db_find_result_columns(const PGresult* result, std::initializer_list<const char*> names, int* columns,
                            std::string_view operation, std::string_view table) {
    int index = 0;
    for (const char* name : names) {
        int column = PQfnumber(result, name);
        if (column < 0) {
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "%.% failed: missing column %", operation, table, name);
            return false;
        }
        columns[index++] = column;
    }
    return true;
}

bool db_cell_s64(const PGresult* result, int row, int column, s64& value) {
    return db_binary_int8_value(result, row, column, value);
}

bool db_cell_u64(const PGresult* result, int row, int column, u64& value) {
    s64 stored = 0;
    // Ids are stored as signed 64-bit numbers, so a negative one is refused instead of turning
    // into a huge id. `value` stays untouched on failure.
    if (!db_cell_s64(result, row, column, stored) || stored < 0) return false;
    value = static_cast<u64>(stored);
    return true;
}

bool db_cell_s32(const PGresult* result, int row, int column, s32& value) {
    s64 stored = 0;
    if (!db_cell_s64(result, row, column, stored)) return false;
    // Refuses what the narrowing cast would distort, such as 2147483648, which would turn
    // negative.
    if (stored < std::numeric_limits<s32>::min() || stored > std::numeric_limits<s32>::max()) return false;
    value = static_cast<s32>(stored);
    return true;
}

bool db_cell_u8(const PGresult* result, int row, int column, u8& value) {
    s64 stored = 0;
    // 256 is refused here; the cast alone would make it 0.
    if (!db_cell_s64(result, row, column, stored) || stored < 0 || stored > 255) return false;
    value = static_cast<u8>(stored);
    return true;
}

bool db_cell_f32(const PGresult* result, int row, int column, f32& value) {
    return db_binary_float4(result, row, column, value);
}
