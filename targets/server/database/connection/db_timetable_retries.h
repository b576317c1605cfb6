#pragma once

// The players whose timetable still has to be written, each once, in the order first queued. It holds only
// ids: a retry always writes the player's timetable of that moment. The pipeline queues a player here when
// its timetable write comes back failed; the timetable port (targets/server/adapters/player_timetable_port)
// queues, flushes and resets it. Main thread only, so it takes no lock.

#include "game/object/ids.h"

#include <vector>

extern std::vector<player_id> player_timetable_retry_ids;

// Appends the id unless it is listed already.
void queue_player_timetable_persistence_retry(player_id id);
