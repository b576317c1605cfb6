#include "game/player_contract/player_contract_table.h"

#include "game/player/world_budgets.h"

#include <set>
#include <utility>

namespace {

std::map<player_contract_id, PlayerContract> table;

using IdSet = std::set<player_contract_id>;

// An ended contract's place among the ends: its end order, then its id (the order of those stored before
// ends were ordered, which all share 0).
using EndKey = std::pair<player_contract_end_order, player_contract_id>;
using EndSet = std::set<EndKey>;

// One party's ended contracts: the newest PLAYER_ENDED_CONTRACTS_KEPT it keeps, the older ones (still
// here while the other party keeps them), and of those the ones no party keeps any more.
struct PartyEnds {
    EndSet kept;
    EndSet past;
    EndSet forgettable;
};

// PENDING contracts by (liege, vassal), ACTIVE contracts by vassal, ended contracts by each party, and
// every contract by each party; the count of those in play, in all and by the proposer's address.
std::map<std::pair<player_id, player_id>, IdSet> pending_by_pair;
std::map<player_id, IdSet> active_by_vassal;
std::map<player_id, PartyEnds> ends_by_party;
std::map<player_id, IdSet> by_party;
std::size_t in_play = 0;
std::map<u32, s64> in_play_by_address;
// The address each contract in play was counted under, so that it leaves the same count: an account's
// address is known from its creation, but a contract never depends on that staying so.
std::map<player_contract_id, u32> counted_address;
// The end order of each ended contract that has one.
std::map<player_contract_id, player_contract_end_order> end_orders;
player_contract_end_order next_end_order = 1;

template <class Key>
void drop_from(std::map<Key, IdSet>& index, const Key& key, player_contract_id id) {
    auto found = index.find(key);
    if (found == index.end()) return;
    found->second.erase(id);
    if (found->second.empty()) index.erase(found);
}

// The contract's parties that index its end: liege and vassal, 0 left out.
template <class Visit>
void for_each_party(const PlayerContract& contract, Visit visit) {
    if (contract.liege_id != 0) visit(contract.liege_id);
    if (contract.vassal_id != 0 && contract.vassal_id != contract.liege_id) visit(contract.vassal_id);
}

EndKey end_key(const PlayerContract& contract) {
    auto found = end_orders.find(contract.id);
    return {found == end_orders.end() ? 0 : found->second, contract.id};
}

// Whether every party of the contract holds it past its own bound.
bool past_every_bound(const PlayerContract& contract, const EndKey& key) {
    bool past = true;
    for_each_party(contract, [&](player_id party) {
        auto found = ends_by_party.find(party);
        if (found == ends_by_party.end() || !found->second.past.contains(key)) past = false;
    });
    return past;
}

void mark_forgettable(const EndKey& key, bool forgettable) {
    const PlayerContract* contract = get_player_contract(key.second);
    if (!contract) return;
    for_each_party(*contract, [&](player_id party) {
        PartyEnds& ends = ends_by_party[party];
        if (forgettable) ends.forgettable.insert(key);
        else ends.forgettable.erase(key);
    });
}

// The party's oldest kept end moves past its bound when it keeps more than the bound.
void settle_bound(PartyEnds& ends) {
    while (ends.kept.size() > PLAYER_ENDED_CONTRACTS_KEPT) {
        const EndKey oldest = *ends.kept.begin();
        ends.kept.erase(ends.kept.begin());
        ends.past.insert(oldest);
        const PlayerContract* contract = get_player_contract(oldest.second);
        if (contract && past_every_bound(*contract, oldest)) mark_forgettable(oldest, true);
    }
}

void index_end(const PlayerContract& contract) {
    const EndKey key = end_key(contract);
    for_each_party(contract, [&](player_id party) { ends_by_party[party].kept.insert(key); });
    for_each_party(contract, [&](player_id party) { settle_bound(ends_by_party[party]); });
}

void unindex_end(const PlayerContract& contract) {
    const EndKey key = end_key(contract);
    mark_forgettable(key, false);
    for_each_party(contract, [&](player_id party) {
        auto found = ends_by_party.find(party);
        if (found == ends_by_party.end()) return;
        PartyEnds& ends = found->second;
        if (ends.kept.erase(key) && !ends.past.empty()) {
            // The party's newest end past its bound is kept again: no longer forgettable.
            const EndKey back = *ends.past.rbegin();
            ends.past.erase(std::prev(ends.past.end()));
            ends.kept.insert(back);
            mark_forgettable(back, false);
        } else {
            ends.past.erase(key);
        }
        if (ends.kept.empty() && ends.past.empty()) ends_by_party.erase(found);
    });
}

void index_status(const PlayerContract& contract) {
    if (player_contract_in_play(contract.status)) {
        in_play += 1;
        const u32 address = player_creating_address(contract.proposed_by);
        counted_address[contract.id] = address;
        in_play_by_address[address] += 1;
    }
    if (contract.status == CONTRACT_STATUS::PENDING) {
        pending_by_pair[{contract.liege_id, contract.vassal_id}].insert(contract.id);
    } else if (contract.status == CONTRACT_STATUS::ACTIVE) {
        active_by_vassal[contract.vassal_id].insert(contract.id);
    } else if (player_contract_ended(contract.status)) {
        index_end(contract);
    }
}

void unindex_status(const PlayerContract& contract) {
    if (player_contract_in_play(contract.status)) {
        in_play -= 1;
        auto counted = counted_address.find(contract.id);
        if (counted != counted_address.end()) {
            auto held = in_play_by_address.find(counted->second);
            if (held != in_play_by_address.end() && --held->second <= 0) in_play_by_address.erase(held);
            counted_address.erase(counted);
        }
    }
    if (contract.status == CONTRACT_STATUS::PENDING) {
        drop_from(pending_by_pair, std::pair{contract.liege_id, contract.vassal_id}, contract.id);
    } else if (contract.status == CONTRACT_STATUS::ACTIVE) {
        drop_from(active_by_vassal, contract.vassal_id, contract.id);
    } else if (player_contract_ended(contract.status)) {
        unindex_end(contract);
    }
}

const PlayerContract* first_of(const IdSet* ids) {
    if (!ids || ids->empty()) return nullptr;
    return get_player_contract(*ids->begin());
}

std::vector<player_contract_id> ids_of(const EndSet& keys) {
    std::vector<player_contract_id> ids;
    ids.reserve(keys.size());
    for (const EndKey& key : keys) ids.push_back(key.second);
    return ids;
}

const PartyEnds* ends_of(player_id party) {
    if (party == 0) return nullptr;
    auto found = ends_by_party.find(party);
    return found == ends_by_party.end() ? nullptr : &found->second;
}

}  // namespace

