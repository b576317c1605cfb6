#pragma once

// The contract commands (PROPOSE, ACCEPT, REJECT, BREAK_PLAYER_CONTRACT): the executor hands each to its
// contract operation, which makes every check and records the change itself, and turns the answer into a
// result: `ok` as the operation answered, INVALID_PLAYER_CONTRACT on a refusal, `value` the new contract's
// id for a proposal (0 when refused) and the command's contract id for the others. Actor 0 or an actor
// without a player is refused with contract id 0.
//
// Main thread, command stage.

#include "game/simulation/authoritative_command_result.h"

AuthoritativeCommandResult execute_authoritative_player_contract_command(const QueuedPlayerCommand& queued);
