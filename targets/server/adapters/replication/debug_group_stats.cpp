/*
 * Builds one packet with the number of active chunk groups and, for each, its id and its counts of
 * chunks, entities and item stacks, then broadcasts it.
 */
#include "targets/server/adapters/replication/debug_group_stats.h"

#include "engine/wire/packet_type.h"
#include "engine/wire/wire_rule.h"
#include "game/chunk/tilemap.h"
#include "targets/server/adapters/replication/packet_senders.h"

void send_debug_group_stats() {
    Packet packet;
    packet_write(packet, PACKET_TYPE::DEBUG_GROUP_STATS);
    // Written even when it is zero, so a message goes out with no group active.
    packet_write(packet, static_cast<s64>(world_tilemap.active_groups.size()));
    for (const ChunkGroup* group : world_tilemap.active_groups) {
        packet_write(packet, static_cast<u64>(group->id));
        packet_write(packet, static_cast<s64>(group->chunks.size()));
        packet_write(packet, static_cast<s64>(group->entities.count));
        packet_write(packet, static_cast<s64>(group->item_pool.stacks.size()));
    }
    packet_broadcast(&packet);
}
