/*
 * Gathers creature UPDATE entries into one growing packet per subscriber, so an entry serialized
 * once is copied into the batch of each player it concerns. A batch is made on first need and sent
 * when the next entry would not fit; what remains goes out only when the publish is finished,
 * which must therefore follow the last queued entry.
 */
#include "targets/server/adapters/replication/entity_update_batching.h"

#include "definitions/logger.h"
#include "game/player/authoritative_players.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/runtime_state.h"

#include <algorithm>

namespace {

void begin_batch_packet(Packet& packet) {
    packet = Packet{};
    packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
}

}  // namespace

// Login and peer are checked only when a batch is made; one found is returned as it is. The
// pointer leads into the vector, so a later call that adds a batch can invalidate it.
EntityUpdateBatch* find_entity_update_batch(std::vector<EntityUpdateBatch>& batches, player_id id) {
    for (EntityUpdateBatch& batch : batches) {
        if (batch.player_id == id) return &batch;
    }
    const Player* player = get_player(id);
    ENetPeer* peer = server_player_session_peer(id);
    if (!player || !player->logged_in || !peer) return nullptr;
    EntityUpdateBatch& batch = batches.emplace_back();
    batch.player_id = id;
    batch.peer = peer;
    begin_batch_packet(batch.packet);
    return &batch;
}

// The first entry is taken whatever its size, so one over the limit can still be sent. Were the
// limit 1000, a packet of 900 bytes would take 100 more but refuse 101 and stay unchanged.
bool try_append_entity_update_record(Packet& packet, s64& record_count, const Packet& entry) {
    if (record_count > 0 && packet.count + entry.count > ENTITY_UPDATE_PACKET_LIMIT) return false;
    pw_bytes(packet, entry.data, entry.count);
    record_count += 1;
    return true;
}

void flush_entity_update_batch(EntityUpdateBatch* batch, EntityReplicationStats& stats) {
    if (!batch || batch->record_count == 0) return;
    server_send_packet(batch->peer, &batch->packet, 0);
    s64 bytes = batch->packet.count;
    stats.packets += 1;
    stats.bytes += bytes;
    stats.max_packet_bytes = std::max(stats.max_packet_bytes, bytes);
    // The sent packet's buffer is left to the frame's temporary storage.
    begin_batch_packet(batch->packet);
    // last_entity_id stays, so the repeat check also holds across a flush.
    batch->record_count = 0;
}

void queue_entity_update_entry(Entity_Update_Publish& publish, const Packet& entry, chunk_key chunk, entity_id id,
                               const TypeInfo* kind) {
    EntityReplicationStats& stats = publish.stats;
    s64 appends = 0;
    for (player_id subscriber : server_runtime_state.chunk_subscriptions.audience(chunk)) {
        EntityUpdateBatch* batch = find_entity_update_batch(publish.batches, subscriber);
        if (!batch) continue;
        // A creature is never appended twice in a row to one batch.
        if (batch->last_entity_id == id) continue;
        if (!try_append_entity_update_record(batch->packet, batch->record_count, entry)) {
            stats.size_flushes += 1;
            flush_entity_update_batch(batch, stats);
            // This append cannot be refused, since the flush set record_count to 0.
            try_append_entity_update_record(batch->packet, batch->record_count, entry);
        }
        // Only a lone entry can pass the limit, because a batch that already has records refuses
        // it.
        bool oversized = batch->packet.count > ENTITY_UPDATE_PACKET_LIMIT;
        if (oversized) {
            stats.oversized += 1;
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "entity.replication oversized record id=% type=% bytes=% target=%", id,
                type_display_name(kind), batch->packet.count, ENTITY_UPDATE_PACKET_LIMIT);
        }
        batch->last_entity_id = id;
        appends += 1;
        // An oversized entry travels alone in its own packet.
        if (oversized) flush_entity_update_batch(batch, stats);
    }
    if (appends == 0) return;
    // An entry appended to three batches adds 1 to entities and 3 each to records and fanout.
    stats.entities += 1;
    stats.records += appends;
    stats.fanout += appends;
}

void finish_entity_update_publish(Entity_Update_Publish& publish) {
    for (EntityUpdateBatch& batch : publish.batches) flush_entity_update_batch(&batch, publish.stats);
    const EntityReplicationStats& s = publish.stats;
    if (s.records > 0) {
        // Ten times a second while creatures move: a debug line.
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_PERF,
            "entity.replication batches entities=% records=% packets=% bytes=% max_packet_bytes=% fanout=% size_flushes=% oversized=%",
            s.entities, s.records, s.packets, s.bytes, s.max_packet_bytes, s.fanout, s.size_flushes, s.oversized);
    }
    // Swapping with an empty vector also releases the storage, which clear would keep.
    std::vector<EntityUpdateBatch>().swap(publish.batches);
}
