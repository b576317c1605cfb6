#pragma once

// The players waiting for a chunk to become ready, by chunk key: a client that asks for a chunk still
// generating waits here for its snapshot, which the integration of the finished chunk queues for every
// listed player, in list order. Each player is listed at most once per key, in the order they were added;
// every key, (0, 0) included, is a valid one. A player added while the chunk is already READY stays listed
// until the key is cleared or the table reset. Main thread only, so nothing here is locked.

#include "game/chunk/chunk_geometry.h"
#include "game/object/ids.h"

#include <unordered_map>
#include <vector>

extern std::unordered_map<chunk_key, std::vector<player_id>, Chunk_Key_Hash> server_chunk_waiters;

// The key's list; a missing one is created empty when `create` is set, else null. The pointer is valid
// until the next insertion into or removal from the table.
std::vector<player_id>* server_chunk_waiter_list(chunk_key key, bool create);
// Lists the player for the key unless it is listed already; nothing for player 0.
void server_add_chunk_waiter(chunk_key key, player_id player);
// The number of players listed for the key, 0 when it has no list. Never creates.
s64 server_chunk_waiter_count(chunk_key key);
// Frees the key's list and removes the key.
void server_clear_chunk_waiters(chunk_key key);
// Frees every list and empties the table.
void reset_server_chunk_waiters();
