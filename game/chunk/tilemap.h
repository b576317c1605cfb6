#pragma once

// The tile map: every loaded chunk, the eight chunk groups and the process-wide indexes that find a
// creature's group, a block's chunk and an item stack's pool from their ids. There is one, `world_tilemap`;
// the game code reaches the world through it.
//
// Threads: the main thread alone creates, removes and resets chunks, changes group membership and writes
// `entity_group_index` and `block_chunk_index`, and only while the chunk-group threads wait at a frame
// barrier or have stopped; the group threads read them while they step. `item_locators` is written by the
// group threads while they step, so every access to it takes the lock of the stripe it reads (the rule beside
// `ChunkGroup`).

#include "engine/containers/bucket_array.h"
#include "engine/containers/flat_id_map.h"
#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"
#include "game/chunk/chunk.h"
#include "game/chunk/chunk_group.h"
// The groups' side of the tile map, which most users of the tile map also reach.
#include "game/chunk/chunk_group_assignment.h"
#include "game/object/containers/item_locator_table.h"

#include <array>
#include <mutex>
#include <unordered_map>
#include <vector>

inline constexpr s64 TILEMAP_CHUNK_LIMIT = 4096;
// Chunks are large; four per bucket keep a few loaded chunks from holding a large allocation.
inline constexpr u32 CHUNK_BUCKET_SLOTS = 4;

// Where a loaded chunk is stored in `chunk_storage`.
struct ChunkLocation {
    u32 bucket = 0;
    s32 slot = 0;
};

struct Tilemap {
    // Flat, for the same reason as the indexes below: every chunk lookup that the per-thread answers of
    // `get_chunk` miss lands here. Nothing walks it; `for_each_loaded_chunk` walks the storage in order.
    Flat_Key_Map<chunk_key, ChunkLocation, Chunk_Key_Rule> chunk_table;
    Bucket_Array<Chunk, CHUNK_BUCKET_SLOTS> chunk_storage;
    u64 next_generation_serial = 0;  // handed to each new chunk; never 0 once the tile map is set up
    // Flat tables: every moving creature is looked up here by id several times a frame, and a chained map
    // costs a cache miss per node once it holds a world's creatures and blocks.
    Flat_Id_Map<chunk_group_id> entity_group_index;
    Flat_Id_Map<chunk_key> block_chunk_index;
    Item_Locator_Table item_locators;
    std::array<ChunkGroup, CHUNK_GROUP_COUNT> chunk_groups;
    std::vector<ChunkGroup*> active_groups;  // in activation order
    // The chunks a workshop was stored in since they were loaded, each key once, in no order: the craft
    // scheduling looks at their workshops every frame, and a walk of every loaded chunk for the few that
    // hold one was a large part of a frame with nothing to craft. A key whose chunk is gone stays until
    // `chunks_holding_workshops` drops it. Main thread (workshops are stored only there).
    std::vector<chunk_key> workshop_chunks;
    // The lock of the shared-state rule beside `ChunkGroup`; taken through `World_Shared_Hold`.
    std::mutex mutex;
};

extern Tilemap world_tilemap;

// Sets the tile map up, on the main thread, on a tile map that is new or rebuilt by `rebuild_tilemap`:
// the generation serial starts at 1, the two frame barriers are made for nine parties, the eight groups
// get their ids 1 to 8 and their threads start (see game/chunk/chunk_group_threads.h). No group is active.
// The calling thread is marked as the main thread.
void init_tilemap(Tilemap* tilemap);

// Ends the tile map's records and builds them anew, as at process start. The group threads must have
// stopped (`shutdown_chunk_groups`) and the world storage been reset first; a thread still running is a
// broken reset order and stops the process.
void rebuild_tilemap(Tilemap* tilemap);

// The loaded chunk of `key`; else a new EMPTY chunk with the next generation serial and its owner from the
// home-chunk claims; null once 4096 chunks are loaded.
Chunk* init_chunk(chunk_key key);

