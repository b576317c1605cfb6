/*
 * Checks a would-be chunk against three limits: the player's count, the address's count and the
 * number of chunks loaded. Checking and counting are separate steps: chunk_creation_allowed only
 * reads the creation counts, and count_chunk_created_by raises them. The address entry also holds
 * the state that thins out refusal logging.
 */
#include "targets/server/adapters/network/chunk_creation_budget.h"

#include "definitions/logger.h"

#include <unordered_map>

s64 address_chunk_creation_limit = DEFAULT_ADDRESS_CHUNK_CREATION_LIMIT;

namespace {

struct Address_Budget {
    s64 created = 0;
    // Negative means that no refusal has been logged yet, so the first one is written at once.
    f64 refusal_interval_start = -1.0;
    s64 unlogged_refusals = 0;
};

std::unordered_map<player_id, s64> created_by_player;
std::unordered_map<u32, Address_Budget> budgets;

s64 created_by(player_id id) {
    // Looked up with find, so that asking about an unknown player adds no entry.
    auto at = created_by_player.find(id);
    return at == created_by_player.end() ? 0 : at->second;
}

}  // namespace

bool chunk_creation_allowed(const Chunk_Creator& creator, chunk_key key, f64 now) {
    Address_Budget& budget = budgets[creator.address];
    const s64 loaded = static_cast<s64>(world_tilemap.chunk_table.size());
    const s64 by_player = created_by(creator.player);
    const bool player_full = by_player >= PLAYER_CHUNK_CREATION_LIMIT;
    const bool address_full = budget.created >= address_chunk_creation_limit;
    if (!player_full && !address_full && loaded < SUBSCRIPTION_CHUNK_STORE_LIMIT) return true;
    // With refusals at 100, 103, 109 and 112 seconds, the first is logged, the next two are only
    // counted, and the last is logged with "2 more refused before".
    if (budget.refusal_interval_start >= 0 && now - budget.refusal_interval_start < CHUNK_CREATION_REFUSAL_LOG_INTERVAL) {
        budget.unlogged_refusals += 1;
        return false;
    }
    // When several limits are reached at once, the line names the player's first, then the
    // address's, then the store's.
    if (player_full) {
        log(LOG_WARNING, LOG_TOPIC_NETWORK,
            "Refusing subscription of player % to chunk %: its subscriptions created % chunks, the most one player may. (% more refused before)",
            creator.player, key, by_player, budget.unlogged_refusals);
    } else if (address_full) {
        log(LOG_WARNING, LOG_TOPIC_NETWORK,
            "Refusing subscription of player % from % to chunk %: the subscriptions of its address's players created % chunks, the most "
            "one address may. (% more refused before)",
            creator.player, creator.address_text, key, budget.created, budget.unlogged_refusals);
    } else {
        log(LOG_WARNING, LOG_TOPIC_NETWORK,
            "Refusing subscription of player % to chunk %: % chunks are loaded, the rest is kept for logins. (% more refused before)",
            creator.player, key, loaded, budget.unlogged_refusals);
    }
    budget.refusal_interval_start = now;
    budget.unlogged_refusals = 0;
    return false;
}

// Must be called once for each chunk a subscription creates; without it neither the player's nor
// the address's limit is ever reached.
void count_chunk_created_by(const Chunk_Creator& creator) {
    created_by_player[creator.player] += 1;
    budgets[creator.address].created += 1;
}

s64 chunks_created_by(player_id id) { return created_by(id); }

s64 chunks_created_from(u32 address) {
    // An address with no entry has created nothing, and asking does not add one.
    auto at = budgets.find(address);
    return at == budgets.end() ? 0 : at->second.created;
}

void reset_chunk_creation_budget() {
    std::unordered_map<player_id, s64>().swap(created_by_player);
    std::unordered_map<u32, Address_Budget>().swap(budgets);
}
