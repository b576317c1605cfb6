/*
 * Receives each executed command with its result and turns a failed contract command into one
 * warning; other outcomes pass silently. The consumer filters by kind first and by result second,
 * so the logging switch sees only contract commands that failed.
 */
#include "targets/server/adapters/command_results.h"

#include "definitions/logger.h"

namespace {

void warn_rejected_player_contract_command(const QueuedPlayerCommand& queued) {
    const PlayerCommand& command = queued.command;
    // The kind decides which argument member of the command is read, so each case must touch only
    // its own.
    switch (command.kind) {
    case PlayerCommandKind::PROPOSE_PLAYER_CONTRACT: {
        const ProposePlayerContractCommand& args = command.propose_player_contract;
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Rejected player contract proposal actor=% liege=% vassal=% supersedes=%",
            queued.actor, args.liege_id, args.vassal_id, args.supersedes_contract_id);
        break;
    }
    case PlayerCommandKind::ACCEPT_PLAYER_CONTRACT:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Rejected player contract accept actor=% contract=%", queued.actor,
            command.accept_player_contract.contract_id);
        break;
    case PlayerCommandKind::REJECT_PLAYER_CONTRACT:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Rejected player contract rejection actor=% contract=%", queued.actor,
            command.reject_player_contract.contract_id);
        break;
    case PlayerCommandKind::BREAK_PLAYER_CONTRACT:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Rejected player contract break actor=% contract=%", queued.actor,
            command.break_player_contract.contract_id);
        break;
    // A kind without a case logs nothing, so a new contract command needs one here for its
    // refusals to show.
    default:
        break;
    }
}

}  // namespace

void consume_authoritative_game_command_result(const QueuedPlayerCommand& queued,
                                               const AuthoritativeCommandResult& result) {
    const PlayerCommandKind kind = queued.command.kind;
    if (is_player_contract_command(kind)) {
        if (!result.ok) warn_rejected_player_contract_command(queued);
        return;
    }
}
