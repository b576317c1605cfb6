#pragma once

// A loaded chunk of the world. It keeps its address from its creation until the tile map's chunk storage
// is reset, so references to it stay valid across frames.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"

struct ChunkGroup;

using chunk_group_id = u64;

struct Chunk {
    chunk_key key;
    chunk_group_id chunk_group = 0;  // the id of `group`; 0 until the chunk joins one
    ChunkGroup* group = nullptr;     // the group that simulates the chunk
};
