/*
 * Queues a player in the shared runtime state after a linear search, so a second call changes
 * nothing.
 */
#include "targets/server/database/connection/db_starting_bundle_markers.h"

#include "targets/server/runtime_state.h"

#include <algorithm>

void queue_starting_bundle_marker_retry(player_id id) {
    std::vector<player_id>& list = server_runtime_state.starting_bundle_marker_retries;
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}
