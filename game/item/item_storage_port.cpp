/*
 * Answers the item code's storage questions from the live world: a pool id leads to the pool
 * inside an active chunk group, a holder leads to its slot storage, and a holder with a tile leads
 * to the id of the pool its stacks lie in. The pool, ground index and stockpile index lookups
 * check the caller's hold before they touch the group, because the pointer they return aims into
 * the group itself. Locator calls go to one table shared by the groups, and amounts are summed
 * over the active groups under a single hold. A missing group or holder comes back as null or
 * false, so callers test each result.
 */
#include "game/item/item_storage_port.h"

#include "game/object/records/workshop.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/exchange.h"
#include "game/object/entity_storage.h"
#include "game/item/item_store.h"
#include "game/item/item_transfer.h"
#include "game/chunk/block_lookups.h"
#include "game/item/item_holders.h"

// The hold is demanded before the group is looked up, so the caller needs it even when the id
// turns out to name no active group and the answer is null.
ItemPool* get_item_pool_for_target(chunk_group_id pool_id) {
    require_item_pool_hold(pool_id, "item pool lookup");
    ChunkGroup* group = find_active_chunk_group(pool_id);
    return group ? &group->item_pool : nullptr;
}

namespace {

s64 item_amount_over_active_pools(player_id owner, bool filter_owner, const TypeInfo* item_type, u32 mask,
                                  s32 reservation_filter) {
    // The hold spans the whole loop. With a lock per group instead, a stack migrating between two
    // pools during the sum could be counted twice or missed.
    Item_Pools_Hold hold(EVERY_ITEM_POOL);
    s64 amount = 0;
    for (ChunkGroup* group : world_tilemap.active_groups)
        amount += item_amount_in_pool(&group->item_pool, owner, filter_owner, item_type, mask, reservation_filter);
    return amount;
}

}  // namespace

ItemSlotStorage* resolve_item_slot_storage_for_target(ItemOwner owner) {
    // A holder's slots follow the lock of the pool its stacks lie in; a stockpile's grid slots follow the
    // locks of their stacks' pools, checked where a stack is reached through them.
    if (owner.kind != OWNER_KIND::STOCKPILE && on_group_thread()) {
        // The empty tile is harmless here: only the stockpile case of the pool lookup reads the
        // tile, and stockpiles are excluded by the condition above.
        chunk_group_id pool_id = 0;
        if (item_pool_id_for_owner_for_target(owner, {}, &pool_id))
            require_item_pool_hold(pool_id, "item slot storage lookup");
    }
    switch (owner.kind) {
        case OWNER_KIND::CHUNK_GROUP: {
            ChunkGroup* group = find_active_chunk_group(owner.key);
            return group ? &group->world_item_slots : nullptr;
        }
        case OWNER_KIND::ENTITY: {
            // The creature as the entity lookups find it (by its group's storage), without their floor.
            chunk_group_id group_id = 0;
            if (!find_entity_chunk_group_id(owner.key, &group_id)) return nullptr;
            ChunkGroup* group = find_active_chunk_group(group_id);
            Entity* entity = group ? entity_storage_find(&group->entities, owner.key) : nullptr;
            return entity ? &entity->item_slots : nullptr;
        }
        case OWNER_KIND::WORKSHOP: {
            Workshop* workshop = get_kind_globally_raw<Workshop>(owner.key);
            return workshop ? &workshop->item_slots : nullptr;
        }
        case OWNER_KIND::EXCHANGE: {
            Exchange* exchange = get_kind_globally_raw<Exchange>(owner.key);
            return exchange ? &exchange->item_slots : nullptr;
        }
        case OWNER_KIND::STOCKPILE: return stockpile_holder_slots(owner.key);
        case OWNER_KIND::NONE: break;
    }
    return nullptr;
}

GroundStackIndex* ground_stack_index_for_target(ItemOwner owner) {
    // Null tells the store that this holder's stacks have no ground index.
    if (owner.kind != OWNER_KIND::CHUNK_GROUP) return nullptr;
    require_item_pool_hold(owner.key, "ground stack index lookup");
    ChunkGroup* group = find_active_chunk_group(owner.key);
    return group ? &group->ground_stacks : nullptr;
}

GroundStackIndex* stockpile_stack_index_for_target(chunk_group_id pool_id) {
    require_item_pool_hold(pool_id, "stockpile stack index lookup");
    ChunkGroup* group = find_active_chunk_group(pool_id);
    return group ? &group->stockpile_stacks : nullptr;
}

GroundStackIndex* custody_stack_index_for_target(ItemOwner owner, player_id player) {
    if (owner.kind != OWNER_KIND::EXCHANGE || player == 0) return nullptr;
    Exchange* exchange = get_kind_globally_raw<Exchange>(owner.key);
    return exchange ? &exchange->custody_stacks[player] : nullptr;
}

// The locator table is shared by every group, so each access takes the lock of its stripe; it comes after the
// pool locks and nothing is taken under it.
bool get_item_locator_for_target(item_id id, ItemLocator* out) {
    return item_locator_table_get(&world_tilemap.item_locators, id, out);
}

void set_item_locator_for_target(item_id id, ItemLocator locator) {
    item_locator_table_set(&world_tilemap.item_locators, id, locator);
}

void remove_item_locator_for_target(item_id id) { item_locator_table_remove(&world_tilemap.item_locators, id); }

// A ground owner's key is handed back as it is, without asking whether that group is active. A
// stockpile's pool depends on the tile, so two stacks of one stockpile can lie in different pools
// when its tiles belong to different groups.
bool item_pool_id_for_owner_for_target(ItemOwner owner, world_tile tile, chunk_group_id* out) {
    switch (owner.kind) {
        case OWNER_KIND::CHUNK_GROUP: *out = owner.key; return true;
        case OWNER_KIND::ENTITY: return find_entity_chunk_group_id(owner.key, out);
        case OWNER_KIND::WORKSHOP:
        case OWNER_KIND::EXCHANGE: {
            chunk_key key;
            // Blocks lead to their pool through their chunk, so the answer is worked out afresh on
            // each call and follows the chunk if its group changes. A chunk without a group has no
            // pool, and the lookup fails.
            if (!find_block_chunk_key(owner.key, &key)) return false;
            Chunk* chunk = get_chunk(key);
            if (!chunk || !chunk->group) return false;
            *out = chunk->group->id;
            return true;
        }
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

s64 item_amount_for_target(player_id owner, const TypeInfo* item_type, u32 owner_kind_mask, s32 reservation_filter) {
    return item_amount_over_active_pools(owner, true, item_type, owner_kind_mask, reservation_filter);
}

s64 item_amount_all_owners_for_target(const TypeInfo* item_type, u32 owner_kind_mask, s32 reservation_filter) {
    // The owner 0 passed here is not compared with anything, because the filter flag is false.
    return item_amount_over_active_pools(0, false, item_type, owner_kind_mask, reservation_filter);
}

bool transfer_item_between_owners_for_target(item_id id, ItemOwner target_owner, std::optional<world_tile> target_tile) {
    return transfer_item_between_owners_transactional(id, target_owner, target_tile, publish_committed_item_move);
}
