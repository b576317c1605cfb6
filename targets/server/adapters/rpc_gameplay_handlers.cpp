/*
 * Applies the calling player's chunk subscriptions at once, refusing keys too large to generate
 * before they are stored.
 */
#include "targets/server/adapters/rpc_gameplay_handlers.h"

#include "definitions/logger.h"
#include "targets/server/adapters/chunk_subscriptions.h"
#include "targets/server/adapters/rpc_dispatch.h"

bool chunk_subscription_key_in_range(chunk_key key) {
    // Both bounds are exclusive: 2^53 - 1 times 1024 is 2^63 - 1024, which fits in s64, while 2^53
    // times 1024 is 2^63, one past the maximum.
    auto in_range = [](s64 v) { return v > -CHUNK_SUBSCRIPTION_KEY_LIMIT && v < CHUNK_SUBSCRIPTION_KEY_LIMIT; };
    return in_range(key.x) && in_range(key.y);
}

void rpc_subscribe_chunk(chunk_key key) {
    player_id actor = rpc_caller().id;
    if (!chunk_subscription_key_in_range(key)) {
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Ignoring subscription of player % to chunk %: the key lies outside the world.", actor, key);
        return;
    }
    add_chunk_subscription(actor, key);
}

void rpc_unsubscribe_chunk(chunk_key key) { remove_chunk_subscription(rpc_caller().id, key); }
