#pragma once

// The world clock of the begin stage: advanced every frame, broadcast to the logged-in players and written
// to the database each interval. Main thread only.

#include "definitions/types.h"

#include <enet/enet.h>

// Seconds of `elapsed_seconds` between two broadcasts and two writes of the world clock.
constexpr f64 WORLD_CLOCK_BROADCAST_INTERVAL = 10.0;
constexpr f64 WORLD_CLOCK_PERSIST_INTERVAL = 30.0;

// Advances the world clock by the clamped step, then broadcasts it and writes it once each interval has
// passed (counted in real time, equality included).
void update_world_clock(f64 step);
// WORLD_CLOCK_SNAPSHOT (game seconds, rate) to every logged-in player; restarts the broadcast interval.
void broadcast_world_clock_snapshot();
// WORLD_CLOCK_SNAPSHOT to one peer (nothing for null); the broadcast interval stays.
void send_world_clock_snapshot(ENetPeer* peer);
// Writes the world clock's game seconds to the database (queued with the frame's writes while the
// pipeline runs). False without a connection, or with its error line when the write is refused.
bool persist_world_clock();
