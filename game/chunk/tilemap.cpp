#include "game/chunk/tilemap.h"

#include "definitions/logger.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/acting_blocks.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/chunk_claims.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_group_threads.h"
#include "game/chunk/navigation_epoch.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap_teardown_hooks.h"
#include "game/object/records/entity.h"
#include "game/object/records/exchange.h"
#include "game/object/records/workshop.h"
#include "game/world_runtime/world_runtime_binding.h"

#include <algorithm>
#include <memory>

Tilemap world_tilemap;

void init_tilemap(Tilemap* tilemap) {
    // The thread that sets the world up is the one that runs the frames.
    mark_main_thread();
    tilemap->next_generation_serial = 1;
    advance_chunk_store_resets();
    init_chunk_group_threads(tilemap);
}

void rebuild_tilemap(Tilemap* tilemap) {
    for (const ChunkGroup& group : tilemap->chunk_groups)
        if (group.thread.joinable()) fatal_assertion("tile map rebuilt while chunk group % still runs", group.id);
    std::destroy_at(tilemap);
    std::construct_at(tilemap);
    advance_chunk_store_resets();
}

Chunk* init_chunk(chunk_key key) {
    if (Chunk* loaded = get_chunk(key)) return loaded;
    if (static_cast<s64>(world_tilemap.chunk_table.size()) >= TILEMAP_CHUNK_LIMIT) return nullptr;
    Bucket_Slot<Chunk> place = bucket_array_emplace(&world_tilemap.chunk_storage);
    Chunk* chunk = place.record;
    chunk->key = key;
    apply_chunk_claim_owner(chunk);
    chunk->generation_serial = world_tilemap.next_generation_serial;
    chunk->terrain_revision = 1;
    world_tilemap.next_generation_serial += 1;
    if (world_tilemap.next_generation_serial == 0) world_tilemap.next_generation_serial = 1;
    world_tilemap.chunk_table[key] = ChunkLocation{place.bucket, static_cast<s32>(place.slot)};
    advance_chunk_storage_revision();
    return chunk;
}

bool chunk_generation_matches(const Chunk* chunk, chunk_key key, u64 serial) {
    return chunk && chunk->key == key && chunk->generation_serial == serial;
}

void note_workshop_chunk(const Chunk* chunk) {
    if (!chunk) return;
    std::vector<chunk_key>& keys = world_tilemap.workshop_chunks;
    if (std::find(keys.begin(), keys.end(), chunk->key) == keys.end()) keys.push_back(chunk->key);
}

const std::vector<Chunk*>& chunks_holding_workshops() {
    static std::vector<std::pair<ChunkLocation, Chunk*>> found;
    static std::vector<Chunk*> chunks;
    // While no chunk was made, removed or torn down with the store and no chunk was entered, the list found
    // last time is the list (a frame asks every time, and the answer almost never changes).
    static u64 found_at_revision = 0;
    static u64 found_at_resets = 0;
    static std::size_t found_for_keys = 0;
    const u64 revision = chunk_storage_revision();
    const u64 resets = chunk_store_resets();
    if (found_for_keys == world_tilemap.workshop_chunks.size() && found_at_revision == revision &&
        found_at_resets == resets && found_for_keys != 0)
        return chunks;
    found.clear();
    std::erase_if(world_tilemap.workshop_chunks, [](chunk_key key) {
        auto at = world_tilemap.chunk_table.find(key);
        if (at == world_tilemap.chunk_table.end()) return true;
        const ChunkLocation location = at->second;
        Chunk* chunk = bucket_array_at(&world_tilemap.chunk_storage, location.bucket, static_cast<u32>(location.slot));
        // A chunk torn down keeps no workshop: one stored again enters it anew.
        if (!chunk || kind_array<Workshop>(&chunk->blocks).buckets.empty()) return true;
        found.push_back({location, chunk});
        return false;
    });
    // The storage's own order: buckets in creation order, slots in order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first.bucket != b.first.bucket ? a.first.bucket < b.first.bucket : a.first.slot < b.first.slot;
    });
    chunks.clear();
    for (const auto& [location, chunk] : found) chunks.push_back(chunk);
    found_at_revision = revision;
    found_at_resets = resets;
    found_for_keys = world_tilemap.workshop_chunks.size();
    return chunks;
}

bool remove_chunk(chunk_key key) {
    auto found = world_tilemap.chunk_table.find(key);
    if (found == world_tilemap.chunk_table.end()) return false;
    const ChunkLocation location = found->second;
    Chunk* chunk = bucket_array_at(&world_tilemap.chunk_storage, location.bucket, static_cast<u32>(location.slot));
    if (!chunk || is_chunk_generating(chunk) || chunk->group) return false;
    deinit_chunk_contents(chunk);
    // By key: the teardown above may reach the table, and an entry pointer of the flat table lasts only
    // until its next change.
    world_tilemap.chunk_table.erase(key);
    bucket_array_remove(&world_tilemap.chunk_storage, location.bucket, static_cast<u32>(location.slot));
    advance_chunk_storage_revision();
    return true;
}

