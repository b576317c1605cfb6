#include "targets/server/adapters/replication/client_outbox.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/client_send_queue.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_write_journal.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace {

// A held packet always belongs to its peer's current connection: a change of connection drops the peer's
// held packets at once, so nothing needs to tell connections apart when the packets go.
struct Held_Packet {
    ENetPeer* peer = nullptr;
    ENetPacket* packet = nullptr;
    u64 frame = 0;
    u8 channel = 0;
};

// A frame whose packets wait: they go once every write up to `batch` is stored.
struct Closed_Frame {
    u64 frame = 0;
    s64 batch = 0;
    f64 closed_at = 0.0;
};

struct Outbox {
    // Held packets in sending order from `first_held`; the ones before it are gone. Emptied, the list keeps
    // its room, so a frame's sends allocate nothing once the outbox has seen a busy frame.
    std::vector<Held_Packet> held;
    std::size_t first_held = 0;
    std::deque<Closed_Frame> closed;
    u64 open_frame = 1;
    // Set by the last look at the pipeline: packets wait for their batch.
    bool holding = false;
    // Past the bound or while the connection is lost, packets go straight to ENet until every write up to
    // `passing_until` is stored.
    bool passing = false;
    s64 passing_until = 0;
};

Outbox outbox;

bool nothing_held() { return outbox.first_held == outbox.held.size(); }

void forget_handed_over() {
    if (!nothing_held()) return;
    outbox.held.clear();
    outbox.first_held = 0;
}

// The hold's own reference goes; ENet takes one of its own when it accepts the packet. A packet nobody
// holds any more is freed.
void let_go(ENetPacket* packet) {
    packet->referenceCount -= 1;
    if (packet->referenceCount == 0) enet_packet_destroy(packet);
}

void hand_over(const Held_Packet& held) {
    ENetPacket* packet = held.packet;
    packet->referenceCount -= 1;
    if (client_send_queue_send(held.peer, held.channel, packet)) return;
    if (packet->referenceCount == 0) enet_packet_destroy(packet);
}

void hand_over_frames_through(u64 frame) {
    while (!nothing_held() && outbox.held[outbox.first_held].frame <= frame) {
        const Held_Packet held = outbox.held[outbox.first_held];
        outbox.first_held += 1;
        hand_over(held);
    }
    forget_handed_over();
}

void hand_over_everything() {
    while (!nothing_held()) {
        const Held_Packet held = outbox.held[outbox.first_held];
        outbox.first_held += 1;
        hand_over(held);
    }
    forget_handed_over();
    outbox.closed.clear();
}

// An outcome is not enough: a batch that rolled back has one, while its writes still wait for their retry.
// A durable journal record keeps its writes as surely as a commit.
bool batch_stored(const Client_Outbox_Pipeline& pipeline, s64 batch) {
    return pipeline.stored_through_batch >= batch || (pipeline.journal && pipeline.journaled_through_batch >= batch);
}

void start_passing(const Client_Outbox_Pipeline& pipeline) {
    outbox.passing = true;
    outbox.passing_until = pipeline.last_batch;
    outbox.holding = false;
    hand_over_everything();
}

}  // namespace

Client_Outbox_Pipeline client_outbox_main_pipeline() {
    const PostgresBackend& backend = main_db_backend;
    Client_Outbox_Pipeline pipeline;
    pipeline.active = backend.conn != nullptr && backend.pipeline_active;
    if (!pipeline.active) return pipeline;
    pipeline.unreachable = db_connection_is_lost(backend);
    pipeline.last_batch = db_async_last_batch_id(backend);
    pipeline.oldest_awaited_batch = db_async_oldest_awaited_batch_id(backend);
    pipeline.stored_through_batch = db_async_stored_through_batch_id(backend);
    pipeline.journal = db_journal_usable(backend);
    pipeline.journaled_through_batch = db_journal_durable_batch(backend);
    return pipeline;
}

