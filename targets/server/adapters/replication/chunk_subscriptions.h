#pragma once

// Which players receive the changes of which chunks: the entries of `chunk_subscriptions` in the runtime
// state, never two equal ones, in insertion order except that a removal moves the last entry into the
// freed place, indexed by chunk (see Chunk_Subscription_List). An entry names a player, not a connection:
// a send looks the player's peer up when it happens. Main thread only.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"

bool is_chunk_subscribed(player_id id, chunk_key key);
// Appends the entry unless it is there already.
void add_chunk_subscription(player_id id, chunk_key key);
// Removes the entry, the last one taking its place; nothing when it is absent.
void remove_chunk_subscription(player_id id, chunk_key key);
// Removes every entry of the player (at logout).
void remove_player_chunk_subscriptions(player_id id);
