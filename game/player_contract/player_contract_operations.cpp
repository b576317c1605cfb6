#include "game/player_contract/player_contract_operations.h"

#include "definitions/logger.h"
#include "engine/text/storable_text.h"
#include "game/player/authoritative_players.h"
#include "game/player/world_budgets.h"
#include "game/player_contract/player_contract_ids.h"
#include "game/player_contract/player_contract_table.h"
#include "game/player_contract/player_contract_committed_change_recorders.h"

#include <algorithm>
#include <cstring>

namespace {

std::span<const PlayerContractTerm> kept_terms(std::span<const PlayerContractTerm> terms) {
    return terms.first(std::min<std::size_t>(terms.size(), CONTRACT_TERM_SLOTS));
}

bool terms_storable(std::span<const PlayerContractTerm> terms) {
    for (const PlayerContractTerm& term : kept_terms(terms)) {
        if (storable_text_characters(player_contract_term_text(term)) < 0) return false;
    }
    return true;
}

bool same_pair(const PlayerContract& a, const PlayerContract& b) {
    return a.liege_id == b.liege_id && a.vassal_id == b.vassal_id;
}

// Sets a stored contract's status and records the UPDATE; a contract that exists and cannot be published is
// a broken invariant.
void change_and_record(player_contract_id id, CONTRACT_STATUS status, std::string_view failure) {
    set_player_contract_status(id, status);
    if (!record_player_contract_committed_change(get_player_contract(id), CommittedWorldOperation::UPDATE)) {
        fatal_assertion("% player-contract publication failed id=%", failure, id);
    }
}

// Whether an ended contract must stay whatever its age: its end has not reached its parties yet (taken out
// now, its last change would reach nobody and its rows' last word would be the delete), or a pending
// proposal names it as the contract it supersedes (the proposal's parties are shown what it replaces).
bool ended_contract_still_needed(const PlayerContract& contract) {
    return player_contract_change_untold(contract.id) || player_contract_superseded_by_pending(contract);
}

// Forgets the party's ended contracts that no party keeps any more (past the bound of each), each but
// those still needed, which stay until a later end of one of their parties. The id counter never hands an
// id out twice, although the highest id may be forgotten: the rows keep the highest id ever written. The
// DESTROY is recorded after the contract's earlier changes were handed on (a contract whose change is
// still in the journal is needed), so its rows' delete follows their writes.
void forget_ended_contracts_past_bound(player_id party) {
    for (player_contract_id id : forgettable_contracts_of(party)) {
        const PlayerContract* contract = get_player_contract(id);
        if (!contract || ended_contract_still_needed(*contract)) continue;
        if (!record_player_contract_committed_change(contract, CommittedWorldOperation::DESTROY)) {
            fatal_assertion("forgotten player-contract publication failed id=%", id);
        }
        remove_player_contract(id);
    }
}

// After a contract of the two parties ended.
void forget_ended_contracts_of_parties(player_id liege, player_id vassal) {
    forget_ended_contracts_past_bound(liege);
    forget_ended_contracts_past_bound(vassal);
}

// Whether one more contract fits the world's contract budget and the share of the proposer's address,
// which counts the contracts in play its accounts proposed (kept by the table, not walked). A refusal
// writes its line.
bool contract_budget_room(player_id proposer) {
    const s64 in_world = static_cast<s64>(player_contracts_in_play());
    const u32 address = player_creating_address(proposer);
    const s64 by_address = address == 0 ? 0 : player_contracts_in_play_proposed_from(address);
    const BUDGET_ROOM room = world_budget_room(WORLD_BUDGET::CONTRACTS, proposer, in_world, by_address, 1);
    if (room == BUDGET_ROOM::FREE) return true;
    note_world_budget_refusal(WORLD_BUDGET::CONTRACTS, proposer, room, room == BUDGET_ROOM::WORLD_FULL ? in_world : by_address);
    return false;
}

}  // namespace

void player_contract_copy_terms(PlayerContract* contract, std::span<const PlayerContractTerm> terms) {
    if (!contract) return;
    const std::span<const PlayerContractTerm> kept = kept_terms(terms);
    contract->term_count = static_cast<s64>(kept.size());
    for (std::size_t i = 0; i < CONTRACT_TERM_SLOTS; ++i) {
        PlayerContractTerm& term = contract->terms[i];
        if (i < kept.size()) {
            std::memcpy(&term, &kept[i], sizeof(PlayerContractTerm));
            term.text_length = std::clamp<s64>(term.text_length, 0, CONTRACT_TERM_TEXT_BYTES);
        } else {
            term = PlayerContractTerm{};
        }
    }
}

