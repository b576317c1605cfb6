#pragma once

// A player asks for a new Fobble where the cursor points. The Fobble spawns on that tile when the tile can
// be walked now (its chunk loaded and READY); otherwise on the nearest such tile around the player's own
// spawn anchor, however far that is from the cursor, so a click into unexplored land still gives a worker.
// The chosen tile becomes a SPAWN_ENTITY command for a FOBBLE queued for the player; the host validates
// and executes it later in the command stage. Main thread only.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"

struct Fobble_Spawn_Submit {
    bool queued = false;
    // The tile the command names; the cursor tile when nothing was queued.
    world_tile spawn;
};

// Queues nothing and reports the cursor tile when neither the cursor tile nor any tile around the anchor
// can be walked.
Fobble_Spawn_Submit submit_spawn_fobble(player_id actor, world_tile cursor);
