/*
 * Hands each contract request to the game under the id of the installed caller, with the contract
 * and player ids as the client sent them. Only the proposal has a check of its own, made before
 * anything is queued.
 */
#include "targets/server/adapters/network/rpc_contract_handlers.h"

#include "engine/platform/clock.h"
#include "game/simulation/authoritative_submit.h"
#include "targets/server/adapters/network/contract_proposal_limit.h"

void rpc_accept_player_contract(player_contract_id contract) { submit_accept_player_contract(rpc_caller().id, contract); }

void rpc_break_player_contract(player_contract_id contract) { submit_break_player_contract(rpc_caller().id, contract); }

void rpc_propose_player_contract(player_id liege, player_id vassal, Rpc_Contract_Terms& terms, player_contract_id supersedes) {
    const Client_Context& caller = rpc_caller();
    // A caller without a peer is counted under host 0.
    const Contract_Proposal_Request request{caller.peer ? caller.peer->address.host : 0, client_address_text(caller.peer), caller.id,
                                            liege, vassal, supersedes};
    // Whatever the submit keeps of the terms must be its own by the time it returns, because the
    // array is freed next, after a refused proposal too.
    if (contract_proposal_allowed(request, clock_seconds())) submit_propose_player_contract(caller.id, liege, vassal, terms.terms, supersedes);
    // The request's array goes with the request: a proposal of thousands of terms keeps none of them.
    std::vector<PlayerContractTerm>().swap(terms.terms);
}

void rpc_reject_player_contract(player_contract_id contract) { submit_reject_player_contract(rpc_caller().id, contract); }
