#pragma once

// The exchange commands (EXCHANGE_DEPOSIT, EXCHANGE_WITHDRAW, BID_ORDER, ASK_ORDER, CANCEL_ORDER): the
// executor finds the exchange the command names (by tile and block id; a destroyed block is not found) and
// the acting player, and hands the command to the market. Its answer is the market's own result byte: OK
// and TASK_CREATED succeed with count 1, every refusal is EXCHANGE_ACTION_REJECTED with the byte kept, so
// that the reply can name the reason. Value: the command's exchange id either way.
//
// Deposits and withdrawals go on as worker tasks: they answer TASK_CREATED once the tasks are made.
//
// Main thread, command stage.

#include "game/simulation/authoritative_command_result.h"

AuthoritativeCommandResult execute_authoritative_exchange_command(const QueuedPlayerCommand& queued);
