/*
 * Moves tasks between server memory and the `tasks` table: one upsert, one delete, and a bulk load
 * at start-up. The load fetches the rows in one query, turns the usable ones into tasks in memory,
 * links them into queues and children lists, then writes the requeued ones back through the
 * upsert. Players and their task managers must exist before the load, because a row whose owner is
 * not in memory is skipped. The delete serves the load too, for finished tasks and for tasks whose
 * parent was not loaded.
 */
#include "targets/server/database/rows/db_task_rows.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/specialization_json.h"
#include "game/task/task_lookup.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "game/task/task_trees.h"
#include "targets/server/database/rows/db_chunk_reads.h"
#include "targets/server/database/rows/db_row_injection.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"

#include <string>
#include <vector>

// The second flag of the result is set only when the task was just marked dirty. Once past that
// early return, the task becomes ten parameters: nine binary integers, then the JSON text.
DbWriteResult db_upsert_task(PostgresBackend& backend, Task* task) {
    if (!task) return {false, false, "upsert.tasks: null task"};
    if (backend.pipeline_active && !backend.frame_flush_active) {
        task_mark_db_dirty(task);
        return {true, true, {}};
    }
    // The kind's name serves only the messages; the row stores the registry id, where 0 means the
    // kind has none.
    std::string_view kind = type_struct_name(task->task_type);
    s64 type_id = db_task_type_id(backend, task->task_type);
    if (type_id == 0) {
        std::string error = sprint("upsert.tasks: unknown task_type % (not seeded)", kind);
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
        return {false, false, error};
    }
    // The foreign key alone would not refuse owner 0, because migration 7 seeds a user with that
    // id.
    if (task->owner_id == 0) {
        std::string error = sprint("upsert.tasks: task % has no owner_id", task->id);
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
        return {false, false, error};
    }

    // The place is taken from memory at the moment of writing, so the task must already be linked
    // where it belongs.
    s64 order = task_order_index(task);
    std::string data = task_specialization_to_json(task);
    // `ints` and `data` own the bytes that `values` points into, so both must stay alive until the
    // send call below returns. Entry i binds to parameter $i+1; `null_at` follows the same order,
    // so a new column has to be added to both arrays and to the SQL.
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
    // A null pointer is what makes a parameter NULL. Format 1 means binary, where the length
    // counts: 8 bytes for each int8.
    for (int i = 0; i < 9; ++i) {
        types[i] = DB_INT8_OID;
        values[i] = null_at[i] ? nullptr : ints[i].bytes;
        lengths[i] = null_at[i] ? 0 : 8;
        formats[i] = 1;
    }
    // Type 0 leaves the type to PostgreSQL, which takes jsonb from the target column. Format 0
    // sends the JSON as text.
    types[9] = 0;
    values[9] = data.c_str();
    lengths[9] = static_cast<int>(data.size());
    formats[9] = 0;
    db_assert_params_valid("upsert.tasks", 10, values, lengths, formats);

    std::string details;
    if (db_statement_trace_wanted()) {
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
    // On failure the row's values go to the log, since the returned error carries only the
    // database's message.
    log(LOG_ERROR, LOG_TOPIC_DATABASE,
        "upsert.tasks context id=% type=% owner=% parent=% assigned=% state=% location=% data_len=% data_hex=%", task->id,
        kind, task->owner_id, task->parent_id, task->assigned_fobble_id, enum_value_name(task->state), task->location,
        data.size(), db_hex_preview(data, 64));
    return {false, false, sent.error};
}

// Deleting an id that has no row still succeeds in PostgreSQL, so a repeated delete is harmless;
// the load can do this when a cascade has already removed the row.
DbWriteResult db_delete_task(PostgresBackend& backend, task_id id) {
    const char* sql = "DELETE FROM tasks WHERE id = $1";
    DbInt8 key(static_cast<s64>(id));
    const Oid types[1] = {DB_INT8_OID};
    const char* values[1] = {key.bytes};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    const std::string_view details = db_statement_trace_wanted() ? tprint("id=%", id) : std::string_view();
    f64 start = db_log_begin("delete", "tasks", sql, details);
    // With the pipeline on, ok means only that the statement was queued; a later failure of the
    // delete itself does not show in this result.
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

namespace {

// A stored state by name; a code the server does not know by its number.
std::string state_text(u8 code) {
    // Relies on CANCELLED being the highest state; a state added after it would be printed as a
    // number until this bound moves.
    if (code <= static_cast<u8>(TASK_STATE::CANCELLED)) return std::string(enum_value_name(static_cast<TASK_STATE>(code)));
    return std::to_string(code);
}

// A nullable id column: NULL reads as 0; false for a negative value.
bool nullable_id_cell(const PGresult* result, int row, int column, u64& value) {
    // The counterpart of `null_at` in the upsert: NULL in the table and 0 in memory both stand for
    // no parent or no worker.
    if (PQgetisnull(result, row, column)) {
        value = 0;
        return true;
    }
    return db_cell_u64(result, row, column, value);
}

// What the later passes of the load need to know about a row once the query result is gone.
// `requeued` marks tasks whose stored state no longer matches memory.
struct Loaded_Task {
    task_id id = 0;
    player_id owner_id = 0;
    task_id parent_id = 0;
    bool requeued = false;
};

// Takes the task's loaded descendants out of memory: the cascade already removed their rows with the row
// of the task. Each one counts as skipped.
void remove_loaded_descendants(Task* task, s64& skipped, s64& loaded) {
    // Iterates over a copy, so that removing a child cannot disturb the loop should the removal
    // change the parent's list.
    const std::vector<task_id> children = task->children;
    for (task_id child_id : children) {
        Task* child = get_task(child_id);
        if (!child) continue;
        // Goes down before removing the child, because the child's own list is needed to reach its
        // descendants.
        remove_loaded_descendants(child, skipped, loaded);
        log(LOG_WARNING, LOG_TOPIC_TASKS, "read.tasks: task % lost its ancestor %; dropping it.", child_id, task->id);
        task_remove_from_storage(child);
        remove_task_persistence_state(child_id);
        skipped += 1;
        loaded -= 1;
    }
}

}  // namespace

// Works in three passes: inject every usable row, link the tasks, then store the requeued ones.
// Linking waits for the first pass to end, because a child's row can come before its parent's.
DbTasksRead db_read_tasks(PostgresBackend& backend) {
    DbTasksRead read;
    f64 start = db_log_begin("read", "tasks", DB_READ_TASKS_SQL, "");
    const std::string sql(DB_READ_TASKS_SQL);
    std::vector<Loaded_Task> loaded_tasks;
    s64 skipped = 0;
    s64 requeued = 0;
    int rows = 0;
    {
        // The block ends the life of `reply` before the linking pass. The 1 asks for binary cells;
        // `data` is cast to text in the query, and text has the same bytes in both formats.
        DbBlockingResult reply = db_read_rows(backend, sql.c_str(), 1, "tasks");
        if (!reply.ok()) {
            read.error = reply.check.error;
            return read;
        }
        const PGresult* result = reply.get();
        int column[10];
        if (!db_find_result_columns(result,
                                    {"id", "task_type", "owner_id", "parent_id", "assigned_fobble_id", "state",
                                     "location_x", "location_y", "order_index", "data"},
                                    column, "read", "tasks")) {
            read.error = "read.tasks failed: missing column";
            return read;
        }
        rows = PQntuples(result);
        loaded_tasks.reserve(static_cast<std::size_t>(rows));
        for (int row = 0; row < rows; ++row) {
            DbTaskRowValues values;
            s64 type_id = 0;
            u8 state = 0;
            // `&& fits` stands on the right, so each cell is still read after an earlier one has
            // failed.
            bool fits = db_cell_u64(result, row, column[0], values.id);
            fits = db_cell_s64(result, row, column[1], type_id) && fits;
            fits = db_cell_u64(result, row, column[2], values.owner_id) && fits;
            fits = nullable_id_cell(result, row, column[3], values.parent_id) && fits;
            fits = nullable_id_cell(result, row, column[4], values.assigned_fobble_id) && fits;
            fits = db_cell_u8(result, row, column[5], state) && fits;
            fits = db_cell_s64(result, row, column[6], values.location.x) && fits;
            fits = db_cell_s64(result, row, column[7], values.location.y) && fits;
            if (!fits) {
                // Reads the id again as signed, so that a negative id, which the unsigned read
                // refuses, can still be named in the log.
                s64 raw_id = 0;
                db_cell_s64(result, row, column[0], raw_id);
                log(LOG_WARNING, LOG_TOPIC_TASKS, "read.tasks: task % has out-of-range values; skipping.", raw_id);
                skipped += 1;
                continue;
            }
            values.task_type = db_task_type_from_id(backend, type_id);
            if (values.task_type == type_of<Empty>()) {
                log(LOG_WARNING, LOG_TOPIC_TASKS, "read.tasks: task % has unknown task_type id=%; skipping.", values.id,
                    type_id);
                skipped += 1;
                continue;
            }
            const std::string_view kind = type_struct_name(values.task_type);
            Player* owner = get_player(values.owner_id);
            if (!owner || !owner->task_manager) {
                log(LOG_WARNING, LOG_TOPIC_TASKS, "read.tasks: task % type=% has missing owner %; skipping.", values.id,
                    kind, values.owner_id);
                skipped += 1;
                continue;
            }
            bool requeue = false;
            switch (static_cast<TASK_STATE>(state)) {
                // The delete's cascade cannot touch rows already fetched. If finished task 5 has a
                // queued child 9, row 9 is still injected from this result, and the linking pass
                // then drops it because 5 is not in memory.
                case TASK_STATE::COMPLETED:
                case TASK_STATE::CANCELLED:
                    log(LOG_WARNING, LOG_TOPIC_TASKS, "read.tasks: deleting inactive persisted task % type=% state=%.",
                        values.id, kind, state_text(state));
                    db_delete_task(backend, values.id);
                    skipped += 1;
                    continue;
                case TASK_STATE::ASSIGNED:
                case TASK_STATE::RUNNING:
                    log(LOG_NONE, LOG_TOPIC_TASKS, "read.tasks: requeue task % type=% from state=% assigned_fobble=%",
                        values.id, kind, state_text(state), values.assigned_fobble_id);
                    // Clearing the worker here makes the later upsert write NULL for it.
                    values.assigned_fobble_id = 0;
                    requeue = true;
                    break;
                case TASK_STATE::QUEUED:
                    break;
                default:
                    log(LOG_WARNING, LOG_TOPIC_TASKS, "read.tasks: task % type=% has invalid active state=%; skipping.",
                        values.id, kind, state_text(state));
                    skipped += 1;
                    continue;
            }
            values.state = TASK_STATE::QUEUED;
            values.data = db_text_value(result, row, column[9]);
            if (!db_inject_task(owner->task_manager, values)) {
                log(LOG_WARNING, LOG_TOPIC_TASKS, "read.tasks: invalid subtype JSON for task % type=%; skipping.",
                    values.id, kind);
                skipped += 1;
                continue;
            }
            if (requeue) requeued += 1;
            read.loaded += 1;
            loaded_tasks.push_back({values.id, values.owner_id, values.parent_id, requeue});
        }
    }

    // Rows come ordered by owner, then parent (roots first), then place, then id: appending in this order
    // rebuilds every queue and every children list as stored, equal places ordered by id.
    for (const Loaded_Task& entry : loaded_tasks) {
        Task* task = get_task(entry.id);
        Player* owner = get_player(entry.owner_id);
        if (!task || !owner || !owner->task_manager) continue;
        if (entry.parent_id == 0) {
            task_queue_append(owner->task_manager, entry.id);
            continue;
        }
        // The sort by parent id decides what is linked when a parent turns out missing. Take task
        // 9 with missing parent 20 and task 12 with parent 9: row 12 comes first and is already
        // among 9's children when 9 is dropped, so it must go too. Had the child been sorted after
        // 9, it would find 9 missing and be dropped by its own turn.
        if (Task* parent = get_task(entry.parent_id)) {
            parent->children.push_back(entry.id);
            continue;
        }
        // Missing means not in memory, which includes a parent whose row was skipped above.
        log(LOG_WARNING, LOG_TOPIC_TASKS, "read.tasks: task % missing parent %; deleting row.", entry.id, entry.parent_id);
        db_delete_task(backend, entry.id);
        // Children linked to it already go with it, as their rows went with its row.
        remove_loaded_descendants(task, skipped, read.loaded);
        task_remove_from_storage(task);
        remove_task_persistence_state(entry.id);
        skipped += 1;
        read.loaded -= 1;
    }

    // Must follow the linking, because the upsert stores each task's current place. Tasks dropped
    // meanwhile are no longer found and are passed over. A failed write is only logged: the row
    // keeps its old state and is requeued again at the next load.
    for (const Loaded_Task& entry : loaded_tasks) {
        if (!entry.requeued) continue;
        Task* task = get_task(entry.id);
        if (!task) continue;
        DbWriteResult written = db_upsert_task(backend, task);
        if (!written.ok) {
            log(LOG_WARNING, LOG_TOPIC_TASKS, "read.tasks: failed to persist requeued task %: %", entry.id, written.error);
        }
    }

    // Each fetched row ends up as either loaded or skipped. Of 10 rows, with one finished, one
    // orphan and one child linked to that orphan, 3 count as skipped and 7 as loaded.
    db_log_finish("read", "tasks", start, rows, sprint("loaded=% skipped=% requeued=%", read.loaded, skipped, requeued));
    log(LOG_NONE, LOG_TOPIC_TASKS, "Loaded % active tasks from the database (% skipped, % requeued).", read.loaded, skipped,
        requeued);
    read.ok = true;
    return read;
}
