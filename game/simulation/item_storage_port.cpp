/*
 * Tells the item code where items are kept by looking the holder up in the live world on each
 * call. The owner's kind decides what its key means: a chunk group id, a creature id, or the id of
 * a workshop or exchange block. The locator functions are separate from this and share one map,
 * with one mutex held for each single operation.
 */
#include "game/simulation/item_storage_port.h"

#include "game/block/workshop.h"
#include "game/chunk/tilemap.h"
#include "game/economy/exchange.h"
#include "game/entity/entity_lookups.h"
#include "game/object/block_lookups.h"

#include <mutex>

ItemPool* get_item_pool_for_target(chunk_group_id pool_id) {
    ChunkGroup* group = find_active_chunk_group(pool_id);
    return group ? &group->item_pool : nullptr;
}

// The result points into the holder itself, so it is good only while that holder exists; look it
// up again rather than keep it.
ItemSlotStorage* resolve_item_slot_storage_for_target(ItemOwner owner) {
    switch (owner.kind) {
        case OWNER_KIND::CHUNK_GROUP: {
            ChunkGroup* group = find_active_chunk_group(owner.key);
            return group ? &group->world_item_slots : nullptr;
        }
        case OWNER_KIND::ENTITY: {
            Entity* entity = get_entity_raw(owner.key);
            return entity ? &entity->item_slots : nullptr;
        }
        case OWNER_KIND::WORKSHOP: {
            Workshop* workshop = get_workshop_globally_raw(owner.key);
            return workshop ? &workshop->item_slots : nullptr;
        }
        case OWNER_KIND::EXCHANGE: {
            Exchange* exchange = get_exchange_globally_raw(owner.key);
            return exchange ? &exchange->item_slots : nullptr;
        }
        case OWNER_KIND::STOCKPILE:
        case OWNER_KIND::NONE: break;
    }
    return nullptr;
}

// The locator is copied out under the lock, so the caller holds no reference into a map that
// another thread may change. On a miss `out` is left as it was.
bool get_item_locator_for_target(item_id id, ItemLocator* out) {
    std::lock_guard lock(world_tilemap.item_locator_mutex);
    auto found = world_tilemap.item_locator_index.find(id);
    if (found == world_tilemap.item_locator_index.end()) return false;
    *out = found->second;
    return true;
}

// Inserts a new entry or overwrites the one the id already has.
void set_item_locator_for_target(item_id id, ItemLocator locator) {
    std::lock_guard lock(world_tilemap.item_locator_mutex);
    world_tilemap.item_locator_index[id] = locator;
}

// Removing an id that has no entry does nothing.
void remove_item_locator_for_target(item_id id) {
    std::lock_guard lock(world_tilemap.item_locator_mutex);
    world_tilemap.item_locator_index.erase(id);
}

bool item_pool_id_for_owner_for_target(ItemOwner owner, world_tile tile, chunk_group_id* out) {
    switch (owner.kind) {
        // The key is passed on without checking that the group is active; get_item_pool_for_target
        // returns null for one that is not.
        case OWNER_KIND::CHUNK_GROUP: *out = owner.key; return true;
        case OWNER_KIND::ENTITY: return find_entity_chunk_group_id(owner.key, out);
        case OWNER_KIND::WORKSHOP:
        case OWNER_KIND::EXCHANGE: {
            chunk_key key;
            if (!find_block_chunk_key(owner.key, &key)) return false;
            Chunk* chunk = get_chunk(key);
            // A chunk that is absent or belongs to no group has no pool to name.
            if (!chunk || !chunk->group) return false;
            *out = chunk->group->id;
            return true;
        }
        // The one kind that goes by `tile`; the others find their group from the key.
        case OWNER_KIND::STOCKPILE: {
            ChunkGroup* group = get_chunk_group(tile);
            if (!group) return false;
            *out = group->id;
            return true;
        }
        case OWNER_KIND::NONE: break;
    }
    return false;
}
