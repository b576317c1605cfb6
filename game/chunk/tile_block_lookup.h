#pragma once

// The untyped block getters of the world. The `_raw` forms return destroyed blocks too; the plain forms
// return null for a block whose state carries DESTROYED. The typed per-kind getters build on these
// (game/chunk/block_lookups.h). Results point into a chunk's block storage (see there how long they stay
// valid).

#include "engine/math/vec2l.h"
#include "game/object/ids.h"

struct Block;

// The block with that id in the chunk that holds the tile; the tile only selects the chunk.
Block* get_block_from_chunk_raw(world_tile tile, block_id id);
Block* get_block_from_chunk(world_tile tile, block_id id);

// The block with that id wherever it stands, through the block index.
Block* get_block_raw(block_id id);
Block* get_block(block_id id);

// The block occupying the tile: null for a free tile or an unloaded chunk; for a tile reserved by a block
// without an id, the first block of the chunk standing on the tile; otherwise the block of the cell's id.
Block* get_block_from_pos_raw(world_tile tile);
Block* get_block_from_pos(world_tile tile);
