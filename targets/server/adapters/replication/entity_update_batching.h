#pragma once

// Creature updates of one publish, gathered per subscriber: every subscriber that must hear about at least
// one creature gets UPDATE ENTITY messages of many entity entries each, at most 1200 bytes a packet (the
// three head bytes included), a new packet begun when the next entry does not fit. An entry alone larger
// than a packet's room travels alone, with a warning. The batches and counters live for one publish: the
// publish makes an empty `Entity_Update_Publish`, hands every changed creature to `queue_entity_update` and
// ends with `finish_entity_update_publish`. Main thread only, while the chunk groups wait.

#include "game/object/entity_storage.h"
#include "targets/server/adapters/replication/entity_replication.h"

#include <enet/enet.h>

#include <vector>

inline constexpr s64 ENTITY_UPDATE_PACKET_LIMIT = 1200;

struct EntityUpdateBatch {
    ::player_id player_id = 0;
    ENetPeer* peer = nullptr;  // the player's session peer when the batch was made
    Packet packet;             // the head UPDATE, ENTITY, then `record_count` entries
    s64 record_count = 0;
    entity_id last_entity_id = 0;  // the creature appended last; a flush keeps it
};

// The counters of one publish, in the order the statistics line prints them.
struct EntityReplicationStats {
    s64 entities = 0;          // creatures appended to at least one batch
    s64 records = 0;           // appends over all batches
    s64 packets = 0;           // batch packets flushed
    s64 bytes = 0;             // their bytes
    s64 max_packet_bytes = 0;  // the largest of them
    s64 fanout = 0;            // as `records`
    s64 size_flushes = 0;      // flushes forced by an entry that did not fit
    s64 oversized = 0;         // entries that alone took a packet past the limit
};

// One batch per player at most, in order of creation.
struct Entity_Update_Publish {
    std::vector<EntityUpdateBatch> batches;
    EntityReplicationStats stats;
};

// The player's batch, or a new one when the player exists, is logged in and has a session peer; else null
// and no batch is made. The pointer is good until the next batch is made.
EntityUpdateBatch* find_entity_update_batch(std::vector<EntityUpdateBatch>& batches, player_id id);

// Appends the entry's bytes unless the packet already holds an entry and would pass the limit with it.
bool try_append_entity_update_record(Packet& packet, s64& record_count, const Packet& entry);

// Sends the batch's packet to its peer when it holds an entry, counts it, and begins the next packet with
// the head alone. Nothing for null or an empty batch. Refusals by ENet are not noticed.
void flush_entity_update_batch(EntityUpdateBatch* batch, EntityReplicationStats& stats);

// Hands one serialised entry to the batch of every logged-in subscriber of the chunk, in subscription order.
void queue_entity_update_entry(Entity_Update_Publish& publish, const Packet& entry, chunk_key chunk, entity_id id,
                               const TypeInfo* kind);

// The creature's entry is written once and copied into every subscriber's batch of the chunk it stands in
// now.
template <Entity_Kind Kind>
void queue_entity_update(Entity_Update_Publish& publish, const Kind& creature) {
    Packet entry;
    write_entity_entry(entry, creature);
    const Entity& entity = family_base<Entity>(creature);
    queue_entity_update_entry(publish, entry, world_to_chunk(entity.p), entity.id, type_of<Kind>());
}

// The end of a publish: every batch flushed in list order, the statistics line (verbose, topic Perf) when
// anything was appended, and the batches freed.
void finish_entity_update_publish(Entity_Update_Publish& publish);
