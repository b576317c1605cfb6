#include "targets/server/database/rows/db_task_rows.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/specialization_json.h"
#include "game/task/task_lookup.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"

#include <string>

DbWriteResult db_upsert_task(PostgresBackend& backend, Task* task) {
    if (!task) return {false, false, "upsert.tasks: null task"};
    if (backend.pipeline_active && !backend.frame_flush_active) {
        task_mark_db_dirty(task);
        return {true, true, {}};
    }
    std::string_view kind = type_struct_name(task->task_type);
    s64 type_id = db_task_type_id(backend, task->task_type);
    if (type_id == 0) {
        std::string error = sprint("upsert.tasks: unknown task_type % (not seeded)", kind);
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
        return {false, false, error};
    }
    if (task->owner_id == 0) {
        std::string error = sprint("upsert.tasks: task % has no owner_id", task->id);
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
        return {false, false, error};
    }

    s64 order = task_order_index(task);
    std::string data = task_specialization_to_json(task);
    DbInt8 ints[9] = {DbInt8(static_cast<s64>(task->id)),
                      DbInt8(type_id),
                      DbInt8(static_cast<s64>(task->owner_id)),
                      DbInt8(static_cast<s64>(task->parent_id)),
                      DbInt8(static_cast<s64>(task->assigned_fobble_id)),
                      DbInt8(static_cast<s64>(static_cast<u8>(task->state))),
                      DbInt8(task->location.x),
                      DbInt8(task->location.y),
                      DbInt8(order)};
    // A root has no parent row and an idle task no worker: both columns take NULL, never 0.
    const bool null_at[9] = {false, false, false, task->parent_id == 0, task->assigned_fobble_id == 0,
                             false, false, false, false};
    Oid types[10];
    const char* values[10];
    int lengths[10];
    int formats[10];
    for (int i = 0; i < 9; ++i) {
        types[i] = DB_INT8_OID;
        values[i] = null_at[i] ? nullptr : ints[i].bytes;
        lengths[i] = null_at[i] ? 0 : 8;
        formats[i] = 1;
    }
    types[9] = 0;
    values[9] = data.c_str();
    lengths[9] = static_cast<int>(data.size());
    formats[9] = 0;
    db_assert_params_valid("upsert.tasks", 10, values, lengths, formats);

    std::string details;
    if (::context().log_level >= VERBOSE) {
        details = sprint("id=% type=% owner=% parent=% state=% order=% data_len=%", task->id, kind, task->owner_id,
                         task->parent_id, enum_value_name(task->state), order, data.size());
    }
    f64 start = db_log_begin("upsert", "tasks", DB_UPSERT_TASK_SQL, details);
    DbResult sent = db_send_or_exec_params(backend, DB_UPSERT_TASK_SQL, 10, types, values, lengths, formats, "upsert",
                                           "tasks", static_cast<s64>(task->id));
    if (sent.ok) {
        db_log_finish("upsert", "tasks", start, 1, details);
        return {true, false, {}};
    }
    log(LOG_ERROR, LOG_TOPIC_DATABASE,
        "upsert.tasks context id=% type=% owner=% parent=% assigned=% state=% location=% data_len=% data_hex=%", task->id,
        kind, task->owner_id, task->parent_id, task->assigned_fobble_id, enum_value_name(task->state), task->location,
        data.size(), db_hex_preview(data, 64));
    return {false, false, sent.error};
}

DbWriteResult db_delete_task(PostgresBackend& backend, task_id id) {
    const char* sql = "DELETE FROM tasks WHERE id = $1";
    DbInt8 key(static_cast<s64>(id));
    const Oid types[1] = {DB_INT8_OID};
    const char* values[1] = {key.bytes};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    std::string details = sprint("id=%", id);
    f64 start = db_log_begin("delete", "tasks", sql, details);
    if (backend.pipeline_active) {
        bool queued = db_async_send_params(backend, "delete", "tasks", static_cast<s64>(id), sql, 1, types, values,
                                           lengths, formats, 0, PGRES_COMMAND_OK);
        if (!queued) return {false, false, "delete.tasks.async_send failed"};
        return {true, true, {}};
    }
    DbResult check =
        db_exec_blocking(backend, sql, 1, types, values, lengths, formats, 0, PGRES_COMMAND_OK, "delete", "tasks").check;
    if (!check.ok) return {false, false, check.error};
    db_log_finish("delete", "tasks", start, -1, details);
    return {true, false, {}};
}