const PlayerContract* authoritative_propose_player_contract(player_id proposer, player_id liege, player_id vassal,
                                                            std::span<const PlayerContractTerm> terms,
                                                            player_contract_id supersedes) {
    if (proposer == 0 || liege == 0 || vassal == 0 || liege == vassal) return nullptr;
    if (!get_player(proposer) || !get_player(liege) || !get_player(vassal)) return nullptr;
    if (proposer != liege && proposer != vassal) return nullptr;
    if (player_contract_pending_duplicate_exists(liege, vassal)) return nullptr;
    if (supersedes != 0) {
        const PlayerContract* superseded = get_player_contract(supersedes);
        if (!superseded || superseded->status != CONTRACT_STATUS::ACTIVE || superseded->liege_id != liege ||
            superseded->vassal_id != vassal) {
            return nullptr;
        }
    } else if (find_active_vassal_contract(vassal)) {
        return nullptr;
    }
    if (!terms_storable(terms)) return nullptr;
    if (!contract_budget_room(proposer)) return nullptr;

    PlayerContract contract{};
    contract.id = allocate_player_contract_id();
    contract.liege_id = liege;
    contract.vassal_id = vassal;
    contract.proposed_by = proposer;
    contract.status = CONTRACT_STATUS::PENDING;
    contract.supersedes_contract_id = supersedes;
    player_contract_copy_terms(&contract, terms);

    const PlayerContract* stored = insert_player_contract(contract);
    if (!stored) return nullptr;
    if (!record_player_contract_committed_change(stored, CommittedWorldOperation::CREATE)) {
        remove_player_contract(contract.id);
        return nullptr;
    }
    return stored;
}

bool authoritative_accept_player_contract(player_id actor, player_contract_id id) {
    const PlayerContract* contract = get_player_contract(id);
    if (!contract || contract->status != CONTRACT_STATUS::PENDING) return false;
    if (!player_contract_participates(actor, contract)) return false;
    if (actor == contract->proposed_by) return false;
    if (const PlayerContract* active = find_active_vassal_contract(contract->vassal_id);
        active && active->id != contract->supersedes_contract_id) {
        return false;
    }
    if (player_contract_would_cycle(contract->liege_id, contract->vassal_id)) return false;
    const player_contract_id superseded_id = contract->supersedes_contract_id;
    if (superseded_id != 0) {
        const PlayerContract* superseded = get_player_contract(superseded_id);
        if (!superseded || superseded->status != CONTRACT_STATUS::ACTIVE || !same_pair(*superseded, *contract)) {
            return false;
        }
        change_and_record(superseded_id, CONTRACT_STATUS::SUPERSEDED, "superseded");
    }
    change_and_record(id, CONTRACT_STATUS::ACTIVE, "accepted");
    if (superseded_id != 0) forget_ended_contracts_of_parties(contract->liege_id, contract->vassal_id);
    return true;
}

bool authoritative_reject_player_contract(player_id actor, player_contract_id id) {
    const PlayerContract* contract = get_player_contract(id);
    if (!contract || contract->status != CONTRACT_STATUS::PENDING) return false;
    if (!player_contract_participates(actor, contract)) return false;
    change_and_record(id, CONTRACT_STATUS::REJECTED, "rejected");
    forget_ended_contracts_of_parties(contract->liege_id, contract->vassal_id);
    return true;
}

bool authoritative_break_player_contract(player_id actor, player_contract_id id) {
    const PlayerContract* contract = get_player_contract(id);
    if (!contract || contract->status != CONTRACT_STATUS::ACTIVE) return false;
    if (!player_contract_participates(actor, contract)) return false;
    change_and_record(id, CONTRACT_STATUS::BROKEN, "broken");
    forget_ended_contracts_of_parties(contract->liege_id, contract->vassal_id);
    return true;
}

bool player_contract_would_cycle(player_id start, player_id target) {
    if (start == 0 || target == 0) return false;
    if (start == target) return true;
    const std::size_t step_bound = authoritative_players.size() + 1;
    std::size_t steps = 0;
    for (player_id current = start;;) {
        if (current == 0) return false;
        if (current == target) return true;
        current = get_active_liege(current);
        steps += 1;
        if (steps > step_bound) return true;
    }
}

void reset_player_contract_authoritative_runtime() {
    reset_player_contracts();
    next_player_contract_id = 1;
    reset_player_contract_change_revision();
}
