#pragma once

// The players whose starting-bundle marker (`users.starting_bundle_issued`) still has to be written: the
// list `starting_bundle_marker_retries` of the runtime state, each player once, in the order first queued.
// The bundle itself was issued in memory; only the row is owed. The bootstrap queues a player whose
// marker write was refused, the pipeline one whose queued write came back failed, and the publish stage
// writes the list every frame (targets/server/adapters/player_bootstrap). Main thread only.

#include "game/object/ids.h"

// Appends the id unless it is listed already.
void queue_starting_bundle_marker_retry(player_id id);
