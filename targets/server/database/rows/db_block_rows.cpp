/*
 * Turns blocks in memory into parameters for the `blocks` table and sends them, and converts the
 * construction rows to and from JSON. The three block-based writers differ only in the generated
 * and deleted flags they hand to one shared upsert, which either leaves the block marked for the
 * frame flush or looks up its type id, builds the row and sends it. The two writers by id need no
 * block in memory and skip all of that. A success with the deferred flag set means nothing has
 * been confirmed by the server yet.
 */
#include "targets/server/database/rows/db_block_rows.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "game/item/item_names.h"
#include "game/object/json_rule.h"
#include "game/object/specialization_json.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"

#include <cstring>
#include <vector>

namespace {

bool is_generated_id(u64 id) { return (id & GENERATED_ID_BIT) != 0; }

std::string_view kind_name(const Block* block) { return type_struct_name(block->block_type); }

}  // namespace

// Fills the slots in the order of the statement's placeholders: 0 to 6 are binary integers ($1 to
// $7), 7 to 11 texts ($8 to $12), 12 a binary integer ($13). The three strings are set first and
// must not change afterwards, because the value pointers taken below lead into their buffers. A
// new column needs its slot, its placeholder and the array sizes changed together.
void db_build_block_row(DbBlockRow& row, s64 block_type_id, const Block* block, bool generated, bool deleted) {
    row.needed_materials = block_needed_materials_to_json(block);
    row.data = block_specialization_to_json(block);
    row.build_progress = db_float_text(block->build_progress);
    const char* generated_text = generated ? "true" : "false";
    const char* deleted_text = deleted ? "true" : "false";
    row.id.set(static_cast<s64>(block->id));
    row.block_type.set(block_type_id);
    row.owner_id.set(static_cast<s64>(block->owner_id));
    row.x.set(block->pos.x);
    row.y.set(block->pos.y);
    row.health.set(static_cast<s64>(block->health));
    // The step through u8 keeps the stored number within 0 to 255, whatever the sign of the enum's
    // underlying type.
    row.state.set(static_cast<s64>(static_cast<u8>(block->state)));
    row.generator_version.set(1);

    // A generated row stores no owner: the null pointer, with length 0, is sent as SQL NULL even
    // if the block carries an owner id.
    const char* binary[7] = {row.id.bytes, row.block_type.bytes, generated ? nullptr : row.owner_id.bytes,
                             row.x.bytes, row.y.bytes, row.health.bytes, row.state.bytes};
    for (int i = 0; i < 7; ++i) {
        row.types[i] = DB_INT8_OID;
        row.values[i] = binary[i];
        row.lengths[i] = binary[i] ? 8 : 0;
        row.formats[i] = 1;
    }
    const char* text[5] = {row.build_progress.c_str(), row.needed_materials.c_str(), row.data.c_str(), generated_text,
                           deleted_text};
    const std::size_t text_size[5] = {row.build_progress.size(), row.needed_materials.size(), row.data.size(),
                                      std::strlen(generated_text), std::strlen(deleted_text)};
    for (int i = 0; i < 5; ++i) {
        // Type 0 leaves the parameter's type to the server, which infers it from the target
        // column, so the same text form serves numbers, JSON and booleans here.
        row.types[7 + i] = 0;
        row.values[7 + i] = text[i];
        row.lengths[7 + i] = static_cast<int>(text_size[i]);
        row.formats[7 + i] = 0;
    }
    row.types[12] = DB_INT8_OID;
    // Mirror image of the owner: version 1 goes out for a generated row, NULL for an ordinary one.
    row.values[12] = generated ? row.generator_version.bytes : nullptr;
    row.lengths[12] = generated ? 8 : 0;
    row.formats[12] = 1;

    // libpq reads a text value up to its terminating zero: a length that disagrees with it is a broken row.
    static constexpr const char* mismatch[5] = {"upsert.blocks build_progress length mismatch",
                                                "upsert.blocks needed_materials length mismatch",
                                                "upsert.blocks data length mismatch",
                                                "upsert.blocks generated length mismatch",
                                                "upsert.blocks deleted length mismatch"};
    // A zero byte inside a text shows up here: 30 bytes with a zero at index 10 have length 30 but
    // strlen 10, and the process stops instead of storing the first 10 bytes.
    for (int i = 0; i < 5; ++i) {
        if (static_cast<std::size_t>(row.lengths[7 + i]) != std::strlen(row.values[7 + i])) fatal_assertion("%", mismatch[i]);
    }
    db_assert_params_valid("upsert.blocks", 13, row.values, row.lengths, row.formats);
}

