#pragma once

// `get_chunk_group` for a walk over many tiles while no chunk is loaded, unloaded or handed to another group:
// the answers are kept in a small table by chunk key for the walk. A group's creatures and ground stacks lie
// in a few dozen chunks, and a lookup in the chunk table for every one of them every frame was the larger
// part of the main thread's search for group crossers.

#include "game/chunk/chunk.h"
#include "game/chunk/chunk_group.h"

#include <array>

class Chunk_Group_Walk {
public:
    ChunkGroup* at(world_tile tile);
    ChunkGroup* at(world_pos pos);

private:
    struct Entry {
        bool known = false;
        chunk_key key{};
        ChunkGroup* group = nullptr;
    };
    std::array<Entry, 256> entries_{};
};
