#pragma once

// The rows of the `tasks` table: the header's columns and the kind's own members as JSON in `data`.
// Children are not stored: a row's parent and its place among its siblings rebuild them. Main thread.

#include "game/task/task.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string_view>

// While the pipeline runs outside a frame flush, only marks the task dirty (the flush checks the kind and
// owner when it writes). Refuses null, a kind without a registry id and owner 0, writing nothing.
DbWriteResult db_upsert_task(PostgresBackend& backend, Task* task);
// Sent at once, flush or not: queued on the pipeline when it runs, else run and checked. The database
// removes the rows of the task's descendants with it.
DbWriteResult db_delete_task(PostgresBackend& backend, task_id id);

inline constexpr std::string_view DB_UPSERT_TASK_SQL =
    "INSERT INTO tasks(id, task_type, owner_id, parent_id, assigned_fobble_id, state, location_x, location_y, "
    "order_index, data) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (id) DO UPDATE SET task_type = "
    "EXCLUDED.task_type, owner_id = EXCLUDED.owner_id, parent_id = EXCLUDED.parent_id, assigned_fobble_id = "
    "EXCLUDED.assigned_fobble_id, state = EXCLUDED.state, location_x = EXCLUDED.location_x, location_y = "
    "EXCLUDED.location_y, order_index = EXCLUDED.order_index, data = EXCLUDED.data";
