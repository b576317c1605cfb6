/*
 * Fills the answer the host gives for one executed command. The two general builders start from a
 * default result and set only what differs; the contract and exchange builders pick one of them by
 * outcome and then add their own fields.
 */
#include "game/simulation/authoritative_command_result.h"

AuthoritativeCommandResult make_command_failure_result(const QueuedPlayerCommand& queued,
                                                       AuthoritativeCommandError error) {
    // ok, value and count keep their defaults, so a refusal reads false, 0 and 0 unless a caller
    // sets more.
    AuthoritativeCommandResult result;
    result.kind = queued.command.kind;
    result.actor = queued.actor;
    result.error = error;
    return result;
}

AuthoritativeCommandResult make_command_success_result(const QueuedPlayerCommand& queued, u64 value, u64 count) {
    AuthoritativeCommandResult result;
    result.ok = true;
    result.kind = queued.command.kind;
    result.actor = queued.actor;
    result.value = value;
    result.count = count;
    return result;
}

AuthoritativeCommandResult make_player_contract_command_result(const QueuedPlayerCommand& queued, bool ok,
                                                               player_contract_id contract) {
    AuthoritativeCommandResult result =
        ok ? make_command_success_result(queued, contract, 1)
           : make_command_failure_result(queued, AuthoritativeCommandError::INVALID_PLAYER_CONTRACT);
    // Set again for the refused case, where the failure builder left 0: contract 12 refused gives
    // value 12, count 0.
    result.value = contract;
    return result;
}

AuthoritativeCommandResult make_exchange_command_result(const QueuedPlayerCommand& queued, block_id exchange,
                                                        EXCHANGE_ACTION_RESULT action) {
    // Any other action result is a refusal, and line by line the raw action is still kept in
    // exchange_result.
    const bool ok = action == EXCHANGE_ACTION_RESULT::OK || action == EXCHANGE_ACTION_RESULT::TASK_CREATED;
    AuthoritativeCommandResult result =
        ok ? make_command_success_result(queued, exchange, 1)
           : make_command_failure_result(queued, AuthoritativeCommandError::EXCHANGE_ACTION_REJECTED);
    result.value = exchange;
    result.exchange_result = action;
    return result;
}
