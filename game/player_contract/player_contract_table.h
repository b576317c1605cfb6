#pragma once

// Every liege-and-vassal contract of the world, by id, in id order. Empty until contracts are made or
// loaded. Main thread only.
//
// Contracts are removed during play only where an ended contract is past the bound of every party (see
// player_contract_operations.h), so the table holds the contracts in play and at most a bounded history
// of each player. The lookups the operations make on every command (the pending contract of a pair, the
// active contract of a vassal) and the login listing of one player's contracts go through indexes kept
// beside the map, which hold only what each lookup can find: a lookup never walks the closed contracts.
// Each index keeps its ids in order, so a lookup answers the same contract a walk of the map in id order
// would. That is why the table is written only through `insert_player_contract` and
// `set_player_contract_status`, which keep the indexes.

#include "game/player_contract/player_contract.h"

#include <map>
#include <vector>

// PENDING and ACTIVE contracts are in play: they may still bind someone, and the budgets count them.
inline bool player_contract_in_play(CONTRACT_STATUS status) {
    return status == CONTRACT_STATUS::PENDING || status == CONTRACT_STATUS::ACTIVE;
}
// REJECTED, BROKEN and SUPERSEDED contracts have ended: they bind nobody any more and are kept as their
// parties' history, a bounded number of them (see player_contract_operations.h).
inline bool player_contract_ended(CONTRACT_STATUS status) {
    return status == CONTRACT_STATUS::REJECTED || status == CONTRACT_STATUS::BROKEN || status == CONTRACT_STATUS::SUPERSEDED;
}

// Ended contracts each party keeps (see player_contract_operations.h for the rule and its exceptions).
inline constexpr std::size_t PLAYER_ENDED_CONTRACTS_KEPT = 32;

// When a contract ended, among the others: a process-wide sequence, taken as a contract moves to an ended
// status and stored with its row, so that "newest" means the latest end, not the highest id (a contract
// that stood long and was broken late is newer than the proposals withdrawn before it). 0 for a contract
// in play, and for an ended one stored before ends were ordered: those come before every ordered end, in
// id order. Kept beside the contract rather than in it: the contract's bytes are what the players are sent.
using player_contract_end_order = u64;

// Read-only view of the table; `insert_player_contract` and `set_player_contract_status` write it.
extern const std::map<player_contract_id, PlayerContract>& player_contracts;

// The contract with the id, or null.
const PlayerContract* get_player_contract(player_contract_id id);

// Stores a copy under its id; null for id 0 or an id already stored (the stored contract is kept). An
// ended contract keeps `end_order` (as read back), and the sequence continues above it.
const PlayerContract* insert_player_contract(const PlayerContract& contract, player_contract_end_order end_order = 0);
// Takes a contract out again (a creation whose publication failed, an ended contract past a party's
// bound); false when there is none.
bool remove_player_contract(player_contract_id id);
// Moves a stored contract to another status; false when there is none. A move from play to an end takes
// the next end order.
bool set_player_contract_status(player_contract_id id, CONTRACT_STATUS status);

// The first PENDING contract with exactly this liege and vassal; null when either id is 0.
const PlayerContract* find_pending_player_contract(player_id liege, player_id vassal);
bool player_contract_pending_duplicate_exists(player_id liege, player_id vassal);
// The first ACTIVE contract whose vassal is the player; null for player 0.
const PlayerContract* find_active_vassal_contract(player_id vassal);
// The liege of the player's active vassal contract, 0 when none.
player_id get_active_liege(player_id player);

// Whether a PENDING contract of the contract's liege and vassal names it as the contract it supersedes.
bool player_contract_superseded_by_pending(const PlayerContract& contract);

// Whether the player (not 0) is the contract's liege or vassal.
bool player_contract_has_party(player_id player, const PlayerContract& contract);
// False for a null contract, else `player_contract_has_party`.
bool player_contract_participates(player_id player, const PlayerContract* contract);

// The contracts in which the player is liege or vassal, in id order; none for player 0. This includes
// ended contracts past the player's own bound that the other party still keeps.
std::vector<const PlayerContract*> player_contracts_of(player_id id);
// What the player's login lists: its contracts in play and the ended ones it keeps itself (its newest
// PLAYER_ENDED_CONTRACTS_KEPT by end order), in id order; none for player 0.
std::vector<const PlayerContract*> player_contracts_listed_for(player_id id);

// The contract's end order; 0 for a contract in play, one stored before ends were ordered, or none.
player_contract_end_order player_contract_end_order_of(player_contract_id id);

// The ended contracts (REJECTED, BROKEN, SUPERSEDED) in which the player is liege or vassal, oldest end
// first; none for player 0.
std::vector<player_contract_id> ended_contracts_of(player_id party);
// Those of them the player keeps: its newest PLAYER_ENDED_CONTRACTS_KEPT, oldest end first.
std::vector<player_contract_id> ended_contracts_kept_by(player_id party);
// The player's ended contracts that no party keeps any more (past the bound of each), oldest end first:
// what may be forgotten, save what is still needed.
std::vector<player_contract_id> forgettable_contracts_of(player_id party);

// How many contracts are in play (PENDING or ACTIVE), kept as the statuses change rather than counted.
std::size_t player_contracts_in_play();
// How many contracts in play the accounts created from the address proposed, kept the same way. A
// contract counts under the address of its proposer as known when it came into play (0: none).
s64 player_contracts_in_play_proposed_from(u32 address);

// Empties the table and its indexes and sets the end order back to its start (the world storage's
// teardown, the reload). The id counter and the revision stay: see `reset_player_contract_authoritative_runtime`.
void reset_player_contracts();
