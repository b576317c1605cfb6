#pragma once

// A loaded chunk of the world. It keeps its address from its creation until the tile map's chunk storage
// is reset, so references to it stay valid across frames.

#include "engine/math/vec2l.h"
#include "game/chunk/chunk_geometry.h"
#include "game/object/block_storage.h"
#include "game/object/ids.h"

#include <array>

struct ChunkGroup;

using chunk_group_id = u64;

// An occupancy cell's value for a tile reserved by a block that has no id yet (a generated block before its
// chunk is finalised). 0 is a free tile.
inline constexpr block_id BLOCK_OCCUPANT_RESERVED = ~block_id(0);

struct Chunk {
    chunk_key key;
    chunk_group_id chunk_group = 0;  // the id of `group`; 0 until the chunk joins one
    BlockStorage blocks;
    // The id of the block on each tile, indexed y * 32 + x within the chunk; reached only through the
    // occupancy procedures and the world's tile lookup.
    std::array<block_id, CHUNK_TILE_COUNT> block_occupants{};
    ChunkGroup* group = nullptr;  // the group that simulates the chunk
};
