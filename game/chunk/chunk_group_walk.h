#pragma once

// `get_chunk_group` for walks over many tiles, on one thread: the chunks met are kept in a table by chunk
// key, from walk to walk, and each answer is the kept chunk's group as it stands, so a chunk handed to
// another group is answered right. The table starts afresh whenever a chunk record is made or taken out of
// the tile map (its records keep their addresses until then). A group's creatures and ground stacks lie in a
// few dozen chunks, and a lookup in the chunk table for every one of them every frame was the larger part of
// the main thread's search for group crossers.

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
        const Chunk* chunk = nullptr;  // null for a key with no loaded chunk
    };
    static constexpr std::size_t ENTRY_BITS = 10;
    std::array<Entry, std::size_t{1} << ENTRY_BITS> entries_{};
    u64 storage_revision_ = 0;
};

// The calling thread's walk, kept between calls.
Chunk_Group_Walk& chunk_group_walk_on_this_thread();
