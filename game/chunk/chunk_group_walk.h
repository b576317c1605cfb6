#pragma once

// `get_chunk_group` for walks over many tiles, on one thread: the chunks met are kept in a table by chunk
// key from walk to walk, every one met (the search for group crossers meets every loaded chunk each frame),
// and each answer is the kept chunk's group as it stands, so a chunk handed to another group is answered
// right. The table starts afresh whenever a chunk record is made or taken out of the tile map (its records
// keep their addresses until then). A lookup in the chunk table for every creature and ground stack every
// frame was the larger part of the main thread's search for group crossers.

#include "game/chunk/chunk.h"
#include "game/chunk/chunk_group.h"

#include <vector>

class Chunk_Group_Walk {
public:
    ChunkGroup* at(world_tile tile);
    ChunkGroup* at(world_pos pos);

private:
    struct Entry {
        bool known = false;
        chunk_key key{};
        const Chunk* chunk = nullptr;  // null for a key with no loaded chunk
    };
    std::vector<Entry> entries_;  // open addressing, a power of two long, at most half known
    std::size_t known_ = 0;
    u64 storage_revision_ = 0;

    Entry& slot_for(chunk_key key);
};

// The calling thread's walk, kept between calls.
Chunk_Group_Walk& chunk_group_walk_on_this_thread();
