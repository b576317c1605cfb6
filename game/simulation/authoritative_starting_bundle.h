#pragma once

// The starting bundle a new player's bootstrap issues: its items are placed and published, and the player's
// idle fobbles then look for work, since a task that waited for an axe may now be taken.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"

// 1000 Gold and one Axe for the player on the ground at the tile, once: both are placed and published, or
// neither is. True when the player has the bundle (also when it had it before); false for an unknown player
// or a placement that failed, after which a later call tries again. Main thread only.
bool issue_authoritative_starting_bundle(player_id id, world_tile tile);
