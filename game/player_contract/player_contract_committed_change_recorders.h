#pragma once

// The recorder of contracts between players, with the process-wide counter their revisions come from. The
// rules every recorder shares (journal choice, revisions, refusals) are in
// game/chunk/committed_change_recorders.h.

#include "game/chunk/committed_change_recorders.h"
#include "game/player_contract/player_contract.h"

// The revision is taken from one process-wide contract-change counter (main thread only). Always the host
// journal.
bool record_player_contract_committed_change(const PlayerContract* contract, CommittedWorldOperation operation);
// The revision the next contract change is recorded with goes back to 1 (the world storage's reset).
void reset_player_contract_change_revision();

// The journal in which the server gathers the frames' changes until its publish sends them to the players
// (null where nothing publishes, as in the game's own tests); set at start-up.
extern CommittedChangeJournal* player_contract_publish_journal;
// Whether the contract's latest change has not reached its parties yet: it is still in the host journal
// (not handed on by the frame's commit), or in the publish journal (not sent by the publish yet). Taken out
// of the table now, it would reach nobody: the publish sends a contract as the table holds it.
bool player_contract_change_untold(player_contract_id id);