const std::map<player_contract_id, PlayerContract>& player_contracts = table;

const PlayerContract* get_player_contract(player_contract_id id) {
    auto found = table.find(id);
    return found == table.end() ? nullptr : &found->second;
}

const PlayerContract* insert_player_contract(const PlayerContract& contract, player_contract_end_order end_order) {
    if (contract.id == 0) return nullptr;
    auto [slot, inserted] = table.try_emplace(contract.id, contract);
    if (!inserted) return nullptr;
    const PlayerContract& stored = slot->second;
    if (player_contract_ended(stored.status) && end_order != 0) {
        end_orders[stored.id] = end_order;
        if (end_order >= next_end_order) next_end_order = end_order + 1;
    }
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
    end_orders.erase(id);
    table.erase(found);
    return true;
}

bool set_player_contract_status(player_contract_id id, CONTRACT_STATUS status) {
    auto found = table.find(id);
    if (found == table.end()) return false;
    unindex_status(found->second);
    const bool was_ended = player_contract_ended(found->second.status);
    found->second.status = status;
    if (!player_contract_ended(status)) end_orders.erase(id);
    else if (!was_ended) end_orders[id] = next_end_order++;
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

std::vector<const PlayerContract*> player_contracts_listed_for(player_id id) {
    std::vector<const PlayerContract*> listed;
    const PartyEnds* ends = ends_of(id);
    for (const PlayerContract* contract : player_contracts_of(id)) {
        // Neither in play nor ended (a status this server does not set, as read back): listed as before.
        if (player_contract_ended(contract->status) && !(ends && ends->kept.contains(end_key(*contract)))) continue;
        listed.push_back(contract);
    }
    return listed;
}

player_contract_end_order player_contract_end_order_of(player_contract_id id) {
    auto found = end_orders.find(id);
    return found == end_orders.end() ? 0 : found->second;
}

std::vector<player_contract_id> ended_contracts_of(player_id party) {
    const PartyEnds* ends = ends_of(party);
    if (!ends) return {};
    std::vector<player_contract_id> ids = ids_of(ends->past);
    for (const EndKey& key : ends->kept) ids.push_back(key.second);
    return ids;
}

std::vector<player_contract_id> ended_contracts_kept_by(player_id party) {
    const PartyEnds* ends = ends_of(party);
    return ends ? ids_of(ends->kept) : std::vector<player_contract_id>{};
}

std::vector<player_contract_id> forgettable_contracts_of(player_id party) {
    const PartyEnds* ends = ends_of(party);
    return ends ? ids_of(ends->forgettable) : std::vector<player_contract_id>{};
}

std::size_t player_contracts_in_play() { return in_play; }

s64 player_contracts_in_play_proposed_from(u32 address) {
    auto found = in_play_by_address.find(address);
    return found == in_play_by_address.end() ? 0 : found->second;
}

void reset_player_contracts() {
    table.clear();
    pending_by_pair.clear();
    active_by_vassal.clear();
    ends_by_party.clear();
    by_party.clear();
    in_play = 0;
    in_play_by_address.clear();
    counted_address.clear();
    end_orders.clear();
    next_end_order = 1;
}