bool client_outbox_send(ENetPeer* peer, u8 channel, ENetPacket* packet) {
    if (!outbox.holding) return client_send_queue_send(peer, channel, packet);
    packet->referenceCount += 1;
    outbox.held.push_back({peer, packet, outbox.open_frame, channel});
    return true;
}

void client_outbox_connection_changed(ENetPeer* peer) {
    client_send_queue_connection_changed(peer);
    auto kept = std::remove_if(outbox.held.begin() + static_cast<std::ptrdiff_t>(outbox.first_held), outbox.held.end(),
                               [&](const Held_Packet& held) {
                                   if (held.peer != peer) return false;
                                   let_go(held.packet);
                                   return true;
                               });
    outbox.held.erase(kept, outbox.held.end());
    forget_handed_over();
}

void client_outbox_close_frame(const Client_Outbox_Pipeline& pipeline, f64 now) {
    if (!nothing_held() && outbox.held.back().frame == outbox.open_frame) {
        outbox.closed.push_back({outbox.open_frame, pipeline.last_batch, now});
    }
    outbox.open_frame += 1;
    client_outbox_release(pipeline, now);
}

void client_outbox_release(const Client_Outbox_Pipeline& pipeline, f64 now) {
    if (!pipeline.active) {
        // No pipeline: every write is stored when its call returns, or there is no database at all.
        outbox.holding = false;
        outbox.passing = false;
        hand_over_everything();
        return;
    }
    if (outbox.passing) {
        // A loss with a journal ends the passing too: from now on the journal keeps every frame's writes.
        bool journal_keeps = pipeline.unreachable && pipeline.journal;
        if (!journal_keeps && (pipeline.unreachable || !batch_stored(pipeline, outbox.passing_until))) return;
        outbox.passing = false;
        if (journal_keeps) {
            log(LOG_NONE, LOG_TOPIC_NETWORK, "Client packets wait for their writes again: the write journal keeps them.");
        } else {
            log(LOG_NONE, LOG_TOPIC_NETWORK, "Client packets wait for their writes again: the database has caught up.");
        }
    }
    if (pipeline.unreachable && !pipeline.journal) {
        log(LOG_NONE, LOG_TOPIC_NETWORK,
            "Client packets are sent without waiting for their writes: the database connection is lost (% held).",
            client_outbox_held_count());
        start_passing(pipeline);
        return;
    }
    outbox.holding = true;
    while (!outbox.closed.empty()) {
        const Closed_Frame& frame = outbox.closed.front();
        if (batch_stored(pipeline, frame.batch)) {
            hand_over_frames_through(frame.frame);
            outbox.closed.pop_front();
            continue;
        }
        // While the connection is lost the journal is the frames' only keeper: they wait for it however long.
        if (!pipeline.unreachable && now - frame.closed_at >= CLIENT_OUTBOX_WAIT_BOUND) {
            // Information, not a fault of the server: the database's own lines say why it is slow or gone.
            log(LOG_NONE, LOG_TOPIC_NETWORK,
                "Client packets are sent without waiting for their writes: batch % is not stored after % ms (% held).",
                frame.batch, static_cast<s64>((now - frame.closed_at) * 1000.0), client_outbox_held_count());
            start_passing(pipeline);
        }
        return;
    }
}

void release_client_outbox() { client_outbox_release(client_outbox_main_pipeline(), clock_seconds()); }

void close_client_outbox_frame_and_flush() {
    client_outbox_close_frame(client_outbox_main_pipeline(), clock_seconds());
    flush_client_host();
}

void client_outbox_release_all() { hand_over_everything(); }

s64 client_outbox_held_count() { return static_cast<s64>(outbox.held.size() - outbox.first_held); }

void reset_client_outbox() {
    reset_client_send_queues();
    for (std::size_t i = outbox.first_held; i < outbox.held.size(); ++i) let_go(outbox.held[i].packet);
    outbox = Outbox{};
}
