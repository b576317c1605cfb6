#pragma once

// The block standing on a tile, found through the chunk's occupancy grid.

#include "engine/math/vec2l.h"

struct Block;

// Null when the tile's chunk is not loaded or the tile is free; for a tile reserved by a block without an id,
// the chunk's position scan; otherwise the chunk's scan for the id in the cell. Destroyed blocks are
// returned too.
Block* get_block_from_pos_raw(world_tile tile);