DbWriteResult db_upsert_block_row(PostgresBackend& backend, Block* block, bool generated, bool deleted) {
    // Outside a frame flush the row waits for the flush, which writes the block's state of that moment. A
    // tombstone cannot wait: the flush passes destroyed blocks over, so it would never be written and the
    // generated block would come back with its chunk. It goes to the pipeline as a tombstone, which a
    // retry resends from its copy, since the block it records may be gone from memory by then.
    if (backend.pipeline_active && !backend.frame_flush_active && !deleted) {
        // Neither the type lookup nor the row build has run at this point, so this success does
        // not show that the block can be written.
        block_mark_persist_dirty(block);
        return {true, true, {}};
    }

    // Id 0 stands for a kind the type registry does not know. Nothing is sent then, and the caller
    // gets a plain failure.
    s64 type_id = db_block_type_id(backend, block->block_type);
    if (type_id == 0) {
        std::string error = sprint("upsert.blocks: unknown block_type % (not seeded)", kind_name(block));
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
        return {false, false, error};
    }

    // The parameter pointers lead into this record, so it has to stay alive until the send call
    // below has returned.
    DbBlockRow row;
    db_build_block_row(row, type_id, block, generated, deleted);
    const std::string& needed = row.needed_materials;
    const std::string& data = row.data;

    // Only the statement's trace lines show it; without them the context is not worth formatting.
    // In the frame's temporary storage: a row's trace costs no allocation of its own.
    std::string_view context;
    if (db_statement_trace_wanted()) {
        context = tprint("id=% type=% pos=% generated=% deleted=%", block->id, kind_name(block), block->pos, generated,
                         deleted);
    }
    f64 start = db_log_begin("upsert", "blocks", DB_UPSERT_BLOCK_SQL, context);
    DbResult sent = db_send_or_exec_params(backend, DB_UPSERT_BLOCK_SQL, 13, row.types, row.values, row.lengths,
                                           row.formats, "upsert", "blocks", static_cast<s64>(block->id),
                                           deleted);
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

// The id is not checked here. The row gets the block's owner, no generator version, and both flags
// false, and since the upsert overwrites every column but the id, it also clears flags an earlier
// row had set.
DbWriteResult db_upsert_block(PostgresBackend& backend, Block* block) {
    return db_upsert_block_row(backend, block, false, false);
}

DbWriteResult db_upsert_generated_block_override(PostgresBackend& backend, Block* block) {
    if (!is_generated_id(block->id)) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "upsert.blocks.generated skipped non-deterministic id=% type=% pos=%",
            block->id, kind_name(block), block->pos);
        return {true, true, {}};
    }
    // With deleted false, this write brings a tombstoned row back to life, so an override must not
    // follow the tombstone of the same block.
    DbWriteResult result = db_upsert_block_row(backend, block, true, false);
    // Also true when the block was merely marked dirty, so the line below can appear before any
    // row has been sent.
    if (result.ok) {
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "upsert.blocks.generated override id=% type=% pos=% health=% state=%",
            block->id, kind_name(block), block->pos, block->health, static_cast<u8>(block->state));
    }
    return result;
}

// Writes a complete row from the block, so the block must still be in memory. Being an upsert, it
// works even if no override was ever stored, whereas `db_tombstone_block_by_id` can only flag a
// row that exists.
DbWriteResult db_tombstone_generated_block(PostgresBackend& backend, Block* block) {
    if (!is_generated_id(block->id)) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE,
            "upsert.blocks.generated tombstone skipped non-deterministic id=% type=% pos=%", block->id,
            kind_name(block), block->pos);
        return {true, true, {}};
    }
    DbWriteResult result = db_upsert_block_row(backend, block, true, true);
    if (result.ok) {
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "upsert.blocks.generated tombstone id=% type=% pos=%", block->id,
            kind_name(block), block->pos);
    }
    return result;
}

namespace {

// One statement on a block row by id, sent at once.
DbWriteResult send_block_id_statement(PostgresBackend& backend, block_id id, const char* sql, std::string_view table) {
    // The one parameter points into this local key, which therefore has to outlive both send paths
    // below.
    DbInt8 key(static_cast<s64>(id));
    const Oid types[1] = {DB_INT8_OID};
    const char* values[1] = {key.bytes};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    const std::string_view context = db_statement_trace_wanted() ? tprint("id=%", id) : std::string_view();
    f64 start = db_log_begin("delete", table, sql, context);
    if (backend.pipeline_active) {
        // A true result says the statement was queued; the server's verdict comes later, so the
        // answer is marked deferred.
        bool queued = db_async_send_params(backend, "delete", table, static_cast<s64>(id), sql, 1, types, values,
                                           lengths, formats, 0, PGRES_COMMAND_OK);
        if (!queued) return {false, false, sprint("delete.%.async_send failed", table)};
        return {true, true, {}};
    }
    // The server reports PGRES_COMMAND_OK even if no row has this id, so deleting or flagging a
    // missing row counts as success. The finish line below gives -1 in place of a row count.
    DbResult check =
        db_exec_blocking(backend, sql, 1, types, values, lengths, formats, 0, PGRES_COMMAND_OK, "delete", table).check;
    if (!check.ok) return {false, false, check.error};
    db_log_finish("delete", table, start, -1, context);
    return {true, false, {}};
}

}  // namespace

DbWriteResult db_delete_block(PostgresBackend& backend, block_id id) {
    return send_block_id_statement(backend, id, "DELETE FROM blocks WHERE id = $1", "blocks");
}

DbWriteResult db_tombstone_block_by_id(PostgresBackend& backend, block_id id) {
    // The operation is logged as "delete" here too; the table label tells the two apart, as in
    // "delete.blocks.tombstone.async_send failed".
    return send_block_id_statement(backend, id, "UPDATE blocks SET deleted = true WHERE id = $1", "blocks.tombstone");
}

// Skipped rows leave no gap: materials in rows 0 and 3 are written as entries 0 and 1 and come
// back in rows 0 and 1. Code must not rely on a row's index surviving a save.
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

NeededMaterialsRead block_needed_materials_from_json(std::string_view text) {
    NeededMaterialsRead read;
    if (text.empty()) {
        read.ok = true;
        return read;
    }
    // With exceptions switched off, malformed text yields a discarded value, tested below, instead
    // of a throw.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    // Parsed into a separate list so that a failure halfway leaves the result's rows empty.
    std::vector<NeededMaterialRow> rows;
    if (json.is_discarded() || !json_read_value(json, rows, Json_Read{"needed_materials"}, "needed_materials"))
        return read;
    for (std::size_t i = 0; i < rows.size() && i < read.rows.size(); ++i) {
        read.rows[i].material = item_type_from_name(rows[i].material);
        // The amount is kept even if the name was unknown, so such a row can read as `Empty` with
        // amount 5.
        read.rows[i].amount = rows[i].amount;
    }
    read.ok = true;
    return read;
}
