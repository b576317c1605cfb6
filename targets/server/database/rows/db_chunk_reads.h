#pragma once

// What the readers of a chunk's stored rows share: the statements (which the generation workers prefetch
// with the same text and parameters), the chunk's bounds as parameters, the result a reader owns, and the
// columns found by name.
//
// Every chunk reader takes (back end, chunk key, prefetched result or null, run-query flag). A given
// result is the reader's from then on and is cleared on every path; with none and the flag set the reader
// runs its own statement, blocking, on the back end's connection; with none and the flag clear it reads
// nothing. A given result is never replaced by a statement, whatever the flag says.

#include "game/chunk/chunk_geometry.h"
#include "engine/platform/clock.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

inline constexpr std::string_view DB_READ_BLOCKS_FOR_CHUNK_SQL =
    "SELECT id, block_type, owner_id, x, y, health, state, build_progress, needed_materials::text AS "
    "needed_materials, data::text AS data FROM blocks WHERE generated = false AND deleted = false AND x >= $1 AND "
    "x <= $2 AND y >= $3 AND y <= $4";

inline constexpr std::string_view DB_READ_GENERATED_BLOCK_OVERRIDES_SQL =
    "SELECT id, block_type, x, y, health, state, build_progress, needed_materials::text AS needed_materials, "
    "data::text AS data, deleted::text AS deleted FROM blocks WHERE generated = true AND x >= $1 AND x <= $2 AND "
    "y >= $3 AND y <= $4";

inline constexpr std::string_view DB_READ_ENTITIES_FOR_CHUNK_SQL =
    "SELECT id, entity_type, owner_id, x, y, health, data::text AS data FROM entities WHERE deleted = false AND "
    "x >= $1 AND x < $2 AND y >= $3 AND y < $4";

inline constexpr std::string_view DB_READ_ITEMS_FOR_CHUNK_SQL =
    "SELECT s.id, s.owner_id, s.item_type, s.count, s.state, sl.owner_kind, sl.owner_key, sl.x, sl.y, "
    "sl.slot_index, sl.state AS slot_state FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id WHERE "
    "sl.x >= $1 AND sl.x <= $2 AND sl.y >= $3 AND sl.y <= $4";

// A result with one owner: cleared exactly once, when the handle goes or is reset.
class Db_Owned_Result {
public:
    Db_Owned_Result() = default;
    explicit Db_Owned_Result(PGresult* result) : result_(result) {}
    ~Db_Owned_Result() { reset(); }
    Db_Owned_Result(const Db_Owned_Result&) = delete;
    Db_Owned_Result& operator=(const Db_Owned_Result&) = delete;
    Db_Owned_Result(Db_Owned_Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
    Db_Owned_Result& operator=(Db_Owned_Result&& other) noexcept {
        if (this != &other) {
            reset();
            result_ = std::exchange(other.result_, nullptr);
        }
        return *this;
    }

    PGresult* get() const { return result_; }
    explicit operator bool() const { return result_ != nullptr; }
    void reset(PGresult* result = nullptr) {
        if (result_ && result_ != result) PQclear(result_);
        result_ = result;
    }
    // Hands the result on; the handle no longer clears it.
    PGresult* release() { return std::exchange(result_, nullptr); }

private:
    PGresult* result_ = nullptr;
};

// The chunk's first and last tiles as four binary int8 parameters: first x, last x, first y, last y, all
// inclusive.
struct DbTileBoundsParams {
    DbInt8 values_storage[4];
    Oid types[4];
    const char* values[4];
    int lengths[4];
    int formats[4];

    explicit DbTileBoundsParams(chunk_key key);
    DbTileBoundsParams(const DbTileBoundsParams&) = delete;
    DbTileBoundsParams& operator=(const DbTileBoundsParams&) = delete;
};

// The chunk's area in world units as four float4 texts: lower x, upper x, lower y, upper y; the upper
// bounds are the next chunk's first units, excluded.
struct DbWorldBoundsParams {
    std::string texts[4];
    Oid types[4];
    const char* values[4];
    int lengths[4];
    int formats[4];

    explicit DbWorldBoundsParams(chunk_key key);
    DbWorldBoundsParams(const DbWorldBoundsParams&) = delete;
    DbWorldBoundsParams& operator=(const DbWorldBoundsParams&) = delete;
};

// Runs a chunk statement blocking with binary results. Null when there is no connection.
PGresult* db_exec_chunk_statement(PostgresBackend& backend, std::string_view sql, const DbTileBoundsParams& params);
PGresult* db_exec_chunk_statement(PostgresBackend& backend, std::string_view sql, const DbWorldBoundsParams& params);

// A chunk reader's rows: the prefetched result, else, when asked, the statement run now with its begin line.
// False when there is none or it failed (its error line written). `start` is when the read began.
template <class Bounds>
bool db_take_chunk_rows(PostgresBackend& backend, Db_Owned_Result& result, bool run_query, std::string_view sql,
                        chunk_key key, std::string_view operation, std::string_view table, f64& start) {
    start = clock_seconds();
    if (!result && run_query) {
        start = db_log_begin(operation, table, sql, sprint("chunk=%", key));
        Bounds bounds(key);
        result.reset(db_exec_chunk_statement(backend, sql, bounds));
    }
    if (!result) return false;
    return db_result_ok(result.get(), PGRES_TUPLES_OK, operation, table).ok;
}

// Finds each named column of the result in order into `columns`. A column the result lacks fails the read
// with the error line "%.% failed: missing column %", so no reader ever reads column -1.
bool db_find_result_columns(const PGresult* result, std::initializer_list<const char*> names, int* columns,
                            std::string_view operation, std::string_view table);

// One binary cell that must fit its field. False for NULL, a cell of another width, or a value outside
// the range.
bool db_cell_u64(const PGresult* result, int row, int column, u64& value);   // 0 or above
bool db_cell_s64(const PGresult* result, int row, int column, s64& value);   // any
bool db_cell_s32(const PGresult* result, int row, int column, s32& value);   // fits 32 bits
bool db_cell_u8(const PGresult* result, int row, int column, u8& value);     // 0 to 255
bool db_cell_f32(const PGresult* result, int row, int column, f32& value);   // float4
