/*
 * Moves creatures between live entities and their rows in the entities table. Writes are queued
 * while the pipeline is active and executed at once otherwise, except that an upsert outside the
 * frame flush only marks its entity dirty. The chunk read takes prefetched rows or runs its query,
 * injects each usable row into the chunk's group and returns a tally of the owned creatures it
 * brought in. The owned-creature read tallies by chunk, owner and kind without creating any
 * entity.
 */
#include "targets/server/database/rows/db_entity_rows.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "game/chunk/tilemap.h"
#include "game/object/specialization_json.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/rows/db_chunk_reads.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/rows/db_row_injection.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

DbWriteResult db_upsert_entity(PostgresBackend& backend, Entity* entity) {
    if (!entity) {
        std::string error = "upsert.entities: null entity";
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
        return {false, false, error};
    }
    // Nothing is sent here: the entity is only marked, and ok with deferred means the change is
    // remembered, not queued. The row goes out through a call made while frame_flush_active is
    // set, and that call sends the entity's state as it is then. An unknown entity type is
    // therefore reported only at that point.
    if (backend.pipeline_active && !backend.frame_flush_active) {
        entity_mark_persist_dirty(entity);
        return {true, true, {}};
    }
    s64 type_id = db_entity_type_id(backend, entity->entity_type);
    if (type_id == 0) {
        std::string error =
            sprint("upsert.entities: unknown entity_type % (not seeded)", type_struct_name(entity->entity_type));
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
        return {false, false, error};
    }

    // These objects and the three strings below own the bytes the parameter array points to, so
    // they must stay alive until the send returns.
    DbInt8 id(static_cast<s64>(entity->id)), type(type_id), owner(static_cast<s64>(entity->owner_id)),
        health(static_cast<s64>(entity->health));
    std::string x = db_float_text(entity->p.x);
    std::string y = db_float_text(entity->p.y);
    std::string data = entity_specialization_to_json(entity);
    // Type 0 lets the server take the column types of the texts (float4, float4, jsonb).
    const Oid types[7] = {DB_INT8_OID, DB_INT8_OID, DB_INT8_OID, 0, 0, DB_INT8_OID, 0};
    // All four arrays follow the same order: id, type, owner, x, y, health, data. A change to the
    // statement's placeholders has to be made in each of them.
    const char* values[7] = {id.bytes, type.bytes, owner.bytes, x.c_str(), y.c_str(), health.bytes, data.c_str()};
    const int lengths[7] = {8, 8, 8, static_cast<int>(x.size()), static_cast<int>(y.size()), 8,
                            static_cast<int>(data.size())};
    // 1 marks a binary value and 0 a text one. Binary integers need their exact length of 8, while
    // libpq ignores the length of a text value.
    const int formats[7] = {1, 1, 1, 0, 0, 1, 0};

    // Only the statement trace prints it: a flush of many creatures should not format a line per row for
    // nobody to read.
    // In the frame's temporary storage: a row's trace costs no allocation of its own.
    std::string_view context;
    if (db_statement_trace_wanted()) {
        context = tprint("id=% type=% p=%", entity->id, type_struct_name(entity->entity_type), entity->p);
    }
    f64 start = db_log_begin("upsert", "entities", DB_UPSERT_ENTITY_SQL, context);
    DbResult sent = db_send_or_exec_params(backend, DB_UPSERT_ENTITY_SQL, 7, types, values, lengths, formats, "upsert",
                                           "entities", static_cast<s64>(entity->id));
    if (!sent.ok) return {false, false, sent.error};
    db_log_finish("upsert", "entities", start, 1, "");
    return {true, backend.pipeline_active, {}};
}