void deinit_chunk_contents(Chunk* chunk) {
    if (!chunk) return;
    // A workshop's input stacks and orders and an exchange's market and custody are allocated on their own:
    // they go with the block, before the server's part, which releases what it keeps of the same exchanges.
    if (const auto deinit_block_runtime = tilemap_teardown_hooks.deinit_block_runtime) {
        deinit_block_runtime(chunk);
    } else if (!bucket_array_empty(&kind_array<Workshop>(&chunk->blocks)) ||
               !bucket_array_empty(&kind_array<Exchange>(&chunk->blocks))) {
        fatal_assertion("chunk % holds a workshop or an exchange and no teardown of their run-time state is installed",
                        chunk->key);
    }
    if (auto hook = chunk_lifecycle_hooks().deinit_chunk_contents_for_target) hook(chunk);
    clear_chunk_block_world_indices(chunk);
    clear_acting_blocks(chunk);
    reset_block_storage(&chunk->blocks);
}

namespace {

Chunk* find_chunk_in_table(chunk_key key) {
    auto found = world_tilemap.chunk_table.find(key);
    if (found == world_tilemap.chunk_table.end()) return nullptr;
    return bucket_array_at(&world_tilemap.chunk_storage, found->second.bucket, static_cast<u32>(found->second.slot));
}

// Each thread's recent answers of the chunk table. Every step of every walking creature asks for the chunk
// of a tile (the walk rule), and the main thread asks for the chunk of every creature and ground stack each
// frame (the search for group crossers): a lookup in the chunk table, a node chase or two, was the largest
// single cost of a world whose creatures merely wander. An answer, a chunk or none, stays true while no
// chunk record is made or taken out, which the storage revision counts; a table whose revision is behind
// forgets everything at once. Only the main thread changes the table, and never while another thread asks
// (the rule beside `ChunkGroup`), so a revision read before the answer covers it.
struct Chunk_Answer_Cache {
    static constexpr std::size_t SIZE = 1024;  // more than a full group's chunks and their neighbours
    struct Entry {
        chunk_key key{};
        Chunk* chunk = nullptr;
        bool known = false;
    };
    u64 revision = 0;
    bool started = false;
    std::array<Entry, SIZE> entries{};
};

thread_local Chunk_Answer_Cache chunk_answers;

std::size_t chunk_answer_slot(chunk_key key) {
    const u64 mixed = (static_cast<u64>(key.x) * 0x9E3779B97F4A7C15ull) ^ (static_cast<u64>(key.y) * 0xC2B2AE3D27D4EB4Full);
    return static_cast<std::size_t>(mixed >> 54);  // the top ten bits: 1024 entries
}

}  // namespace

Chunk* get_chunk(chunk_key key) {
    Chunk_Answer_Cache& cache = chunk_answers;
    const u64 revision = chunk_storage_revision();
    if (!cache.started || cache.revision != revision) {
        for (Chunk_Answer_Cache::Entry& entry : cache.entries) entry.known = false;
        cache.revision = revision;
        cache.started = true;
    }
    Chunk_Answer_Cache::Entry& entry = cache.entries[chunk_answer_slot(key)];
    if (entry.known && entry.key == key) return entry.chunk;
    Chunk* chunk = find_chunk_in_table(key);
    entry = {key, chunk, true};
    return chunk;
}

Chunk* get_chunk(world_tile tile) { return get_chunk(world_tile_to_chunk_key(tile)); }

Chunk* get_chunk(world_pos pos) { return get_chunk(world_to_tile(pos)); }

ChunkGroup* get_chunk_group(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    return chunk ? chunk->group : nullptr;
}

ChunkGroup* get_chunk_group(world_pos pos) { return get_chunk_group(world_to_tile(pos)); }

ChunkGroup* find_active_chunk_group(chunk_group_id id) {
    for (ChunkGroup* group : world_tilemap.active_groups)
        if (group->id == id) return group;
    return nullptr;
}

TILE_TYPE get_chunk_tile(const Chunk* chunk, vec2l local) {
    const s64 index = local_tile_index(local);
    if (index < 0 || index >= CHUNK_TILE_COUNT) fatal_assertion("tile index % outside the chunk", index);
    return chunk->tiles[static_cast<std::size_t>(index)];
}

