#pragma once

// The saved camera of a player: kept in memory for this run and on the player's row for the next.
// Main thread only.

#include "engine/math/vec2.h"
#include "game/object/ids.h"

// Whether a camera position is finite and over a chunk of the world: the key of its chunk lies within the
// limit of chunk subscriptions.
bool camera_position_in_world(vec2 position);

// Sets the player's saved camera (when the player exists), then writes it to the player's row (queued with
// the frame's writes while the pipeline runs). False, after its error line, when the write is refused; the
// position in memory stays.
bool save_player_camera_position(player_id id, vec2 position);
