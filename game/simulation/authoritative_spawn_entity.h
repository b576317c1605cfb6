#pragma once

// SPAWN_ENTITY: one creature of any kind, owned by the acting player, at the centre of a tile. The
// dispatcher runs it for queued commands; a new player's first worker is made by a direct call.

#include "game/simulation/authoritative_command_result.h"

// Checks, first failing first: actor 0 (INVALID_ACTOR), an actor without a player (MISSING_PLAYER), entity
// kind NONE (INVALID_COMMAND), the tile's chunk not loaded (MISSING_CHUNK) or not READY (CHUNK_NOT_READY),
// a tile not walkable (POSITION_OCCUPIED), an actor owning as many creatures as one player may and a refused
// spawn (ENTITY_SPAWN_FAILED), the new creature not found
// afterwards (ROLLBACK_FAILED, nothing undone). A new fobble is given a name. The creature is published as
// CREATE; a refused publication stops the process. Success: value the creature's id, count 1.
AuthoritativeCommandResult execute_authoritative_spawn_entity(const QueuedPlayerCommand& queued);
