#pragma once

// SPAWN_STOCKPILE: a rectangle of the actor's tiles becomes a stockpile. The command only checks the
// rectangle and hands it to the stockpile code, which builds the grid, stores it and records its CREATE; no
// task is made and no worker told (the frame's haul scheduling finds the new room), so the actor needs no
// task manager.
//
// Checks, first failing first: actor 0 (INVALID_ACTOR), no player (MISSING_PLAYER), corners in two chunks or
// more than 1 024 tiles (INVALID_AREA), corners on one row or one column, a single tile included
// (INVALID_AREA: the high corner's row and column lie outside the stockpile, so nothing would be left), the
// chunk of the low corner or of the last tile inside not loaded (MISSING_CHUNK) or not READY
// (CHUNK_NOT_READY), the actor at the bound of stockpiles or the rectangle over a tile of one of the
// actor's stockpiles (STOCKPILE_CREATION_FAILED, game/simulation/player_stockpile_limit.h), the stockpile
// code refusing (STOCKPILE_CREATION_FAILED). The corners may come in any
// order: (6, 9)–(3, 4) is (3, 4)–(6, 9), a stockpile of 3 × 5 tiles. Success: value the stockpile's id,
// count 1.
//
// Threads: main thread only, in the command stage, while the groups are parked.

#include "game/simulation/authoritative_command_result.h"

AuthoritativeCommandResult execute_authoritative_create_stockpile(const QueuedPlayerCommand& queued);
