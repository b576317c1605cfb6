#pragma once

// The players whose starting-bundle marker (`users.starting_bundle_issued`) still has to be written: the
// list `starting_bundle_marker_retries` of the runtime state, each player once, in the order first queued.
// The bundle itself was issued in memory; only the row is owed. With the pipeline on, the bootstrap queues
// every marker here rather than writing it, so that the frame's output writes it in the same batch as the
// frame flush that stores the start's Fobble and stacks; it also queues a player whose blocking marker
// write was refused, and the pipeline one whose queued write came back failed. Each frame's output (sent
// first in the next receive stage) writes the list (targets/server/adapters/world/player_bootstrap)
// through `db_write_starting_bundle_markers` (database/rows/db_accounts). Main thread only.

#include "definitions/types.h"
#include "game/object/ids.h"

// Appends the id unless it is listed already.
void queue_starting_bundle_marker_retry(player_id id);
