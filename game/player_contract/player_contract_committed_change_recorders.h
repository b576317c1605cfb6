#pragma once

// The recorder of contracts between players, with the process-wide counter their revisions come from. The
// rules every recorder shares (journal choice, revisions, refusals) are in
// game/chunk/committed_change_recorders.h.

#include "game/chunk/committed_change_recorders.h"

struct PlayerContract;

// The revision is taken from one process-wide contract-change counter (main thread only). Always the host
// journal.
bool record_player_contract_committed_change(const PlayerContract* contract, CommittedWorldOperation operation);
// The revision the next contract change is recorded with goes back to 1 (the world storage's reset).
void reset_player_contract_change_revision();
