/*
 * Writes block rows to the blocks table and converts a block's needed materials to and from JSON.
 * The ordinary upsert, the generated override and the tombstone all go through
 * db_upsert_block_row, which binds thirteen parameters to one statement and varies them by its
 * generated and deleted flags. While the pipeline is active, a live block outside a frame flush is
 * merely marked dirty, and the flush calls in here again to write it. Deletes have their own
 * statement, queued in pipeline mode and run at once otherwise.
 */
#include "targets/server/database/db_block_rows.h"

#include "definitions/logger.h"
#include "game/item/item_kind_names.h"
#include "game/object/json_rule.h"
#include "game/object/specialization_json.h"
#include "targets/server/database/db_binary.h"
#include "targets/server/database/db_pipeline.h"
#include "targets/server/database/db_statement.h"
#include "targets/server/database/db_type_registry.h"
#include "targets/server/database/persistence_state.h"

#include <cstring>
#include <vector>

namespace {

bool is_generated_id(u64 id) { return (id & GENERATED_ID_BIT) != 0; }

std::string_view kind_name(const Block* block) { return type_struct_name(block->block_type); }

}  // namespace

DbWriteResult db_upsert_block_row(PostgresBackend& backend, Block* block, bool generated, bool deleted) {
    // Outside a frame flush the row waits for the flush, which writes the block's state of that moment. A
    // tombstone cannot wait: the flush passes destroyed blocks over, so it would never be written and the
    // generated block would come back with its chunk.
    if (backend.pipeline_active && !backend.frame_flush_active && !deleted) {
        block_mark_persist_dirty(block);
        return {true, true, {}};
    }

    s64 type_id = db_block_type_id(backend, block->block_type);
    if (type_id == 0) {
        std::string error = sprint("upsert.blocks: unknown block_type % (not seeded)", kind_name(block));
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
        return {false, false, error};
    }

    std::string needed = block_needed_materials_to_json(block);
    std::string data = block_specialization_to_json(block);
    std::string progress = db_float_text(block->build_progress);
    const char* generated_text = generated ? "true" : "false";
    const char* deleted_text = deleted ? "true" : "false";

    // The value array below points into these locals and into the strings above, so all of them
    // must live until the send. The casts keep an id's bits, so an id with its top bit set goes
    // out as a negative int8.
    DbInt8 id(static_cast<s64>(block->id));
    DbInt8 type(type_id);
    DbInt8 owner(static_cast<s64>(block->owner_id));
    DbInt8 x(block->pos.x);
    DbInt8 y(block->pos.y);
    DbInt8 health(static_cast<s64>(block->health));
    // Going through u8 first keeps the state in 0 to 255, so a flag of 128 cannot become a
    // negative number.
    DbInt8 state(static_cast<s64>(static_cast<u8>(block->state)));
    DbInt8 version(1);

    // The four arrays run in parallel, entry i describing parameter i + 1. An Oid of 0 lets the
    // server infer the type from the statement; those five entries are the ones sent as text.
    const Oid types[13] = {DB_INT8_OID, DB_INT8_OID, DB_INT8_OID, DB_INT8_OID, DB_INT8_OID, DB_INT8_OID, DB_INT8_OID,
                           0, 0, 0, 0, 0, DB_INT8_OID};
    // A null pointer binds SQL NULL: generated rows carry no owner but version 1, ordinary rows
    // carry their owner and a NULL version.
    const char* values[13] = {id.bytes, type.bytes, generated ? nullptr : owner.bytes, x.bytes, y.bytes, health.bytes,
                              state.bytes, progress.c_str(), needed.c_str(), data.c_str(), generated_text,
                              deleted_text, generated ? version.bytes : nullptr};
    const int lengths[13] = {8, 8, generated ? 0 : 8, 8, 8, 8, 8,
                             static_cast<int>(progress.size()), static_cast<int>(needed.size()),
                             static_cast<int>(data.size()), static_cast<int>(std::strlen(generated_text)),
                             static_cast<int>(std::strlen(deleted_text)), generated ? 8 : 0};
    const int formats[13] = {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1};

    // libpq reads a text value up to its first zero byte, so a zero inside would cut it silently.
    // A 10 byte text with a zero at index 4 gives strlen 4 against length 10 and trips the
    // assertion.
    if (static_cast<std::size_t>(lengths[7]) != std::strlen(values[7])) fatal_assertion("upsert.blocks build_progress length mismatch");
    if (static_cast<std::size_t>(lengths[8]) != std::strlen(values[8])) fatal_assertion("upsert.blocks needed_materials length mismatch");
    if (static_cast<std::size_t>(lengths[9]) != std::strlen(values[9])) fatal_assertion("upsert.blocks data length mismatch");
    if (static_cast<std::size_t>(lengths[10]) != std::strlen(values[10])) fatal_assertion("upsert.blocks generated length mismatch");
    if (static_cast<std::size_t>(lengths[11]) != std::strlen(values[11])) fatal_assertion("upsert.blocks deleted length mismatch");
    db_assert_params_valid("upsert.blocks", 13, values, lengths, formats);

    std::string context = sprint("id=% type=% pos=% generated=% deleted=%", block->id, kind_name(block), block->pos,
                                 generated, deleted);
    f64 start = db_log_begin("upsert", "blocks", DB_UPSERT_BLOCK_SQL, context);
    DbResult sent = db_send_or_exec_params(backend, DB_UPSERT_BLOCK_SQL, 13, types, values, lengths, formats, "upsert",
                                           "blocks", static_cast<s64>(block->id));
    if (sent.ok) {
        db_log_finish("upsert", "blocks", start, 1, context);
        return {true, false, {}};
    }
    log(LOG_ERROR, LOG_TOPIC_DATABASE,
        "upsert.blocks context id=% type=% owner=% pos=% generated=% deleted=% needed_materials_len=% "
        "needed_materials_hex=% data_len=% data_hex=%",
        block->id, kind_name(block), block->owner_id, block->pos, generated, deleted, needed.size(),
        db_hex_preview(needed, 64), data.size(), db_hex_preview(data, 64));
    return {false, false, sent.error};
}

