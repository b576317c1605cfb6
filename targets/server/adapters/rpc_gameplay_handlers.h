#pragma once

// The handlers of the requests by which a player builds, designates work and looks at the world. Each
// acts for the caller of the request (`rpc_caller()`): the building, area, target, craft and spawn
// requests become game commands queued for the host, which validates and executes them later in the same
// command stage; chunk subscriptions and the camera save act at once. None of them replies.

#include "engine/math/vec2l.h"

// A chunk's world-unit corner (key x 1024) must fit in s64 for the chunk to be generated; a key with a
// coordinate of magnitude 2^53 or more names no chunk a world can hold.
inline constexpr s64 CHUNK_SUBSCRIPTION_KEY_LIMIT = s64(1) << 53;
bool chunk_subscription_key_in_range(chunk_key key);

void rpc_subscribe_chunk(chunk_key key);
void rpc_unsubscribe_chunk(chunk_key key);
