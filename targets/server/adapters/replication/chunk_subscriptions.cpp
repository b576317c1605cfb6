/*
 * Forwards each call to the one subscription list in the server's runtime state and keeps no copy
 * here, so a change shows in the very next lookup.
 */
#include "targets/server/adapters/replication/chunk_subscriptions.h"

#include "targets/server/runtime_state.h"

bool is_chunk_subscribed(player_id id, chunk_key key) { return server_runtime_state.chunk_subscriptions.contains(id, key); }

void add_chunk_subscription(player_id id, chunk_key key) { server_runtime_state.chunk_subscriptions.add(id, key); }

void remove_chunk_subscription(player_id id, chunk_key key) { server_runtime_state.chunk_subscriptions.remove(id, key); }

void remove_player_chunk_subscriptions(player_id id) { server_runtime_state.chunk_subscriptions.remove_player(id); }