// Unlike the upsert, this does not wait for the frame flush: with the pipeline active the
// statement is queued right away.
DbWriteResult db_delete_entity(PostgresBackend& backend, entity_id id) {
    // A generated creature would be generated again with its chunk: its row stays as a tombstone.
    const char* sql = is_generated_entity_id(id) ? "UPDATE entities SET deleted = true WHERE id = $1"
                                                 : "DELETE FROM entities WHERE id = $1";
    DbInt8 key(static_cast<s64>(id));
    const Oid types[1] = {DB_INT8_OID};
    const char* values[1] = {key.bytes};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    const std::string_view context = db_statement_trace_wanted() ? tprint("id=%", id) : std::string_view();
    f64 start = db_log_begin("delete", "entities", sql, context);
    // Success here means queued; whether the server accepted the statement is not known yet.
    if (backend.pipeline_active) {
        bool queued = db_async_send_params(backend, "delete", "entities", static_cast<s64>(id), sql, 1, types, values,
                                           lengths, formats, 0, PGRES_COMMAND_OK);
        if (!queued) return {false, false, "delete.entities.async_send failed"};
        return {true, true, {}};
    }
    if (!backend.conn) return {false, false, "delete.entities failed: no PGresult"};
    PGresult* result = db_exec_params_waiting(backend.conn, sql, 1, types, values, lengths, formats, 0);
    DbResult check = db_result_ok(result, PGRES_COMMAND_OK, "delete", "entities");
    if (result) PQclear(result);
    if (!check.ok) return {false, false, check.error};
    db_log_finish("delete", "entities", start, -1, "");
    return {true, false, {}};
}

namespace {

// The order must match the list of names given to db_find_result_columns, since the positions
// found are read back through these values. COLUMN_COUNT has to stay last because it sizes that
// array.
enum Column { ID, TYPE, OWNER_ID, X, Y, HEALTH, DATA, COLUMN_COUNT };

}  // namespace

// Counts only what this call injected, grouped by owner and type. Three cows and one sheep of
// owner 9 give two entries, with counts 3 and 1. An empty list can mean no owned creatures, but
// also an absent chunk or a failed read.
std::vector<Stored_Owned_Creatures> db_read_entities_for_chunk(PostgresBackend& backend, chunk_key key, PGresult* prefetched,
                                                               bool run_query) {
    Db_Owned_Result result(prefetched);
    Chunk* chunk = get_chunk(key);
    std::vector<Stored_Owned_Creatures> brought_back;
    if (!chunk || !chunk->group) return brought_back;

    f64 start = 0;
    if (!db_take_chunk_rows<DbWorldBoundsParams>(backend, result, run_query, DB_READ_ENTITIES_FOR_CHUNK_SQL, key, "read", "entities", start))
        return brought_back;

    int columns[COLUMN_COUNT];
    if (!db_find_result_columns(result.get(), {"id", "entity_type", "owner_id", "x", "y", "health", "data"}, columns,
                                "read", "entities"))
        return brought_back;

    const PGresult* cells = result.get();
    const int rows = PQntuples(cells);
    for (int row = 0; row < rows; ++row) {
        DbEntityRowValues values;
        s64 raw_id = 0;
        s64 type_id = 0;
        // Read separately as a signed number, so that the warning below can name the row even if
        // its id does not fit the unsigned field.
        db_cell_s64(cells, row, columns[ID], raw_id);
        bool fits = db_cell_u64(cells, row, columns[ID], values.id);
        // The call stands left of && on purpose: every cell is read even after one has failed. The
        // other way round, a bad id would skip the position, and the warning would print
        // coordinates that were never read.
        fits = db_cell_s64(cells, row, columns[TYPE], type_id) && fits;
        fits = db_cell_u64(cells, row, columns[OWNER_ID], values.owner_id) && fits;
        fits = db_cell_f32(cells, row, columns[X], values.p.x) && fits;
        fits = db_cell_f32(cells, row, columns[Y], values.p.y) && fits;
        fits = db_cell_s32(cells, row, columns[HEALTH], values.health) && fits;
        if (!fits) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.entities: entity % at % has out-of-range values; skipping.",
                raw_id, values.p);
            continue;
        }
        values.entity_type = db_entity_type_from_id(backend, type_id);
        if (values.entity_type == type_of<Empty>()) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "read.entities: entity % has unknown entity_type id=% (not in registry); skipping.", values.id, type_id);
            continue;
        }
        values.data = db_text_value(cells, row, columns[DATA]);
        // Creatures without an owner are injected too; they only skip the tally. A row whose
        // injection returns false is not counted either.
        if (!db_inject_entity(chunk->group, values) || values.owner_id == 0) continue;
        const ENTITY_TYPE type = entity_type_code(values.entity_type);
        // The chunk is the same for every entry, so owner and type are enough to find a match.
        auto same = std::find_if(brought_back.begin(), brought_back.end(), [&](const Stored_Owned_Creatures& creatures) {
            return creatures.owner == values.owner_id && creatures.type == type;
        });
        if (same != brought_back.end()) {
            same->count += 1;
            continue;
        }
        brought_back.push_back({key, values.owner_id, type, 1});
    }
    db_log_finish("read", "entities", start, rows, "");
    return brought_back;
}

