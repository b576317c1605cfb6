#pragma once

// How the actors of executed game commands learn the outcome. The host hands every executed command and
// its result here (installed as its result consumer at start-up). A timetable change is answered with
// PLAYER_TIMETABLE_UPDATE_RESULT and, when accepted, the new timetable's snapshot. Every exchange command is answered with
// exactly one EXCHANGE_ACTION_RESULT naming the exchange as the command did; commands that change the
// world are answered by nothing but those changes; a refused contract command is only logged, since both
// parties learn of every contract change from its publication. Main thread only, in the command stage, in
// queue order, so a client receives its answers in the order it sent the requests.

#include "game/object/records/player.h"
#include "game/simulation/authoritative_command_result.h"

void consume_authoritative_game_command_result(const QueuedPlayerCommand& queued,
                                               const AuthoritativeCommandResult& result);

// EXCHANGE_ACTION_RESULT to the peer bound to the player; nothing, and no line, for a null player or one
// without a bound peer.
void send_exchange_action_result(const Player* player, world_tile exchange_tile, block_id exchange_id,
                                 EXCHANGE_ACTION_RESULT result);
