#include "targets/server/adapters/network/chunk_creation_budget.h"

#include "definitions/logger.h"

#include <unordered_map>

namespace {

struct Player_Budget {
    s64 created = 0;
    f64 refusal_interval_start = -1.0;
    s64 unlogged_refusals = 0;
};

std::unordered_map<player_id, Player_Budget> budgets;

}  // namespace

bool chunk_creation_allowed(player_id id, chunk_key key, f64 now) {
    Player_Budget& budget = budgets[id];
    const s64 loaded = static_cast<s64>(world_tilemap.chunk_table.size());
    const bool player_full = budget.created >= PLAYER_CHUNK_CREATION_LIMIT;
    if (!player_full && loaded < SUBSCRIPTION_CHUNK_STORE_LIMIT) return true;
    if (budget.refusal_interval_start >= 0 && now - budget.refusal_interval_start < CHUNK_CREATION_REFUSAL_LOG_INTERVAL) {
        budget.unlogged_refusals += 1;
        return false;
    }
    if (player_full) {
        log(LOG_WARNING, LOG_TOPIC_NETWORK,
            "Refusing subscription of player % to chunk %: its subscriptions created % chunks, the most one player may. (% more refused before)",
            id, key, budget.created, budget.unlogged_refusals);
    } else {
        log(LOG_WARNING, LOG_TOPIC_NETWORK,
            "Refusing subscription of player % to chunk %: % chunks are loaded, the rest is kept for logins. (% more refused before)", id,
            key, loaded, budget.unlogged_refusals);
    }
    budget.refusal_interval_start = now;
    budget.unlogged_refusals = 0;
    return false;
}

void count_chunk_created_by(player_id id) { budgets[id].created += 1; }

s64 chunks_created_by(player_id id) {
    auto at = budgets.find(id);
    return at == budgets.end() ? 0 : at->second.created;
}

void reset_chunk_creation_budget() { std::unordered_map<player_id, Player_Budget>().swap(budgets); }
