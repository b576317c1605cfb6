/*
 * Adding and counting share one lookup, which creates a list only for adding, so a count leaves no
 * empty entry behind.
 */
#include "targets/server/adapters/replication/chunk_waiters.h"

#include <algorithm>

std::unordered_map<chunk_key, std::vector<player_id>, Chunk_Key_Hash> server_chunk_waiters;

std::vector<player_id>* server_chunk_waiter_list(chunk_key key, bool create) {
    auto found = server_chunk_waiters.find(key);
    if (found != server_chunk_waiters.end()) return &found->second;
    if (!create) return nullptr;
    return &server_chunk_waiters.emplace(key, std::vector<player_id>{}).first->second;
}

void server_add_chunk_waiter(chunk_key key, player_id player) {
    // Tested before the lookup, which would otherwise create an empty list for the key.
    if (player == 0) return;
    std::vector<player_id>* list = server_chunk_waiter_list(key, true);
    // Adding 7, 9, 7 leaves 7, 9.
    if (std::find(list->begin(), list->end(), player) == list->end()) list->push_back(player);
}

s64 server_chunk_waiter_count(chunk_key key) {
    const std::vector<player_id>* list = server_chunk_waiter_list(key, false);
    return list ? static_cast<s64>(list->size()) : 0;
}

// A key without a list is no error: nothing is erased.
void server_clear_chunk_waiters(chunk_key key) { server_chunk_waiters.erase(key); }

// The swapped-out temporary frees the bucket array too, which clear() may keep.
void reset_server_chunk_waiters() { std::unordered_map<chunk_key, std::vector<player_id>, Chunk_Key_Hash>().swap(server_chunk_waiters); }