// Compares ids as unsigned after reading them as signed int8, the reverse of the cast used when
// writing. The result must carry its ids in binary form. A null result, id 0 or a missing column
// gives false.
bool db_entity_result_contains_id(const PGresult* result, entity_id id) {
    if (!result || id == 0) return false;
    int column = PQfnumber(result, "id");
    if (column < 0) return false;
    const int rows = PQntuples(result);
    for (int row = 0; row < rows; ++row) {
        s64 stored = 0;
        if (db_binary_int8_value(result, row, column, stored) && static_cast<u64>(stored) == id) return true;
    }
    return false;
}

// The cells arrive as text and are read by position: owner, type, x, y. The column order of the
// SELECT is therefore part of the contract. ok stays false on a failure, which tells it apart from
// a world without owned creatures.
DbOwnedCreaturesRead db_read_owned_creatures(PostgresBackend& backend) {
    DbOwnedCreaturesRead read;
    const std::string sql(DB_READ_OWNED_CREATURES_SQL);
    f64 start = db_log_begin("read", "entities.owned", sql, "");
    PGresult* result = db_exec_waiting(backend.conn, sql.c_str());
    DbResult check = db_result_ok(result, PGRES_TUPLES_OK, "read", "entities.owned");
    if (!check.ok) {
        if (result) PQclear(result);
        read.error = check.error;
        return read;
    }
    // Summed by chunk, owner and kind: a chunk's many cows of one owner are one entry.
    std::map<std::tuple<s64, s64, player_id, ENTITY_TYPE>, s64> sums;
    const int rows = PQntuples(result);
    for (int row = 0; row < rows; ++row) {
        const std::string_view owner_text = db_text_value(result, row, 0);
        const std::string_view type_text = db_text_value(result, row, 1);
        // from_chars leaves its target unchanged when the text is no number, so an unreadable
        // owner stays 0 and the row is dropped below.
        u64 owner = 0;
        s64 type_id = 0;
        std::from_chars(owner_text.data(), owner_text.data() + owner_text.size(), owner);
        std::from_chars(type_text.data(), type_text.data() + type_text.size(), type_id);
        const TypeInfo* kind = db_entity_type_from_id(backend, type_id);
        if (owner == 0 || kind == type_of<Empty>()) continue;
        // strtof needs a terminated string, which a view does not promise, hence the temporary
        // copies.
        const world_pos at{std::strtof(std::string(db_text_value(result, row, 2)).c_str(), nullptr),
                           std::strtof(std::string(db_text_value(result, row, 3)).c_str(), nullptr)};
        const chunk_key chunk = world_to_chunk(at);
        // A new key starts at 0, so two cows of owner 7 in chunk (3,-1) end as one entry with
        // count 2.
        sums[{chunk.x, chunk.y, static_cast<player_id>(owner), entity_type_code(kind)}] += 1;
    }
    PQclear(result);
    read.creatures.reserve(sums.size());
    // The map yields its keys sorted by chunk x, chunk y, owner and type, so the list's order does
    // not depend on the order of the rows.
    for (const auto& [key, count] : sums) {
        const auto& [x, y, owner, type] = key;
        read.creatures.push_back({chunk_key(x, y), owner, type, count});
    }
    db_log_finish("read", "entities.owned", start, rows, "");
    read.ok = true;
    return read;
}
