#pragma once

// How many creatures one player may own, and how many Fobbles and spawned animals the players own in the
// world and by address (the world's budgets of both count those). Each creature costs memory for the run
// and, while it moves, a row write every second; a client asking for creature after creature must not be
// able to grow the world (and the database's work) without end. The player's bound is a setting; its
// default leaves room for any colony in play.
//
// The counts include every owned creature the world keeps, loaded or not: chunks come up one by one after a
// start, so the stored owned creatures of the chunks not loaded yet are read once at start-up and counted
// apart until their chunk brings them into a group.
//
// Threads: main thread, command stage and chunk hydration (the chunk groups are parked, so the storages
// hold still).

#include "definitions/types.h"
#include "game/chunk/chunk_geometry.h"
#include "game/object/ids.h"
#include "game/object/kind_codes.h"
#include "game/player/world_budgets.h"
#include "game/server_config/server_config.h"

#include <vector>

// The bound in force: the default, or the configuration's value set at start-up.
extern s64 player_creature_limit;

// The budget a spawned creature of the kind draws on: FOBBLES for a Fobble, ANIMALS for the others.
WORLD_BUDGET creature_budget_of(ENTITY_TYPE type);

// The creatures the player owns, of every kind, stored in any active group and not DESTROYED, or stored in a
// chunk not loaded yet. Inside a `Player_Creature_Counts` scope the creatures are counted once, by owner,
// and the spawns of the scope are added to those counts: a burst of spawn requests costs one walk over the
// creatures, not one per request.
s64 count_player_creatures(player_id owner);
// The same for every owned creature of the world that draws on the budget (FOBBLES or ANIMALS; animals the
// world makes itself own nothing), and for those of the accounts created from the address.
s64 count_owned_creatures(WORLD_BUDGET budget);
s64 count_address_creatures(u32 address, WORLD_BUDGET budget);
// A creature of the player, of the budget, was spawned inside the scope.
void note_player_creature_spawned(player_id owner, WORLD_BUDGET budget);

// Stored owned creatures of one owner and kind in one chunk, as the start-up read finds them.
struct Stored_Owned_Creatures {
    chunk_key chunk;
    player_id owner = 0;
    ENTITY_TYPE type = ENTITY_TYPE::NONE;
    s64 count = 0;
};
// Replaces what is known of the stored creatures of unloaded chunks; those of chunks loaded already are left
// out (their creatures are in a group).
void set_unloaded_owned_creatures(const std::vector<Stored_Owned_Creatures>& stored);
// The chunk's read brought these owned creatures into its group (each entry of its chunk, owner and kind,
// with how many): they are counted there from now on, and no longer apart. Only what a read brought back
// leaves the unloaded counts, each at most as many as were counted there: a read that failed leaves them as
// they were, and the budgets keep counting the rows it could not load.
void note_chunk_creatures_loaded(const std::vector<Stored_Owned_Creatures>& brought_back);
// Forgets the stored creatures of unloaded chunks (world reset, shutdown).
void reset_unloaded_owned_creatures();

// While one lives, the counts are kept (the command drain opens one); outside, every count walks anew.
class Player_Creature_Counts {
public:
    Player_Creature_Counts();
    ~Player_Creature_Counts();
    Player_Creature_Counts(const Player_Creature_Counts&) = delete;
    Player_Creature_Counts& operator=(const Player_Creature_Counts&) = delete;
};