DbWriteResult db_upsert_block(PostgresBackend& backend, Block* block) {
    return db_upsert_block_row(backend, block, false, false);
}

// An id without the generated bit is not an error here: it returns ok with nothing sent, so a
// caller has no failure to retry.
DbWriteResult db_upsert_generated_block_override(PostgresBackend& backend, Block* block) {
    if (!is_generated_id(block->id)) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "upsert.blocks.generated skipped non-deterministic id=% type=% pos=%",
            block->id, kind_name(block), block->pos);
        return {true, true, {}};
    }
    DbWriteResult result = db_upsert_block_row(backend, block, true, false);
    if (result.ok) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "upsert.blocks.generated override id=% type=% pos=% health=% state=%",
            block->id, kind_name(block), block->pos, block->health, static_cast<u8>(block->state));
    }
    return result;
}

// Upserts the row with both flags true instead of removing it. The deleted flag also carries it
// past the deferral in db_upsert_block_row, so it is sent outside a frame flush too.
DbWriteResult db_tombstone_generated_block(PostgresBackend& backend, Block* block) {
    if (!is_generated_id(block->id)) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE,
            "upsert.blocks.generated tombstone skipped non-deterministic id=% type=% pos=%", block->id,
            kind_name(block), block->pos);
        return {true, true, {}};
    }
    DbWriteResult result = db_upsert_block_row(backend, block, true, true);
    if (result.ok) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "upsert.blocks.generated tombstone id=% type=% pos=%", block->id,
            kind_name(block), block->pos);
    }
    return result;
}

DbWriteResult db_delete_block(PostgresBackend& backend, block_id id) {
    const char* sql = "DELETE FROM blocks WHERE id = $1";
    DbInt8 key(static_cast<s64>(id));
    const Oid types[1] = {DB_INT8_OID};
    const char* values[1] = {key.bytes};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    std::string context = sprint("id=%", id);
    f64 start = db_log_begin("delete", "blocks", sql, context);
    // PQexecParams is not allowed in pipeline mode, so the statement is queued instead. ok then
    // means accepted, not deleted: the server's answer is read by a later pump.
    if (backend.pipeline_active) {
        bool queued = db_async_send_params(backend, "delete", "blocks", static_cast<s64>(id), sql, 1, types, values,
                                           lengths, formats, 0, PGRES_COMMAND_OK);
        if (!queued) return {false, false, "delete.blocks.async_send failed"};
        return {true, true, {}};
    }
    PGresult* result = PQexecParams(backend.conn, sql, 1, types, values, lengths, formats, 0);
    DbResult check = db_result_ok(result, PGRES_COMMAND_OK, "delete", "blocks");
    if (result) PQclear(result);
    if (!check.ok) return {false, false, check.error};
    db_log_finish("delete", "blocks", start, -1, context);
    return {true, false, {}};
}

// Packs the used slots together, skipping zero amounts and materials without a name. Amounts 5, 0,
// 2 give two rows, which block_needed_materials_from_json puts into slots 0 and 1, so slot
// positions are not kept.
std::string block_needed_materials_to_json(const Block* block) {
    std::vector<NeededMaterialRow> rows;
    for (const NeededMaterial& needed : block->needed_materials) {
        if (needed.amount == 0) continue;
        std::string_view name = type_struct_name(needed.material);
        if (name.empty()) continue;
        rows.push_back({std::string(name), needed.amount});
    }
    std::string out;
    json_write_value(out, rows, 0);
    return out;
}

// Empty text counts as a valid list without needs. ok is set to true only where reading succeeded,
// so test it before using the rows.
NeededMaterialsRead block_needed_materials_from_json(std::string_view text) {
    NeededMaterialsRead read;
    if (text.empty()) {
        read.ok = true;
        return read;
    }
    // The last argument turns exceptions off; malformed text comes back as a discarded value
    // instead.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    std::vector<NeededMaterialRow> rows;
    if (json.is_discarded() || !json_read_value(json, rows, Json_Read{"needed_materials"}, "needed_materials"))
        return read;
    // The second bound stops a longer list from running past read.rows; rows beyond it are
    // dropped.
    for (std::size_t i = 0; i < rows.size() && i < read.rows.size(); ++i) {
        read.rows[i].material = item_type_from_name(rows[i].material);
        read.rows[i].amount = rows[i].amount;
    }
    read.ok = true;
    return read;
}
