#pragma once

// How many chunks the subscriptions of one player, and of all the players of one address, may bring into
// the world. Chunks are never unloaded, so every chunk a subscription creates stays for the run and costs
// memory and frame time for everyone; a limit on live subscriptions would bound nothing (subscribe,
// unsubscribe, repeat). So each player, and each IPv4 address its connections come from, has a count of the
// chunks its subscriptions created, kept for the whole run, lowered neither by unsubscribing nor by logging
// out: an address makes a few accounts a minute, and without the address's count each of them would bring
// a player's share. And subscriptions never take the last slots of the chunk store, which stay for the home
// chunks of logins and the rings their starts search. Refusals are logged once per interval and address.
// Main thread only.

#include "definitions/types.h"
#include "engine/math/vec2l.h"
#include "game/chunk/tilemap.h"
#include "game/object/ids.h"
#include "game/server_config/server_config.h"

#include <string_view>

// Chunks one player's subscriptions may create in one run: a quarter of the store. A client that follows
// its camera across the map for hours stays far below; a script walking keys reaches it in seconds.
inline constexpr s64 PLAYER_CHUNK_CREATION_LIMIT = 1024;
// Chunks the subscriptions of all the players of one address may create in one run; set from the
// configuration at start-up.
extern s64 address_chunk_creation_limit;
static_assert(MAX_ADDRESS_CHUNK_CREATION_LIMIT == TILEMAP_CHUNK_LIMIT, "an address's bound goes up to the store's size");
// Store slots subscriptions leave free: a home chunk and its first ring for every client the host serves,
// which is what a start needs unless its whole neighbourhood is water.
inline constexpr s64 LOGIN_CHUNK_RESERVE = 9 * 32;
inline constexpr s64 SUBSCRIPTION_CHUNK_STORE_LIMIT = TILEMAP_CHUNK_LIMIT - LOGIN_CHUNK_RESERVE;
// Seconds over which one address's refusals are summed into one line.
inline constexpr f64 CHUNK_CREATION_REFUSAL_LOG_INTERVAL = 10.0;

// The subscriber whose subscription would create a chunk: its player and the address its connection
// comes from (with that address as the log names it).
struct Chunk_Creator {
    player_id player = 0;
    u32 address = 0;
    std::string_view address_text;
};

// Whether the subscription may create the chunk of `key` (not loaded yet). A refusal is counted and
// logged (its own line first in an interval of the address, the others summed up at the next line).
bool chunk_creation_allowed(const Chunk_Creator& creator, chunk_key key, f64 now);
// Counts a chunk the subscription created, for its player and its address.
void count_chunk_created_by(const Chunk_Creator& creator);
// The chunks the player's subscriptions, and those of the address's players, created in this run.
s64 chunks_created_by(player_id id);
s64 chunks_created_from(u32 address);

// Forgets every count (start-up, shutdown).
void reset_chunk_creation_budget();
