#pragma once

// The four things players do with contracts: propose, accept, reject and break. Each checks everything it
// needs in a fixed order, and a refusal (null or false) changes nothing: no table entry, no journal entry,
// no id taken. A change is recorded as a committed PLAYER_CONTRACT change, which the server persists and
// sends to both parties. Main thread only (the command stage).

#include "game/player_contract/player_contract.h"
#include "game/player_contract/player_contract_table.h"

#include <span>

// Ended contracts (REJECTED, BROKEN, SUPERSEDED) kept per party (PLAYER_ENDED_CONTRACTS_KEPT, in
// player_contract_table.h). Such a contract binds nobody, yet it is kept in memory, in its rows and in its
// parties' login listing; kept for good, a pair renewing its contract, or a player proposing and
// withdrawing, would grow all three for the whole life of the world. So each party keeps its newest ended
// contracts, newest by when they ended, up to the bound; a contract is forgotten (taken out of the table
// and recorded as DESTROY, which deletes its rows) once no party keeps it, so a party that was away when
// the other ended it still finds the end at its next login as long as it keeps it. A login lists the
// player's contracts in play and the ended ones it keeps. The world thus holds at most the bound of ended
// contracts a player. An ended contract that is still needed stays until a later end of one of its
// parties: one whose end has not reached its parties yet (the one just ended, and any ended earlier in
// the same frame or before the publish), and one a pending proposal names as the contract it supersedes.
// A world stored before the bound loses its excess at a party's next end. A player sees a few dozen
// contracts end in a long game.

// Refusals, in order: a zero id or liege == vassal; a party or the proposer not a player; a proposer who
// is neither liege nor vassal; a PENDING contract of the same liege and vassal; with `supersedes` a
// contract that is missing, not ACTIVE or of another pair, without it an ACTIVE contract of the vassal; a
// term whose text in use holds a NUL or is not UTF-8 (the database could not keep it); the world's contract
// budget or the share of the proposer's address full (game/player/world_budgets.h), both of which count
// only the contracts in play (PENDING, ACTIVE), the address's those its accounts proposed. Then the contract is
// made PENDING with a new id and the first sixteen terms, stored and recorded (CREATE); a failed recording
// takes it out again and refuses.
const PlayerContract* authoritative_propose_player_contract(player_id proposer, player_id liege, player_id vassal,
                                                            std::span<const PlayerContractTerm> terms,
                                                            player_contract_id supersedes);
// The other party accepts a PENDING contract: refused when the vassal's ACTIVE contract is not the one this
// supersedes, when the liege chain would loop, or when the superseded contract is no longer ACTIVE between
// the same pair. The superseded contract's change is recorded before the accepted one's, so no journal
// or database write ever sees two ACTIVE contracts for one vassal. A superseded contract has ended: then
// its parties' ended contracts that no party keeps any more are forgotten.
bool authoritative_accept_player_contract(player_id actor, player_contract_id id);
// Either party rejects (the proposer withdraws) a PENDING contract. Then the parties' ended contracts that
// no party keeps any more are forgotten, never the one just rejected.
bool authoritative_reject_player_contract(player_id actor, player_contract_id id);
// Either party breaks an ACTIVE contract; then as after a rejection.
bool authoritative_break_player_contract(player_id actor, player_contract_id id);

// Whether making `start` the liege of `target` closes a loop: true when `target` stands above `start`
// (or is `start`). A chain longer than the players table plus one must loop and answers true.
bool player_contract_would_cycle(player_id start, player_id target);

// The first sixteen terms copied whole, each `text_length` then held to 0..256, the rest zeroed.
void player_contract_copy_terms(PlayerContract* contract, std::span<const PlayerContractTerm> terms);

// Empties the table and sets the next contract id and the contract change revision back to 1 (the world
// storage's reset).
void reset_player_contract_authoritative_runtime();
