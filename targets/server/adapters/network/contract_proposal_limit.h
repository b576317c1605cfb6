#pragma once

// How many contract proposals the players of one address may send. Every proposal the host takes is kept
// for good (in the contract table, in its rows, in both parties' login listing) and sent to the other
// party, and withdrawing it frees its pair for the next one at once; so proposals are counted per IPv4
// address over a window, whatever became of them, and those past the limit are refused before they are
// queued. Counted here rather than by the host, which knows players but not where they connect from, so
// that many accounts of one address share one count. A refusal is answered as any refused contract command
// (nothing is sent to the client) and writes one line per window and address. Main thread only.

#include "definitions/types.h"
#include "game/object/ids.h"
#include "game/player_contract/player_contract.h"

#include <string_view>

inline constexpr f64 CONTRACT_PROPOSAL_WINDOW_SECONDS = 60.0;

// Proposals one address may send per window; set from the configuration at start-up.
extern s64 contract_proposals_per_window;

// What the limit is told of one proposal: who sent it from where, and what it proposed (for the line).
struct Contract_Proposal_Request {
    u32 address = 0;
    std::string_view address_text;
    player_id actor = 0;
    player_id liege = 0;
    player_id vassal = 0;
    player_contract_id supersedes = 0;
};

// Counts one proposal for the address and answers whether it may be queued. The first refusal of a window
// writes its Warning line; the others of that window write nothing.
bool contract_proposal_allowed(const Contract_Proposal_Request& request, f64 now);

// Forgets every address (start-up, shutdown).
void reset_contract_proposal_limit();
