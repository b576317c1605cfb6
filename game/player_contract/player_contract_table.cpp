#include "game/player_contract/player_contract_table.h"

#include <set>
#include <utility>

namespace {

std::map<player_contract_id, PlayerContract> table;

using IdSet = std::set<player_contract_id>;

// PENDING contracts by (liege, vassal), ACTIVE contracts by vassal, ended contracts by each party, and
// every contract by each party; the count of those in play.
std::map<std::pair<player_id, player_id>, IdSet> pending_by_pair;
std::map<player_id, IdSet> active_by_vassal;
std::map<player_id, IdSet> ended_by_party;
std::map<player_id, IdSet> by_party;
std::size_t in_play = 0;

template <class Key>
void drop_from(std::map<Key, IdSet>& index, const Key& key, player_contract_id id) {
    auto found = index.find(key);
    if (found == index.end()) return;
    found->second.erase(id);
    if (found->second.empty()) index.erase(found);
}

void index_status(const PlayerContract& contract) {
    if (player_contract_in_play(contract.status)) in_play += 1;
    if (contract.status == CONTRACT_STATUS::PENDING) {
        pending_by_pair[{contract.liege_id, contract.vassal_id}].insert(contract.id);
    } else if (contract.status == CONTRACT_STATUS::ACTIVE) {
        active_by_vassal[contract.vassal_id].insert(contract.id);
    } else if (player_contract_ended(contract.status)) {
        if (contract.liege_id != 0) ended_by_party[contract.liege_id].insert(contract.id);
        if (contract.vassal_id != 0) ended_by_party[contract.vassal_id].insert(contract.id);
    }
}

void unindex_status(const PlayerContract& contract) {
    if (player_contract_in_play(contract.status)) in_play -= 1;
    if (contract.status == CONTRACT_STATUS::PENDING) {
        drop_from(pending_by_pair, std::pair{contract.liege_id, contract.vassal_id}, contract.id);
    } else if (contract.status == CONTRACT_STATUS::ACTIVE) {
        drop_from(active_by_vassal, contract.vassal_id, contract.id);
    } else if (player_contract_ended(contract.status)) {
        drop_from(ended_by_party, contract.liege_id, contract.id);
        drop_from(ended_by_party, contract.vassal_id, contract.id);
    }
}

const PlayerContract* first_of(const IdSet* ids) {
    if (!ids || ids->empty()) return nullptr;
    return get_player_contract(*ids->begin());
}

}  // namespace

const std::map<player_contract_id, PlayerContract>& player_contracts = table;

const PlayerContract* get_player_contract(player_contract_id id) {
    auto found = table.find(id);
    return found == table.end() ? nullptr : &found->second;
}

const PlayerContract* insert_player_contract(const PlayerContract& contract) {
    if (contract.id == 0) return nullptr;
    auto [slot, inserted] = table.try_emplace(contract.id, contract);
    if (!inserted) return nullptr;
    const PlayerContract& stored = slot->second;
    index_status(stored);
    if (stored.liege_id != 0) by_party[stored.liege_id].insert(stored.id);
    if (stored.vassal_id != 0) by_party[stored.vassal_id].insert(stored.id);
    return &stored;
}

bool remove_player_contract(player_contract_id id) {
    auto found = table.find(id);
    if (found == table.end()) return false;
    const PlayerContract& contract = found->second;
    unindex_status(contract);
    drop_from(by_party, contract.liege_id, id);
    drop_from(by_party, contract.vassal_id, id);
    table.erase(found);
    return true;
}

bool set_player_contract_status(player_contract_id id, CONTRACT_STATUS status) {
    auto found = table.find(id);
    if (found == table.end()) return false;
    unindex_status(found->second);
    found->second.status = status;
    index_status(found->second);
    return true;
}

const PlayerContract* find_pending_player_contract(player_id liege, player_id vassal) {
    if (liege == 0 || vassal == 0) return nullptr;
    auto found = pending_by_pair.find({liege, vassal});
    return first_of(found == pending_by_pair.end() ? nullptr : &found->second);
}

bool player_contract_pending_duplicate_exists(player_id liege, player_id vassal) {
    return find_pending_player_contract(liege, vassal) != nullptr;
}

const PlayerContract* find_active_vassal_contract(player_id vassal) {
    if (vassal == 0) return nullptr;
    auto found = active_by_vassal.find(vassal);
    return first_of(found == active_by_vassal.end() ? nullptr : &found->second);
}

player_id get_active_liege(player_id player) {
    const PlayerContract* contract = find_active_vassal_contract(player);
    return contract ? contract->liege_id : 0;
}

bool player_contract_superseded_by_pending(const PlayerContract& contract) {
    // A proposal names only a contract of its own pair, so the pair's pending ones are all there are.
    auto found = pending_by_pair.find({contract.liege_id, contract.vassal_id});
    if (found == pending_by_pair.end()) return false;
    for (player_contract_id id : found->second) {
        const PlayerContract* pending = get_player_contract(id);
        if (pending && pending->supersedes_contract_id == contract.id) return true;
    }
    return false;
}

bool player_contract_has_party(player_id player, const PlayerContract& contract) {
    return player != 0 && (contract.liege_id == player || contract.vassal_id == player);
}

bool player_contract_participates(player_id player, const PlayerContract* contract) {
    return contract && player_contract_has_party(player, *contract);
}

std::vector<const PlayerContract*> player_contracts_of(player_id id) {
    std::vector<const PlayerContract*> found;
    if (id == 0) return found;
    auto party = by_party.find(id);
    if (party == by_party.end()) return found;
    found.reserve(party->second.size());
    for (player_contract_id contract : party->second) found.push_back(get_player_contract(contract));
    return found;
}

std::vector<player_contract_id> ended_contracts_of(player_id party) {
    if (party == 0) return {};
    auto found = ended_by_party.find(party);
    if (found == ended_by_party.end()) return {};
    return std::vector<player_contract_id>(found->second.begin(), found->second.end());
}

std::size_t player_contracts_in_play() { return in_play; }

void reset_player_contracts() {
    table.clear();
    pending_by_pair.clear();
    active_by_vassal.clear();
    ended_by_party.clear();
    by_party.clear();
    in_play = 0;
}
