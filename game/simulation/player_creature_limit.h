#pragma once

// How many creatures one player may own. Each creature costs memory for the run and, while it moves, a row
// write every second; a client asking for creature after creature must not be able to grow the world (and
// the database's work) without end. The bound is a setting; its default leaves room for any colony in play.
//
// Threads: main thread, command stage (the chunk groups are parked, so the storages hold still).

#include "definitions/types.h"
#include "game/object/ids.h"
#include "game/server_config/server_config.h"

// The bound in force: the default, or the configuration's value set at start-up.
extern s64 player_creature_limit;

// The creatures the player owns, stored in any active group and not DESTROYED. Inside a
// `Player_Creature_Counts` scope the creatures are counted once, by owner, and the spawns of the scope are
// added to those counts: a burst of spawn requests costs one walk over the creatures, not one per request.
s64 count_player_creatures(player_id owner);
// The same for every owned creature of the world (the world's creature budget counts those: animals the
// world makes itself own nothing), and for those of the accounts created from the address.
s64 count_owned_creatures();
s64 count_address_creatures(u32 address);
// A creature of the player was spawned inside the scope.
void note_player_creature_spawned(player_id owner);

// While one lives, the counts are kept (the command drain opens one); outside, every count walks anew.
class Player_Creature_Counts {
public:
    Player_Creature_Counts();
    ~Player_Creature_Counts();
    Player_Creature_Counts(const Player_Creature_Counts&) = delete;
    Player_Creature_Counts& operator=(const Player_Creature_Counts&) = delete;
};
