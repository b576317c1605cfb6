#include "game/chunk/chunk_group_walk.h"

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"

ChunkGroup* Chunk_Group_Walk::at(world_tile tile) {
    const chunk_key key = world_tile_to_chunk_key(tile);
    // Neighbouring chunks fall in different entries; a key that meets another in its entry replaces it.
    const u64 mixed = (static_cast<u64>(key.x) * 0x9E3779B97F4A7C15ull) ^ (static_cast<u64>(key.y) * 0xC2B2AE3D27D4EB4Full);
    Entry& entry = entries_[static_cast<std::size_t>(mixed >> 56)];
    if (!entry.known || !(entry.key == key)) {
        const Chunk* chunk = get_chunk(key);
        entry = {true, key, chunk ? chunk->group : nullptr};
    }
    return entry.group;
}

ChunkGroup* Chunk_Group_Walk::at(world_pos pos) { return at(world_to_tile(pos)); }
