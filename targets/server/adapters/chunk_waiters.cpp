/*
 * Owns the waiter table and the two ways of dropping its entries; clearing a key that has none
 * does nothing.
 */
#include "targets/server/adapters/chunk_waiters.h"

std::unordered_map<chunk_key, std::vector<player_id>, Chunk_Key_Hash> server_chunk_waiters;

void server_clear_chunk_waiters(chunk_key key) { server_chunk_waiters.erase(key); }

// Swapping with a temporary releases the buckets too, which clear() may keep.
void reset_server_chunk_waiters() { std::unordered_map<chunk_key, std::vector<player_id>, Chunk_Key_Hash>().swap(server_chunk_waiters); }
