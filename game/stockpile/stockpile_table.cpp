#include "game/stockpile/stockpile_table.h"

#include <algorithm>

std::unordered_map<stockpile_id, Stockpile> authoritative_stockpiles;
std::unordered_map<player_id, std::vector<stockpile_id>> stockpiles_by_owner;
stockpile_id next_stockpile_id = 1;

namespace {

void unfile_stockpile(player_id owner, stockpile_id id) {
    auto listed = stockpiles_by_owner.find(owner);
    if (listed == stockpiles_by_owner.end()) return;
    std::vector<stockpile_id>& ids = listed->second;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (ids.empty()) stockpiles_by_owner.erase(listed);
}

}  // namespace

Stockpile* store_stockpile(Stockpile stockpile) {
    const stockpile_id id = stockpile.id;
    // A replaced entry may have had another owner: its filing goes with it.
    if (const Stockpile* replaced = get_stockpile(id)) unfile_stockpile(replaced->owner_id, id);
    const player_id owner = stockpile.owner_id;
    auto [at, added] = authoritative_stockpiles.insert_or_assign(id, std::move(stockpile));
    (void)added;
    stockpiles_by_owner[owner].push_back(id);
    return &at->second;
}

bool erase_stockpile(stockpile_id id) {
    const Stockpile* stockpile = get_stockpile(id);
    if (!stockpile) return false;
    unfile_stockpile(stockpile->owner_id, id);
    authoritative_stockpiles.erase(id);
    return true;
}

const std::vector<stockpile_id>& stockpiles_of_owner(player_id owner) {
    static const std::vector<stockpile_id> none;
    auto listed = stockpiles_by_owner.find(owner);
    return listed == stockpiles_by_owner.end() ? none : listed->second;
}

Stockpile* get_stockpile(stockpile_id id) {
    auto found = authoritative_stockpiles.find(id);
    return found == authoritative_stockpiles.end() ? nullptr : &found->second;
}

void remember_stockpile_id(stockpile_id id) {
    if (id >= next_stockpile_id) next_stockpile_id = id + 1;
}

void reset_authoritative_stockpiles() {
    std::unordered_map<stockpile_id, Stockpile>().swap(authoritative_stockpiles);
    std::unordered_map<player_id, std::vector<stockpile_id>>().swap(stockpiles_by_owner);
}

void bump_stockpile_revision(Stockpile* stockpile) {
    if (!stockpile) return;
    stockpile->revision += 1;
    if (stockpile->revision == 0) stockpile->revision = 1;
}
