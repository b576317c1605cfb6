#pragma once

// The rows of the `tasks` table: the header's columns and the kind's own members as JSON in `data`.
// Children are not stored: a row's parent and its place among its siblings rebuild them. Main thread.

#include "game/object/records/task.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string>
#include <string_view>

// While the pipeline runs outside a frame flush, only marks the task dirty (the flush checks the kind and
// owner when it writes). Refuses null, a kind without a registry id and owner 0, writing nothing.
DbWriteResult db_upsert_task(PostgresBackend& backend, Task* task);
// Sent at once, flush or not: queued on the pipeline when it runs, else run and checked. The database
// removes the rows of the task's descendants with it.
DbWriteResult db_delete_task(PostgresBackend& backend, task_id id);

struct DbTasksRead {
    bool ok = false;
    s64 loaded = 0;
    std::string error;
};

// Loads every stored task into its owner's task manager, blocking, before the pipeline runs. Rows of an
// unknown kind, of an owner without a player, of an invalid state or text, and rows whose values fall
// outside what the server writes are skipped and stay stored; finished rows and rows whose parent is
// missing are deleted (the database takes their subtrees with them, memory too). An ASSIGNED or RUNNING
// row comes back QUEUED without a worker and its row is rewritten so. Queues and children are rebuilt in
// stored order. A failed query loads nothing.
DbTasksRead db_read_tasks(PostgresBackend& backend);

inline constexpr std::string_view DB_READ_TASKS_SQL =
    "SELECT id, task_type, owner_id, parent_id, assigned_fobble_id, state, location_x, location_y, order_index, "
    "data::text AS data FROM tasks ORDER BY owner_id, COALESCE(parent_id, 0), order_index, id";

inline constexpr std::string_view DB_UPSERT_TASK_SQL =
    "INSERT INTO tasks(id, task_type, owner_id, parent_id, assigned_fobble_id, state, location_x, location_y, "
    "order_index, data) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (id) DO UPDATE SET task_type = "
    "EXCLUDED.task_type, owner_id = EXCLUDED.owner_id, parent_id = EXCLUDED.parent_id, assigned_fobble_id = "
    "EXCLUDED.assigned_fobble_id, state = EXCLUDED.state, location_x = EXCLUDED.location_x, location_y = "
    "EXCLUDED.location_y, order_index = EXCLUDED.order_index, data = EXCLUDED.data";
