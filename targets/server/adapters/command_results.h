#pragma once

// How the actors of executed game commands learn the outcome. The host hands every executed command and
// its result here (installed as its result consumer at start-up). Commands that change the world are
// answered by nothing but those changes; a refused contract command is only logged, since both parties
// learn of every contract change from its publication. Main thread only, in the command stage.

#include "game/simulation/authoritative_command_result.h"

void consume_authoritative_game_command_result(const QueuedPlayerCommand& queued,
                                               const AuthoritativeCommandResult& result);
