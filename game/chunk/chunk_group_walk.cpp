#include "game/chunk/chunk_group_walk.h"

#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"

ChunkGroup* Chunk_Group_Walk::at(world_tile tile) {
    const u64 revision = chunk_storage_revision();
    if (revision != storage_revision_) {
        entries_.fill(Entry{});
        storage_revision_ = revision;
    }
    const chunk_key key = world_tile_to_chunk_key(tile);
    // Neighbouring chunks fall in different entries; a key that meets another in its entry replaces it.
    const u64 mixed = (static_cast<u64>(key.x) * 0x9E3779B97F4A7C15ull) ^ (static_cast<u64>(key.y) * 0xC2B2AE3D27D4EB4Full);
    Entry& entry = entries_[static_cast<std::size_t>(mixed >> (64 - ENTRY_BITS))];
    if (!entry.known || !(entry.key == key)) entry = {true, key, get_chunk(key)};
    return entry.chunk ? entry.chunk->group : nullptr;
}

ChunkGroup* Chunk_Group_Walk::at(world_pos pos) { return at(world_to_tile(pos)); }

Chunk_Group_Walk& chunk_group_walk_on_this_thread() {
    thread_local Chunk_Group_Walk walk;
    return walk;
}
