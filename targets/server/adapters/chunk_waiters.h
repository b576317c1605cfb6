#pragma once

// The players waiting for a chunk to become ready, by chunk key: a client that subscribes to a chunk still
// generating waits here for its snapshot. Main thread only.

#include "game/chunk/chunk_geometry.h"
#include "game/object/ids.h"

#include <unordered_map>
#include <vector>

extern std::unordered_map<chunk_key, std::vector<player_id>, Chunk_Key_Hash> server_chunk_waiters;

// Frees the key's list and removes the key.
void server_clear_chunk_waiters(chunk_key key);
// Frees every list and empties the table.
void reset_server_chunk_waiters();
