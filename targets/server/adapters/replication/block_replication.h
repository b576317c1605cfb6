#pragma once

// The block messages of replication: UPSERT, UPDATE and DESTROY of one block, sent to the subscribers of
// the block's chunk, and the lookups by id through which the publish stage and the pending destroys reach
// them. A message is the head REPLICATION, the replication type and OBJECT_TYPE BLOCK, then the block's
// kind code and its record as the wire rule writes it. Main thread only, while the groups wait.

#include "definitions/logger.h"
#include "engine/wire/replication_head.h"
#include "engine/wire/wire_rule.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"
#include "game/object/kind_codes.h"
#include "targets/server/adapters/replication/packet_senders.h"

// The message of one block: the head, the kind code, the record.
template <Block_Kind Kind>
Packet build_block_message(REPLICATION_TYPE replication, const Kind& block) {
    Packet packet;
    packet_begin_replication(packet, replication, OBJECT_TYPE::BLOCK);
    packet_write(packet, block_type_code(type_of<Kind>()));
    packet_write(packet, block);
    return packet;
}

// Logs when the block stands on water or in a chunk that is not loaded, and sends anyway; always true.
template <Block_Kind Kind>
bool send_replication_init_block(const Kind& block) {
    const Block& base = family_base<Block>(block);
    Packet packet = build_block_message(REPLICATION_TYPE::UPSERT, block);
    TILE_TYPE tile = get_tile(base.pos);
    if (tile == TILE_TYPE::NONE) {
        log(LOG_ERROR, LOG_TOPIC_NETWORK, "send_replication_init_block: missing chunk for block id=% type=% pos=%", base.id,
            type_of<Kind>()->name, base.pos);
    } else if (tile == TILE_TYPE::WATER) {
        log(LOG_ERROR, LOG_TOPIC_NETWORK, "Sending a block on a water tile.");
    }
    packet_send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(base.pos));
    return true;
}

template <Block_Kind Kind>
void send_replication_update_block(const Kind& block) {
    Packet packet = build_block_message(REPLICATION_TYPE::UPDATE, block);
    packet_send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(family_base<Block>(block).pos));
}

// The whole record goes with the destroy, so a client can remove the block by id or by tile. Always true.
template <Block_Kind Kind>
bool send_replication_destroy_block(const Kind& block) {
    Packet packet = build_block_message(REPLICATION_TYPE::DESTROY, block);
    packet_send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(family_base<Block>(block).pos));
    return true;
}

// The UPSERT of the live block with that id; false, with nothing sent or logged, when the id is 0, not
// indexed, its chunk is not loaded or the block there is destroyed.
bool send_replication_init_block_by_id(block_id id);
// The UPDATE of the live block with that id; false as above otherwise.
bool send_replication_update_block_by_id(block_id id);
// The DESTROY of the block with that id, destroyed or not; false as above otherwise.
bool send_replication_destroy_block_by_id(block_id id);
