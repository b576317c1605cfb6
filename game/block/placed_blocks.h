#pragma once

// Beds, walls and wheat fields as players place them: the kind's spawn with a new counter id, the owner, the
// tile, BUILDING and the kind's construction cost; and their removal, which the placement commands use to
// take back a placement whose later steps failed. Neither records anything: the caller records what it
// needs. The caller tests the tile with `can_place_block_at` first.
//
// Threads: the main thread (command execution), while the groups are parked.

#include "game/block/block_spawn.h"

BlockSpawnResult spawn_bed(player_id owner, world_tile tile);
BlockSpawnResult spawn_wall(player_id owner, world_tile tile);
BlockSpawnResult spawn_wheat(player_id owner, world_tile tile);

// The block of that kind with the id in the chunk that holds the tile (a DESTROYED one too) leaves the
// world with its tile's occupancy and its index entry. False, with nothing changed, when the chunk is not
// loaded or holds no block of that kind with the id (a block of another kind with the id stays).
bool remove_bed_from_world(world_tile tile, block_id id);
bool remove_wall_from_world(world_tile tile, block_id id);
bool remove_wheat_from_world(world_tile tile, block_id id);