// True when the chunk is present and is the incarnation of `key` made with `serial`.
bool chunk_generation_matches(const Chunk* chunk, chunk_key key, u64 serial);

// Unloads a chunk: false, with nothing changed, when the key is not loaded, its generation is in progress,
// or it has joined a group (its key would stay in the group's list and break the next frame's check).
bool remove_chunk(chunk_key key);

// Tears down a chunk's contents: what its workshops and exchanges own outside their records, markets
// included (the game's hook, game/chunk/tilemap_teardown_hooks.h), then the server's part (the exchange
// adapters, waiting players: game/chunk/chunk_lifecycle_hooks.h), then the block index entries of its
// blocks and its block storage. Nothing for null.
void deinit_chunk_contents(Chunk* chunk);

// The loaded chunk of a key, of the chunk holding a tile, or of the chunk holding a position; else null.
Chunk* get_chunk(chunk_key key);
Chunk* get_chunk(world_tile tile);
Chunk* get_chunk(world_pos pos);

// Enters the chunk in `workshop_chunks` when it is not there yet; called when a workshop is stored in it.
void note_workshop_chunk(const Chunk* chunk);

// The loaded chunks that hold a workshop, in the order `for_each_loaded_chunk` visits them; drops the keys
// of `workshop_chunks` whose chunk was unloaded or emptied meanwhile. Main thread.
const std::vector<Chunk*>& chunks_holding_workshops();

// Calls `visit` on every loaded chunk, buckets in creation order, slots in order.
template <class Visit>
void for_each_loaded_chunk(Visit&& visit) {
    bucket_array_for_each(&world_tilemap.chunk_storage, visit);
}

// The group of the chunk holding the tile or position; null when that chunk is not loaded or in no group.
ChunkGroup* get_chunk_group(world_tile tile);
ChunkGroup* get_chunk_group(world_pos pos);

// The active group with this id, or null (also for 0 and for the id of an inactive group).
ChunkGroup* find_active_chunk_group(chunk_group_id id);

// The tile kind at a local tile; an index outside 0..1023 stops the process.
TILE_TYPE get_chunk_tile(const Chunk* chunk, vec2l local);
// The tile kind of a world tile; a tile of an unloaded chunk logs an error and is NONE.
TILE_TYPE get_tile(world_tile tile);
bool is_grass_tile(TILE_TYPE tile);

bool is_chunk_generating(const Chunk* chunk);
bool is_chunk_ready(const Chunk* chunk);

// Whether the creature's position lies in the chunk of `key`.
struct Entity;
bool is_entity_in_chunk(const Entity* entity, chunk_key key);

// The walk rule: a READY chunk, GRASS, and a free tile or one holding a wheat field (destroyed or not).
bool is_traversable(world_tile tile);
bool is_traversable(const Chunk* chunk, vec2l local);
// The same answer for a walker that asks about its next tile every step, so that a wall placed in its way
// stops it at once: most steps head for the tile the last one did, and the answer found then holds while
// nothing in the world changed what is traversable (`walk_rule_revision`). A true answer is kept in the
// walker's hint.
bool is_traversable(world_tile tile, Traversable_Hint* hint);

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

// Gives a block that received its id (a generated block at finalisation) its place: the chunk's occupancy
// cell of the block's tile is reconciled with the id (a disagreement stops the process) and the id enters
// `block_chunk_index`. Id 0 does nothing; the chunk overload does nothing for null.
void register_block_in_chunk(block_id id, chunk_key key);
void register_block_in_chunk(block_id id, Chunk* chunk);

// Keeps the id counters ahead of ids that enter from storage, generation or requests; generated ids
// (bit 62) are ignored.
void remember_block_id(block_id id);
void remember_entity_id(entity_id id);

// World reset of the chunk side: the server's chunk waiters, every chunk's contents, then the chunk storage
// and table. The generation serial keeps counting.
void reset_tilemap_chunk_storage();
