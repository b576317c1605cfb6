/*
 * Keeps the stack table and its index by owner in step: a put that finds another owner under the
 * same id erases first, so that an owned stack is listed under its current owner alone.
 */
#include "game/economy/economy_holdings.h"

#include "game/economy/economy_ledger.h"

void economy_erase_holding(item_id id) {
    EconomyRuntime& economy = economy_runtime;
    auto found = economy.holdings.find(id);
    if (found == economy.holdings.end()) return;
    // Read before the erase, which destroys the entry that holds it.
    const player_id owner = found->second.owner_id;
    economy.holdings.erase(found);
    if (owner == 0) return;
    auto listed = economy.holdings_by_owner.find(owner);
    if (listed == economy.holdings_by_owner.end()) return;
    listed->second.erase(id);
    // An owner whose last stack went loses its key too, so no empty set stays behind.
    if (listed->second.empty()) economy.holdings_by_owner.erase(listed);
}

void economy_put_holding(const EconomyHolding& holding) {
    EconomyRuntime& economy = economy_runtime;
    auto [entry, added] = economy.holdings.try_emplace(holding.id, holding);
    if (!added) {
        if (entry->second.owner_id != holding.owner_id) {
            // A stack that changes hands leaves its old owner's list.
            economy_erase_holding(holding.id);
            economy.holdings.emplace(holding.id, holding);
        } else {
            entry->second = holding;
            return;
        }
    }
    if (holding.owner_id != 0) economy.holdings_by_owner[holding.owner_id].insert(holding.id);
}
