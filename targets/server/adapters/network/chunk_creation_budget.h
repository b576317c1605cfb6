#pragma once

// How many chunks one player's subscriptions may bring into the world. Chunks are never unloaded, so
// every chunk a subscription creates stays for the run and costs memory and frame time for everyone; a
// limit on live subscriptions would bound nothing (subscribe, unsubscribe, repeat). So each player has a
// count of the chunks its subscriptions created, kept for the whole run, lowered neither by unsubscribing
// nor by logging out; and subscriptions never take the last slots of the chunk store, which stay for the
// home chunks of logins and the rings their starts search. Refusals are logged once per interval and
// player. Main thread only.

#include "definitions/types.h"
#include "engine/math/vec2l.h"
#include "game/chunk/tilemap.h"
#include "game/object/ids.h"

// Chunks one player's subscriptions may create in one run: a quarter of the store. A client that follows
// its camera across the map for hours stays far below; a script walking keys reaches it in seconds.
inline constexpr s64 PLAYER_CHUNK_CREATION_LIMIT = 1024;
// Store slots subscriptions leave free: a home chunk and its first ring for every client the host serves,
// which is what a start needs unless its whole neighbourhood is water.
inline constexpr s64 LOGIN_CHUNK_RESERVE = 9 * 32;
inline constexpr s64 SUBSCRIPTION_CHUNK_STORE_LIMIT = TILEMAP_CHUNK_LIMIT - LOGIN_CHUNK_RESERVE;
// Seconds over which one player's refusals are summed into one line.
inline constexpr f64 CHUNK_CREATION_REFUSAL_LOG_INTERVAL = 10.0;

// Whether the player's subscription may create the chunk of `key` (not loaded yet). A refusal is counted
// and logged (its own line first in an interval, the others summed up at the next line).
bool chunk_creation_allowed(player_id id, chunk_key key, f64 now);
// Counts a chunk the player's subscription created.
void count_chunk_created_by(player_id id);
// The chunks the player's subscriptions created in this run.
s64 chunks_created_by(player_id id);

// Forgets every count (start-up, shutdown).
void reset_chunk_creation_budget();
