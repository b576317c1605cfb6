#pragma once

// The creature and item-stack messages of replication. A creature's UPSERT and DESTROY go to the
// subscribers of the chunk it stands in (its UPDATEs travel in per-subscriber batches, see
// entity_update_batching.h); a stack's messages carry the stack with the slot that holds it, a carried
// stack going to every logged-in player and any other to the subscribers of its slot's chunk. Each sender
// builds one packet in the frame's temporary storage; a result says the message was built and handed to its
// audience, not that anyone received it. Main thread only, while the chunk groups wait.

#include "engine/wire/replication_head.h"
#include "engine/wire/wire_rule.h"
#include "game/chunk/chunk_geometry.h"
#include "game/object/records/item_stack.h"
#include "game/object/entity_storage.h"
#include "game/object/kind_codes.h"
#include "targets/server/adapters/replication/packet_senders.h"

#include <enet/enet.h>

// One entity entry: the creature's ENTITY_TYPE code, then its record as the wire rule writes it. The UPSERT
// and the update batches share it.
template <Entity_Kind Kind>
void write_entity_entry(Packet& packet, const Kind& creature) {
    packet_write(packet, entity_type_code(type_of<Kind>()));
    packet_write(packet, creature);
}

// Hands the creature to `visit` as its own kind and gives what `visit` answers; false for a creature of no
// creature kind.
template <class Visit>
bool visit_entity_as_kind(const Entity& entity, Visit&& visit) {
    bool answer = false;
    for_each_type_until(Entity_Kinds{}, [&]<class Kind>() {
        if (entity.entity_type != type_of<Kind>()) return false;
        static_assert(begins_with_family_base<Kind, Entity>(), "a creature kind must begin with its Entity");
        answer = visit(*reinterpret_cast<const Kind*>(&entity));
        return true;
    });
    return answer;
}

// Hands the first live creature with the id in the storage, kinds in code order, to `visit` as its own kind
// and gives what `visit` answers; false when no live creature has the id. The storage's index names the
// first creature with the id; only when that one is destroyed and another shares its id is a walk needed.
template <class Visit>
bool visit_first_live_entity(const EntityStorage* storage, entity_id id, Visit&& visit) {
    auto indexed = storage->by_id.find(id);
    if (indexed == storage->by_id.end()) return false;
    const Entity* first = indexed->second.first;
    if (first && !entity_is_destroyed(*first)) return visit_entity_as_kind(*first, visit);
    if (indexed->second.count < 2) return false;
    bool answer = false;
    for_each_type_until(Entity_Kinds{}, [&]<class Kind>() {
        Bucket_Slot<Kind> slot = bucket_array_find(&kind_array<Kind>(storage), [&](const Kind& creature) {
            const Entity& entity = family_base<Entity>(creature);
            return entity.id == id && !entity_is_destroyed(entity);
        });
        if (!slot.record) return false;
        answer = visit(*slot.record);
        return true;
    });
    return answer;
}

// UPSERT ENTITY. With a peer: to that peer alone, and whether ENet took it. Without: to the subscribers of
// the chunk under the creature, and whether at least one of them took it.
template <Entity_Kind Kind>
bool send_replication_init_entity(const Kind& creature, ENetPeer* peer = nullptr) {
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY);
    write_entity_entry(packet, creature);
    if (peer) return server_send_packet(peer, &packet, 0);
    return packet_send_to_chunk_subscribers(&packet, world_to_chunk(family_base<Entity>(creature).p)) > 0;
}

// The UPSERT of the live creature with that id, kinds in code order; false, sending nothing, for id 0, an id
// whose group is unknown or inactive, or no live creature with it.
bool send_replication_init_entity_by_id(entity_id id, ENetPeer* peer = nullptr);

// DESTROY ENTITY (kind code and id) to the subscribers of the chunk the creature stands in; it is still
// stored, so its last position decides who hears of it. Nothing for null.
void send_replication_destroy_entity(const Entity* entity);

// UPSERT ITEM: the stack and the slot holding it. With a peer to that peer alone (carried or not, and its
// send's outcome is not looked at); else a carried stack to every logged-in player and any other to its
// slot chunk's subscribers. False, with a warning (topic Items) and nothing sent, for a null stack or one no
// live slot holds (a DESTROYED stack has none); true otherwise.
bool send_replication_init_item(const ItemStack* stack, ENetPeer* peer = nullptr);
// The UPSERT above, without a peer, of the live stack with that id; false for id 0 or no live stack.
bool send_replication_init_item_by_id(item_id id);
// UPDATE ITEM to the same audience as an UPSERT without a peer; the same warnings, with "update".
void send_replication_update_item(const ItemStack* stack);
// DESTROY ITEM (the id): a carried stack to everybody, one with a known tile to that chunk's subscribers,
// one with neither to everybody. Destroyed stacks' placements count. Nothing for null.
void send_replication_destroy_item(const ItemStack* stack);
