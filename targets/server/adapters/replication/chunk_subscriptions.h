#pragma once

// Which players receive the changes of which chunks: the entries of `chunk_subscriptions` in the runtime
// state, never two equal ones, in insertion order except that a removal moves the last entry into the
// freed place, indexed by chunk (see Chunk_Subscription_List). An entry names a player, not a connection:
// a send looks the player's peer up when it happens. Main thread only.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"

// Positions in the world are f32 world units (a chunk is 1024). Below 2^14 chunks from the centre every
// coordinate is below 2^24 units, where f32 holds every integer: each tile corner and tile centre, and so
// each spawn and each creature id derived from a position, is exact, and a creature walking from tile
// centre to tile centre still has 16 distinct positions across a tile at the very edge. Farther out
// creatures collide, vanish from snapshots and spawns fail. Home chunks lie far inside it (the claim
// spiral needs millions of accounts to reach it). A key with a coordinate of magnitude 2^14 or more
// names no chunk of this world.
inline constexpr s64 CHUNK_SUBSCRIPTION_KEY_LIMIT = s64(1) << 14;

bool is_chunk_subscribed(player_id id, chunk_key key);
// Appends the entry unless it is there already.
void add_chunk_subscription(player_id id, chunk_key key);
// Removes the entry, the last one taking its place; nothing when it is absent.
void remove_chunk_subscription(player_id id, chunk_key key);
// Removes every entry of the player (at logout).
void remove_player_chunk_subscriptions(player_id id);
