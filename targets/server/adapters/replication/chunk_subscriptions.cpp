#include "targets/server/adapters/replication/chunk_subscriptions.h"

#include "targets/server/runtime_state.h"

namespace {

bool same(const ChunkSubscription& entry, player_id id, chunk_key key) {
    return entry.player_id == id && entry.chunk_key.x == key.x && entry.chunk_key.y == key.y;
}

}  // namespace

bool is_chunk_subscribed(player_id id, chunk_key key) {
    for (const ChunkSubscription& entry : server_runtime_state.chunk_subscriptions) {
        if (same(entry, id, key)) return true;
    }
    return false;
}

void add_chunk_subscription(player_id id, chunk_key key) {
    if (is_chunk_subscribed(id, key)) return;
    server_runtime_state.chunk_subscriptions.push_back({id, key});
}

void remove_chunk_subscription(player_id id, chunk_key key) {
    std::vector<ChunkSubscription>& list = server_runtime_state.chunk_subscriptions;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!same(list[i], id, key)) continue;
        list[i] = list.back();
        list.pop_back();
        return;
    }
}

void remove_player_chunk_subscriptions(player_id id) {
    std::vector<ChunkSubscription>& list = server_runtime_state.chunk_subscriptions;
    std::size_t i = 0;
    while (i < list.size()) {
        if (list[i].player_id != id) {
            ++i;
            continue;
        }
        // The former last entry now stands here and is examined next.
        list[i] = list.back();
        list.pop_back();
    }
}
