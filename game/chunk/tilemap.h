#pragma once

// The tile map: every loaded chunk, the eight chunk groups and the process-wide indexes that find a
// creature's group, a block's chunk and an item stack's pool from their ids. There is one, `world_tilemap`;
// the game code reaches the world through it.
//
// Threads: the main thread alone creates chunks, changes group membership and writes `entity_group_index`
// and `block_chunk_index`, and only while the chunk-group threads are parked; the group threads read them
// while they step. `item_locator_index` is different: group threads create, move and remove stacks while
// they step, so it is written from several threads at once and has a lock of its own.

#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"
#include "game/chunk/chunk.h"
#include "game/chunk/chunk_group.h"

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

inline constexpr s64 TILEMAP_CHUNK_LIMIT = 4096;

struct Tilemap {
    std::unordered_map<chunk_key, Chunk*, Vec2l_Hash> chunk_table;
    // Each chunk on its own allocation, so a chunk never moves while it is loaded.
    std::vector<std::unique_ptr<Chunk>> chunk_storage;
    std::unordered_map<entity_id, chunk_group_id> entity_group_index;
    std::unordered_map<block_id, chunk_key> block_chunk_index;
    std::unordered_map<item_id, ItemLocator> item_locator_index;
    // Held for each single lookup, insertion or removal in `item_locator_index`: the groups stepping in
    // parallel each add and remove stacks, and one table cannot take two writes, or a read beside a
    // write, at once.
    std::mutex item_locator_mutex;
    std::array<ChunkGroup, CHUNK_GROUP_COUNT> chunk_groups;
    std::vector<ChunkGroup*> active_groups;  // in activation order
};

extern Tilemap world_tilemap;

// Gives the eight groups their ids 1 to 8; no group is active yet.
void init_tilemap(Tilemap* tilemap);

// The loaded chunk of `key`, created empty when it is not loaded yet; null once 4096 chunks are loaded.
Chunk* init_chunk(chunk_key key);

// The loaded chunk of a key, of the chunk holding a tile, or of the chunk holding a position; else null.
Chunk* get_chunk(chunk_key key);
Chunk* get_chunk(world_tile tile);
Chunk* get_chunk(world_pos pos);

// The group of the chunk holding the tile or position; null when that chunk is not loaded or in no group.
ChunkGroup* get_chunk_group(world_tile tile);
ChunkGroup* get_chunk_group(world_pos pos);

// The active group with this id, or null (also for 0 and for the id of an inactive group).
ChunkGroup* find_active_chunk_group(chunk_group_id id);

// Enters id -> the group's id in `entity_group_index`; nothing for a null group.
void register_entity_in_group(entity_id id, ChunkGroup* group);
// The id of the group whose storage holds the creature; false when the creature is not indexed.
bool find_entity_chunk_group_id(entity_id id, chunk_group_id* out);
// The key of the chunk whose storage holds the block; false when the block is not registered.
bool find_block_chunk_key(block_id id, chunk_key* out);
// Enters id -> the key of the chunk that now holds the block; blocks without an id are never entered.
void register_block_chunk(block_id id, chunk_key key);
// Drops the block's entry; an id without one is left alone.
void unregister_block_chunk(block_id id);

// Puts a new chunk into a group: the fullest neighbouring group below the chunk limit, else the next
// inactive group (activated for it), else the active group with the fewest chunks.
void add_chunk_to_a_group_or_make_a_new_one(Chunk* chunk);
ChunkGroup* activate_new_group();

// World reset: the chunk side (every chunk unloaded), then the group side (groups emptied and inactive,
// indexes emptied). The groups' threads are not touched.
void reset_tilemap_chunk_storage();
void reset_tilemap_chunk_group_storage();
