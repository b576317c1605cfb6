#include "game/item/item_transfer.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/chunk/chunk_group_walk.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/stack_index/ground_stack_index.h"
#include "game/item/item_hold.h"
#include "game/item/item_holders.h"
#include "game/item/item_move.h"
#include "game/item/item_store.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/chunk/committed_change_recorders.h"

#include <limits>

namespace {

// A stockpile that a transfer will republish: it and the group of its start tile must be there.
bool stockpile_publishable(ItemOwner owner) {
    return owner.kind != OWNER_KIND::STOCKPILE || stockpile_holder_publishable(owner.key);
}

}  // namespace

bool publish_committed_item_move(ItemStack* stack) {
    return record_item_committed_change(stack, CommittedWorldOperation::MOVE);
}

bool publish_transferred_stockpile(ItemOwner owner) {
    if (owner.kind != OWNER_KIND::STOCKPILE) return true;
    World_Shared_Hold hold;
    return publish_stockpile_holder(owner.key);
}

bool transfer_item_between_owners_transactional(item_id id, ItemOwner target_owner,
                                                std::optional<world_tile> target_tile, Item_Move_Publisher publisher) {
    if (!publisher) return false;
    Item_Hold hold({id}, target_pool_bit(target_owner, target_tile), target_owner.kind == OWNER_KIND::STOCKPILE);
    ItemOwnerTransferSnapshot snapshot;
    if (!capture_item_owner_transfer(id, target_owner, target_tile, &snapshot)) return false;
    const ItemOwner source_owner = snapshot.source_slot.owner;
    if (!stockpile_publishable(source_owner) || !stockpile_publishable(target_owner)) return false;
    if (!move_item_between_owners(id, target_owner, target_tile)) return false;

    ItemStack* stack = get_item_raw(id);
    if (!stack) {
        if (!restore_item_owner_transfer(id, snapshot)) fatal_assertion("item transfer rollback lost stack=%", id);
        return false;
    }
    bump_item_stack_revision(stack);
    if (!publisher(stack)) {
        if (!restore_item_owner_transfer(id, snapshot))
            fatal_assertion("item transfer publication rollback failed stack=%", id);
        return false;
    }
    if (source_owner.kind == OWNER_KIND::STOCKPILE && !publish_transferred_stockpile(source_owner))
        fatal_assertion("source stockpile transfer publication failed stockpile=% stack=%", source_owner.key, id);
    if (target_owner.kind == OWNER_KIND::STOCKPILE && !same_item_owner(source_owner, target_owner) &&
        !publish_transferred_stockpile(target_owner))
        fatal_assertion("target stockpile transfer publication failed stockpile=% stack=%", target_owner.key, id);
    return true;
}

bool transfer_item_between_owners(item_id id, ItemOwner target_owner, std::optional<world_tile> target_tile) {
    return transfer_item_between_owners_for_target(id, target_owner, target_tile);
}

namespace {

Ground_Walk_Marks ground_walk_marks(const ChunkGroup* group) {
    return {true, group->world_item_slots.changes, chunk_storage_revision(), chunk_group_assignment_count()};
}

}  // namespace

void migrate_items_out(ChunkGroup* group) {
    if (!group) return;
    // A stack leaves for the group of its tile's chunk, and that answer, like the box the walk fits, changes
    // only when a stack comes to this ground, leaves it or moves on it, or a chunk record is made, taken out
    // or given to a group. While none of that happened since the last walk, this one would move nothing and
    // fit the same box: a walk over every ground stack of every group each frame was a twentieth of a
    // working world's main thread.
    if (group->ground_walk == ground_walk_marks(group)) return;
    World_Shared_Hold hold;
    std::vector<ItemSlot>& slots = group->world_item_slots.slots;
    // The walk meets every stack that stays, so it fits the ground's extent to them: the extent only
    // widens while the groups step, and a nearest-stack search passes over more grounds the tighter it is.
    Tile_Box extent;
    Chunk_Group_Walk& groups = chunk_group_walk_on_this_thread();
    // Stacks lie mostly a few to a chunk, next to each other in the slots: the chunk's group, a read of its
    // record, is asked again only when the chunk changes.
    chunk_key last_key{std::numeric_limits<s64>::min(), std::numeric_limits<s64>::min()};
    ChunkGroup* last_group = nullptr;
    std::size_t index = 0;
    while (index < slots.size()) {
        const ItemSlot slot = slots[index];
        if (const chunk_key key = world_tile_to_chunk_key(slot.pos); key != last_key) {
            last_key = key;
            last_group = groups.at(slot.pos);
        }
        ChunkGroup* tile_group = last_group;
        // A handed-over slot leaves the storage and another takes its place, so the index stays.
        if (tile_group && tile_group != group &&
            transfer_item_between_owners(slot.stack_id, make_chunk_group_item_owner(tile_group->id), slot.pos))
            continue;
        if (slot.stack_id != 0) extent = tile_box_cover(extent, slot.pos);
        index += 1;
    }
    ground_stack_index_set_extent(&group->ground_stacks, extent);
    group->ground_walk = ground_walk_marks(group);
}

bool drop_entity_item_to_world(item_id id, world_tile fallback_tile) {
    // The ground it goes to is known only once the carrier is found: a first look names its pool, and the
    // hold of the stack and that pool then decides.
    chunk_group_id ground_id = 0;
    {
        Item_Hold look({id});
        ItemOwner owner;
        if (!get_item_owner(id, &owner) || owner.kind != OWNER_KIND::ENTITY) return false;
        const ChunkGroup* group = get_chunk_group(carrier_tile_or(owner.key, fallback_tile));
        if (!group) return false;
        ground_id = group->id;
    }
    Item_Hold hold({id}, item_pool_bit(ground_id));
    ItemOwner owner;
    if (!get_item_owner(id, &owner) || owner.kind != OWNER_KIND::ENTITY) return false;
    const world_tile tile = carrier_tile_or(owner.key, fallback_tile);
    ChunkGroup* group = get_chunk_group(tile);
    ItemStack* stack = get_item(id);
    if (!group || !stack) return false;
    const bool was_reserved = item_state_has(stack->state, ITEM_STATE::RESERVED);
    item_state_clear(&stack->state, ITEM_STATE::RESERVED);
    if (transfer_item_between_owners(id, make_chunk_group_item_owner(group->id), tile)) return true;
    // Every caller is letting the stack go, so the release stands although the stack stays with its carrier;
    // it is published on its own, as a reservation is.
    if (was_reserved) {
        ItemStack* kept = get_item_raw(id);
        bump_item_stack_revision(kept);
        if (!record_item_committed_change(kept, CommittedWorldOperation::UPDATE))
            fatal_assertion("% publication failed stack=%", "item release", id);
    }
    return false;
}
