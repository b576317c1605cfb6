#include "targets/server/database/connection/db_starting_bundle_markers.h"

#include "targets/server/database/rows/db_accounts.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime_state.h"

#include <algorithm>

void queue_starting_bundle_marker_retry(player_id id) {
    std::vector<player_id>& list = server_runtime_state.starting_bundle_marker_retries;
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

s64 db_write_starting_bundle_markers(PostgresBackend& backend) {
    std::vector<player_id>& list = server_runtime_state.starting_bundle_marker_retries;
    if (list.empty()) return 0;
    if (backend.pipeline_active && db_async_isolated_writes_owed(backend)) return 0;
    s64 written = 0;
    std::size_t position = 0;
    while (position < list.size()) {
        if (db_mark_starting_bundle_issued(backend, list[position]).ok) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
            written += 1;
        } else {
            position += 1;
        }
    }
    return written;
}
