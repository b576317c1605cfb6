/*
 * Builds one replication message per creature or item stack and picks its audience from where the
 * object is at the time of the call. Item UPSERTs and UPDATEs share one path that needs the
 * stack's slot, while a DESTROY looks up tile and owner itself and writes only what identifies the
 * object. A creature named by id is reached through its chunk group, which must be active.
 */
#include "targets/server/adapters/replication/entity_replication.h"

#include "definitions/logger.h"
#include "game/chunk/tilemap.h"
#include "game/item/item_store.h"

namespace {

enum class Item_Message { UPSERT, UPDATE };

// The stack's UPSERT or UPDATE to a peer or to its audience; false, after the warning, when there is no
// stack or no live slot holds it.
bool send_item_message(Item_Message kind, const ItemStack* stack, ENetPeer* peer) {
    const char* verb = kind == Item_Message::UPSERT ? "init" : "update";
    if (!stack) {
        log(LOG_WARNING, LOG_TOPIC_ITEMS, "item.replication % failed: null stack", verb);
        return false;
    }
    // The slot serves twice: it is part of the message, and its tile picks the chunk when the
    // stack is not carried.
    const ItemSlot* held = get_item_slot(stack->id);
    if (!held) {
        log(LOG_WARNING, LOG_TOPIC_ITEMS, "item.replication % failed: missing slot stack=% type=%", verb, stack->id,
            type_display_name(stack->item_type));
        return false;
    }
    // The slot lives in a slot storage that later lookups may not move, but nothing here is kept past them.
    const ItemSlot slot = *held;
    Packet packet;
    packet_begin_replication(packet, kind == Item_Message::UPSERT ? REPLICATION_TYPE::UPSERT : REPLICATION_TYPE::UPDATE,
                             OBJECT_TYPE::ITEM);
    packet_write(packet, *stack);
    packet_write(packet, slot);
    if (peer) {
        server_send_packet(peer, &packet, 0);
        return true;
    }
    ItemOwner owner;
    // A failed owner lookup counts as not carried, so the stack goes to its slot chunk's
    // subscribers.
    if (get_item_owner(stack->id, &owner) && owner.kind == OWNER_KIND::ENTITY) {
        packet_broadcast(&packet);
    } else {
        packet_send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(slot.pos));
    }
    return true;
}

}  // namespace

// Goes from id to group id to active group to that group's storage, and a failed step gives false.
// Past that the answer is the send's own, so false can also mean that nobody took the message.
bool send_replication_init_entity_by_id(entity_id id, ENetPeer* peer) {
    if (id == 0) return false;
    chunk_group_id group_id = 0;
    if (!find_entity_chunk_group_id(id, &group_id)) return false;
    const ChunkGroup* group = find_active_chunk_group(group_id);
    if (!group) return false;
    return visit_first_live_entity(&group->entities, id,
                                   [peer](const auto& creature) { return send_replication_init_entity(creature, peer); });
}

void send_replication_destroy_entity(const Entity* entity) {
    if (!entity) return;
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ENTITY);
    packet_write(packet, entity_type_code(entity->entity_type));
    packet_write(packet, entity->id);
    packet_send_to_chunk_subscribers(&packet, world_to_chunk(entity->p));
}

bool send_replication_init_item(const ItemStack* stack, ENetPeer* peer) {
    return send_item_message(Item_Message::UPSERT, stack, peer);
}

// Id 0 and an unknown id end here quietly, without the warning that send_item_message logs for a
// null stack.
bool send_replication_init_item_by_id(item_id id) {
    if (id == 0) return false;
    const ItemStack* stack = get_item(id);
    if (!stack) return false;
    return send_replication_init_item(stack, nullptr);
}

void send_replication_update_item(const ItemStack* stack) { send_item_message(Item_Message::UPDATE, stack, nullptr); }

void send_replication_destroy_item(const ItemStack* stack) {
    if (!stack) return;
    world_tile tile;
    bool has_tile = get_item_pos_raw(stack->id, &tile);
    ItemOwner owner;
    bool carried = get_item_owner(stack->id, &owner) && owner.kind == OWNER_KIND::ENTITY;
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM);
    packet_write(packet, stack->id);
    // The tile is read only behind has_tile, as it has no value of its own before the lookup;
    // without one no chunk can be named.
    if (!carried && has_tile) {
        packet_send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(tile));
    } else {
        packet_broadcast(&packet);
    }
}