TILE_TYPE get_tile(world_tile tile) {
    const chunk_key key = world_tile_to_chunk_key(tile);
    Chunk* chunk = get_chunk(key);
    if (!chunk) {
        log(LOG_ERROR, LOG_TOPIC_CONTENT, "get_tile: chunk % missing for tile %", key, tile);
        return TILE_TYPE::NONE;
    }
    return get_chunk_tile(chunk, world_tile_to_chunk_tile(tile).local);
}

bool is_grass_tile(TILE_TYPE tile) { return tile == TILE_TYPE::GRASS; }

bool is_chunk_generating(const Chunk* chunk) {
    if (!chunk) return false;
    switch (chunk->generation_state) {
        case ChunkGenerationState::GENERATING_TILES:
        case ChunkGenerationState::TILES_READY:
        case ChunkGenerationState::FINALIZING: return true;
        case ChunkGenerationState::EMPTY:
        case ChunkGenerationState::READY: break;
    }
    return false;
}

bool is_chunk_ready(const Chunk* chunk) { return chunk && chunk->generation_state == ChunkGenerationState::READY; }

bool is_entity_in_chunk(const Entity* entity, chunk_key key) {
    Chunk* own = get_chunk(world_to_tile(entity->p));
    return own && own == get_chunk(key);
}

bool is_traversable(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    if (!is_chunk_ready(chunk)) return false;
    return is_traversable(chunk, world_tile_to_chunk_tile(tile).local);
}

bool is_traversable(world_tile tile, Traversable_Hint* hint) {
    // Read before the tile: a change made meanwhile makes the next ask look again.
    const u64 at = walk_rule_revision() + 1;
    if (hint->at == at && hint->tile == tile) return true;
    if (!is_traversable(tile)) return false;
    *hint = {tile, at};
    return true;
}

bool is_traversable(const Chunk* chunk, vec2l local) {
    if (!is_chunk_ready(chunk)) return false;
    if (!is_grass_tile(get_chunk_tile(chunk, local))) return false;
    const block_id occupant = get_block_occupant_id(chunk, chunk_tile_to_world_tile(chunk->key, local));
    if (occupant == 0) return true;
    // Only a wheat field can be walked over, whatever its state. Block ids are unique in the world, so
    // looking in the wheat array alone gives the answer of a search over every kind; the marker is never
    // a stored id.
    return find_in_storage_by_id<Wheat>(&chunk->blocks, occupant) != nullptr;
}

void register_entity_in_group(entity_id id, ChunkGroup* group) {
    if (group) world_tilemap.entity_group_index[id] = group->id;
}

bool find_entity_chunk_group_id(entity_id id, chunk_group_id* out) {
    auto found = world_tilemap.entity_group_index.find(id);
    if (found == world_tilemap.entity_group_index.end()) return false;
    *out = found->second;
    return true;
}

bool find_block_chunk_key(block_id id, chunk_key* out) {
    auto found = world_tilemap.block_chunk_index.find(id);
    if (found == world_tilemap.block_chunk_index.end()) return false;
    *out = found->second;
    return true;
}

void register_block_chunk(block_id id, chunk_key key) {
    if (id != 0) world_tilemap.block_chunk_index[id] = key;
}

void unregister_block_chunk(block_id id) { world_tilemap.block_chunk_index.erase(id); }

void register_block_in_chunk(block_id id, chunk_key key) {
    if (id == 0) return;
    if (Chunk* chunk = get_chunk(key)) {
        if (Block* block = block_storage_find(&chunk->blocks, id)) {
            const block_id cell = get_block_occupant_id(chunk, block->pos);
            bool agreed = false;
            if (cell == BLOCK_OCCUPANT_RESERVED) {
                agreed = replace_block_tile_reservation(chunk, block->pos, 0, id);
            } else if (cell == 0) {
                agreed = reserve_block_tile(chunk, block->pos, id);
            } else {
                agreed = cell == id;
            }
            if (!agreed)
                fatal_assertion("block occupancy disagrees while registering id=% pos=% chunk=%", id, block->pos, key);
        }
    }
    world_tilemap.block_chunk_index[id] = key;
}

void register_block_in_chunk(block_id id, Chunk* chunk) {
    if (chunk) register_block_in_chunk(id, chunk->key);
}

void remember_block_id(block_id id) { world_block_id_counter()->raise_past(id); }

void remember_entity_id(entity_id id) { world_entity_id_counter()->raise_past(id); }

void reset_tilemap_chunk_storage() {
    if (auto hook = chunk_lifecycle_hooks().reset_chunk_storage_for_target) hook();
    for_each_loaded_chunk([](Chunk& chunk) { deinit_chunk_contents(&chunk); });
    bucket_array_reset(&world_tilemap.chunk_storage);
    world_tilemap.chunk_table.clear();
    advance_chunk_store_resets();
}
