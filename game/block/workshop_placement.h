#pragma once

// A workshop's place in the world: its placement under construction, the undo of that placement, and the
// release of its run-time state when its chunk is torn down. Nothing here records a change: the command
// records the workshop's CREATE once all of its steps succeeded. Main thread, while no group steps.

#include "game/block/block_spawn.h"

// A new workshop of the type under construction at the tile; MISSING_CHUNK (and no id taken) without a
// loaded chunk. The cost row follows the type.
BlockSpawnResult spawn_workshop(player_id owner, world_tile tile, WORKSHOP_TYPE type);

// Undoes a placement: false when no such workshop is there. A workshop that holds orders or input stacks
// was never a fresh placement, so removing it would lose them: a broken invariant.
bool remove_workshop_from_world(world_tile tile, block_id id);

// Takes the input stacks out of their pools (unrecorded) and drops orders and recipe: the workshop is NONE.
// Its type and block header stay. Nothing for null.
void deinit_workshop_authoritative_runtime(Workshop* workshop);
