#include "game/chunk/tilemap.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"

Tilemap world_tilemap;

namespace {

s64 chunk_count(const ChunkGroup* group) { return static_cast<s64>(group->chunks.size()); }

// Among the loaded neighbours at (x, y+1), (x, y-1), (x+1, y), (x-1, y) whose group has room, the one whose
// group holds the most chunks; a later neighbour displaces an earlier choice only with strictly more.
ChunkGroup* pick_group_for_chunk(chunk_key key) {
    const chunk_key neighbours[] = {
        {key.x, key.y + 1}, {key.x, key.y - 1}, {key.x + 1, key.y}, {key.x - 1, key.y}};
    ChunkGroup* best = nullptr;
    for (chunk_key neighbour_key : neighbours) {
        Chunk* neighbour = get_chunk(neighbour_key);
        if (!neighbour || !neighbour->group) continue;
        if (chunk_count(neighbour->group) >= CHUNK_GROUP_CHUNK_LIMIT) continue;
        if (!best || chunk_count(neighbour->group) > chunk_count(best)) best = neighbour->group;
    }
    return best;
}

// The earlier activated group wins on equal counts.
ChunkGroup* smallest_active_chunk_group() {
    ChunkGroup* smallest = nullptr;
    for (ChunkGroup* group : world_tilemap.active_groups)
        if (!smallest || chunk_count(group) < chunk_count(smallest)) smallest = group;
    return smallest;
}

}  // namespace

void init_tilemap(Tilemap* tilemap) {
    for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) tilemap->chunk_groups[i].id = static_cast<chunk_group_id>(i + 1);
}

Chunk* init_chunk(chunk_key key) {
    if (Chunk* loaded = get_chunk(key)) return loaded;
    if (static_cast<s64>(world_tilemap.chunk_table.size()) >= TILEMAP_CHUNK_LIMIT) return nullptr;
    Chunk* chunk = world_tilemap.chunk_storage.emplace_back(std::make_unique<Chunk>()).get();
    chunk->key = key;
    world_tilemap.chunk_table.emplace(key, chunk);
    return chunk;
}

Chunk* get_chunk(chunk_key key) {
    auto found = world_tilemap.chunk_table.find(key);
    return found == world_tilemap.chunk_table.end() ? nullptr : found->second;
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

ChunkGroup* activate_new_group() {
    for (ChunkGroup& group : world_tilemap.chunk_groups) {
        if (group.active) continue;
        group.active = true;
        reset_committed_change_journal(&group.committed_changes);
        group.chunks.clear();
        world_tilemap.active_groups.push_back(&group);
        return &group;
    }
    return nullptr;
}

void add_chunk_to_a_group_or_make_a_new_one(Chunk* chunk) {
    ChunkGroup* group = pick_group_for_chunk(chunk->key);
    if (!group) group = activate_new_group();
    if (!group) group = smallest_active_chunk_group();
    if (!group) fatal_assertion("no chunk group available for chunk %", chunk->key);
    group->chunks.push_back(chunk->key);
    chunk->group = group;
    chunk->chunk_group = group->id;
}

void reset_tilemap_chunk_storage() {
    // Every chunk goes, so every block registered in one goes from the index with it.
    world_tilemap.block_chunk_index.clear();
    world_tilemap.chunk_table.clear();
    world_tilemap.chunk_storage.clear();
}

void reset_tilemap_chunk_group_storage() {
    for (ChunkGroup& group : world_tilemap.chunk_groups) {
        for (const ItemStack& stack : group.item_pool.stacks)
            if (stack.id != 0) world_tilemap.item_locator_index.erase(stack.id);
        std::vector<ItemStack>().swap(group.item_pool.stacks);
        std::vector<ItemPlacement>().swap(group.item_pool.placements);
        std::vector<ItemSlot>().swap(group.world_item_slots.slots);
        reset_committed_change_journal(&group.committed_changes);
        reset_entity_storage(&group.entities);
        std::vector<chunk_key>().swap(group.chunks);
        group.active = false;
    }
    std::vector<ChunkGroup*>().swap(world_tilemap.active_groups);
    world_tilemap.entity_group_index.clear();
    world_tilemap.item_locator_index.clear();
}
