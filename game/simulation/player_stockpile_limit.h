#pragma once

// What one player's stockpiles may cover. Each stockpile costs a grid of up to 1024 slots for the run, a row
// and a message to every later login; a client asking for stockpile after stockpile must not grow the world
// without end. So a player may have a bounded number of them (a setting; the default leaves room for any
// colony in play), and none over a tile another of the player's own covers: such a stockpile gives the
// owner no tile it has not got, and each of the two grids would take a stack onto the shared tile.
// Stockpiles of different owners may share tiles: each owner's grid holds only that owner's stacks, and a
// rule against it would let one player keep another off the ground of the other's own home.
//
// Threads: main thread, command stage (the table changes only there and at start-up).

#include "definitions/types.h"
#include "engine/math/vec2l.h"
#include "game/object/ids.h"
#include "game/server_config/server_config.h"

// The bound in force: the default, or the configuration's value set at start-up.
extern s64 player_stockpile_limit;

enum class STOCKPILE_ROOM : u8 { FREE = 0, LIMIT_REACHED = 1, OVERLAPS_OWN = 2 };

// Whether the owner may add the stockpile of the corners (`start` inclusive, `end` exclusive, as a stockpile
// keeps them): LIMIT_REACHED when the owner has `player_stockpile_limit` stockpiles or more, OVERLAPS_OWN
// when a tile of it lies in one of the owner's stockpiles (rectangles that only touch share no tile), and
// LIMIT_REACHED again, with its line, when the world's stockpile budget or the share of the owner's address
// is full (game/player/world_budgets.h). Reads the owner's own stockpiles and those of its address's accounts.
STOCKPILE_ROOM player_stockpile_room(player_id owner, world_tile start, world_tile end);
