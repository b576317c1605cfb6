/*
 * Finds a tile's chunk group through a hash table of chunks already met, asking the tile map once
 * per key until the storage revision changes. That change empties the table before any kept
 * pointer is read.
 */
#include "game/chunk/chunk_group_walk.h"

#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"

// Returns the key's slot or the free one where it belongs; probing ends because free slots remain.
Chunk_Group_Walk::Entry& Chunk_Group_Walk::slot_for(chunk_key key) {
    const std::size_t mask = entries_.size() - 1;
    const u64 mixed = (static_cast<u64>(key.x) * 0x9E3779B97F4A7C15ull) ^ (static_cast<u64>(key.y) * 0xC2B2AE3D27D4EB4Full);
    std::size_t at = static_cast<std::size_t>(mixed >> 32) & mask;
    while (entries_[at].known && !(entries_[at].key == key)) at = (at + 1) & mask;
    return entries_[at];
}

ChunkGroup* Chunk_Group_Walk::at(world_tile tile) {
    const u64 revision = chunk_storage_revision();
    if (revision != storage_revision_ || entries_.empty()) {
        entries_.assign(entries_.empty() ? 256 : entries_.size(), Entry{});
        known_ = 0;
        storage_revision_ = revision;
    }
    const chunk_key key = world_tile_to_chunk_key(tile);
    Entry* entry = &slot_for(key);
    if (!entry->known) {
        // At 256 slots the 129th key gives 258 > 256, doubling the table to 512.
        if ((known_ + 1) * 2 > entries_.size()) {
            std::vector<Entry> old(entries_.size() * 2);
            old.swap(entries_);
            for (const Entry& kept : old)
                if (kept.known) slot_for(kept.key) = kept;
            // Growth moved the slots; the earlier pointer now refers into `old`.
            entry = &slot_for(key);
        }
        *entry = {true, key, get_chunk(key)};
        known_ += 1;
    }
    return entry->chunk ? entry->chunk->group : nullptr;
}

ChunkGroup* Chunk_Group_Walk::at(world_pos pos) { return at(world_to_tile(pos)); }

Chunk_Group_Walk& chunk_group_walk_on_this_thread() {
    // One table per thread, so filling it needs no lock.
    thread_local Chunk_Group_Walk walk;
    return walk;
}
