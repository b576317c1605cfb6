#include "targets/server/adapters/network/command_results.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "targets/server/adapters/network/client_limits.h"
#include "game/player/authoritative_players.h"
#include "game/task/default_timetable.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/runtime_state.h"

namespace {

void warn_rejected_player_contract_command(const QueuedPlayerCommand& queued) {
    const PlayerCommand& command = queued.command;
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
    default:
        break;
    }
}

// The verdict a client is told. A refusal that carries no verdict of the market (the host refused the
// command before any exchange saw it, so its action result is still the zero OK) must not read as
// accepted: it is told as an invalid request.
EXCHANGE_ACTION_RESULT told_exchange_result(const AuthoritativeCommandResult& result) {
    const bool accepted = result.exchange_result == EXCHANGE_ACTION_RESULT::OK ||
                          result.exchange_result == EXCHANGE_ACTION_RESULT::TASK_CREATED;
    if (!result.ok && accepted) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    return result.exchange_result;
}

// What the actor of a timetable change is told: a refusal that is neither a missing player nor a failed
// write (an actor of 0, a timetable that is not valid) reads as an invalid timetable.
PLAYER_TIMETABLE_UPDATE_RESULT told_timetable_result(const AuthoritativeCommandResult& result) {
    if (result.ok) return PLAYER_TIMETABLE_UPDATE_RESULT::OK;
    switch (result.error) {
    case AuthoritativeCommandError::MISSING_PLAYER: return PLAYER_TIMETABLE_UPDATE_RESULT::MISSING_PLAYER;
    case AuthoritativeCommandError::PERSISTENCE_FAILED: return PLAYER_TIMETABLE_UPDATE_RESULT::PERSISTENCE_FAILED;
    default: return PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE;
    }
}

// The update result with the player's revision (advanced by a success, unchanged otherwise); after a
// success the new timetable follows as a snapshot. Only a player with a bound peer is told anything.
void answer_timetable_command(const QueuedPlayerCommand& queued, const AuthoritativeCommandResult& result) {
    const Player* player = get_player(queued.actor);
    ENetPeer* peer = server_player_session_peer(player);
    if (!peer) return;
    Player_Timetable_Update_Result_Event::send(peer, told_timetable_result(result), player->timetable_revision);
    if (result.ok)
        Player_Timetable_Snapshot_Event::send(peer, player_timetable_snapshot(player, server_world_clock_seconds()));
}

}  // namespace

void send_exchange_action_result(const Player* player, world_tile exchange_tile, block_id exchange_id,
                                 EXCHANGE_ACTION_RESULT result) {
    ENetPeer* peer = server_player_session_peer(player);
    if (!peer) return;
    Exchange_Action_Result_Event::send(peer, exchange_tile, exchange_id, result);
}

void consume_authoritative_game_command_result(const QueuedPlayerCommand& queued,
                                               const AuthoritativeCommandResult& result) {
    const PlayerCommandKind kind = queued.command.kind;
    if (kind == PlayerCommandKind::SET_PLAYER_TIMETABLE) {
        answer_timetable_command(queued, result);
        return;
    }
    if (is_exchange_command(kind)) {
        const ExchangeCommandTarget target = exchange_command_target(queued.command);
        send_exchange_action_result(get_player(queued.actor), target.tile, target.id, told_exchange_result(result));
        return;
    }
    if (result.ok) return;
    // The protocol has no answer for the refusal of any other command: the line is what an operator sees
    // of it, written by the rule of the actor's connection, so that a client repeating a refused request
    // cannot fill the log (and a flood of them closes the connection).
    ENetPeer* peer = server_player_session_peer(get_player(queued.actor));
    if (!note_client_command_refusal(peer, kind, clock_seconds())) return;
    if (is_player_contract_command(kind)) {
        warn_rejected_player_contract_command(queued);
        return;
    }
    log(LOG_WARNING, LOG_TOPIC_NETWORK, "Refused % command of player % from %: %.", kind, queued.actor, client_address_text(peer),
        result.error);
}
