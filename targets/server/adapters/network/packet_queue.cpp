#include "targets/server/adapters/network/packet_queue.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/wire/packet_type.h"
#include "engine/platform/clock.h"
#include "engine/wire/wire_rule.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/network/debug_game_state_query.h"
#include "targets/server/adapters/network/debug_requests.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/client_send_queue.h"
#include "targets/server/adapters/replication/packet_trace.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/network/query_replies.h"
#include "targets/server/adapters/network/rpc_dispatch.h"
#include "targets/server/runtime_state.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The bytes of the packets that wait for a later frame: the frame's temporary storage, where the receive
// stage copied them, is reset at the end of the frame.
std::vector<std::vector<u8>> waiting_packet_bytes;

void keep_waiting_packets(std::vector<Queued_Server_Packet>& queue) {
    std::vector<std::vector<u8>> kept;
    kept.reserve(queue.size());
    for (Queued_Server_Packet& queued : queue) {
        kept.emplace_back(queued.data, queued.data + queued.count);
        queued.data = kept.back().data();
    }
    // The copies of the last frame were handled or copied again just now.
    waiting_packet_bytes.swap(kept);
    if (queue.empty()) std::vector<Queued_Server_Packet>().swap(queue);
}

// Whether the last frame's full logins sent more than a frame's share (one login of a large world does):
// the next frame then builds none, so the requests that came while that login was built are answered
// before the next one is, and a request waits behind at most one such login.
bool logins_overdrew_last_frame = false;

// The full logins of one frame, counted in the messages they send (LOGIN_MESSAGES_PER_FRAME).
class Frame_Logins {
public:
    Frame_Logins(s64 each, bool resting) : each_(std::max<s64>(each, 1)), resting_(resting) {}
    // A login request of a connection without a login may be a full one: it waits while the frame rests,
    // and once the frame's logins have spent what another would pass.
    bool must_wait(const Queued_Server_Packet& queued, u8 type) const {
        if (static_cast<PACKET_TYPE>(type) != PACKET_TYPE::LOGIN_REQUEST || queued.peer->data) return false;
        return resting_ || (spent_ > 0 && spent_ + each_ > LOGIN_MESSAGES_PER_FRAME);
    }
    void count(u64 logged_in_before) {
        if (logged_in_player_count > logged_in_before) spent_ += each_;
    }
    bool overdrew() const { return spent_ > LOGIN_MESSAGES_PER_FRAME; }

private:
    s64 each_;
    bool resting_;
    s64 spent_ = 0;
};

bool waits(const std::vector<Queued_Server_Packet>& waiting, const ENetPeer* peer) {
    return std::any_of(waiting.begin(), waiting.end(), [peer](const Queued_Server_Packet& queued) { return queued.peer == peer; });
}

}  // namespace

void reset_frame_logins() { logins_overdrew_last_frame = false; }

void queue_server_packet(ENetPeer* peer, const void* data, s64 count) {
    if (count <= 0) return;
    // The copy lives in the frame's temporary storage until the end of the frame; the command stage
    // consumes the queue before that.
    Queued_Server_Packet queued;
    queued.peer = peer;
    queued.count = count;
    queued.data = context().temporary_storage.allocate_array<u8>(static_cast<std::size_t>(count));
    std::memcpy(queued.data, data, static_cast<std::size_t>(count));
    server_runtime_state.incoming_packets.push_back(queued);
}

// A peer that is gone has nobody to answer: a login dispatched after its logout would bind the player
// to a dead connection and lock the name out until a restart. Entries queued after the disconnect (ENet
// handing the slot to a new connection) come later and stay.
void drop_queued_server_packets(ENetPeer* peer) {
    std::erase_if(server_runtime_state.incoming_packets, [peer](const Queued_Server_Packet& queued) { return queued.peer == peer; });
}

std::vector<Queued_Server_Packet> take_frame_share(std::vector<Queued_Server_Packet>& queue, s64 budget) {
    std::vector<Queued_Server_Packet> share;
    if (static_cast<s64>(queue.size()) <= budget) {
        share.swap(queue);
        return share;
    }
    // A frame sees a few connections: a list is quicker than a map.
    std::vector<std::pair<const ENetPeer*, s64>> taken;
    std::vector<Queued_Server_Packet> waiting;
    for (const Queued_Server_Packet& queued : queue) {
        auto at = std::find_if(taken.begin(), taken.end(), [&](const auto& item) { return item.first == queued.peer; });
        if (at == taken.end()) at = taken.insert(taken.end(), {queued.peer, 0});
        if (at->second < budget) {
            at->second += 1;
            share.push_back(queued);
        } else {
            waiting.push_back(queued);
        }
    }
    queue.swap(waiting);
    return share;
}

void process_server_commands() {
    std::vector<Queued_Server_Packet>& queue = server_runtime_state.incoming_packets;
    const std::vector<Queued_Server_Packet> share = take_frame_share(queue, CLIENT_REQUESTS_PER_FRAME);
    Frame_Logins logins(full_login_message_estimate(), logins_overdrew_last_frame);
    // What waits for the next frame behind a login that did not fit this one, in order.
    std::vector<Queued_Server_Packet> later;
    for (const Queued_Server_Packet& queued : share) {
        // A world clear that failed after memory was reset stops the server: nothing more is handled.
        if (server_world_reset_failed.load()) break;
        if (client_closing(queued.peer)) continue;
        if (!later.empty() && waits(later, queued.peer)) {
            later.push_back(queued);
            continue;
        }
        Packet reader;
        packet_reader_init(reader, queued.data, queued.count);
        u8 type = 0;
        if (!packet_read_checked(reader, type)) {
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropping malformed packet before packet type. (%)", client_sender_text(queued.peer));
            continue;
        }
        if (logins.must_wait(queued, type)) {
            later.push_back(queued);
            continue;
        }
        // A type gets its case here once its handler exists; every other type, INPUT included, is dropped
        // without a line and without a reply.
        switch (static_cast<PACKET_TYPE>(type)) {
        case PACKET_TYPE::LOGIN_REQUEST: {
            const u64 logged_in_before = logged_in_player_count;
            handle_login_request(reader, queued.peer);
            logins.count(logged_in_before);
            break;
        }
        case PACKET_TYPE::RPC:
            dispatch_rpc_client(reader, queued.peer);
            break;
        case PACKET_TYPE::DEBUG_QUERY_GAME_STATE:
            // It reads any player's stacks and Fobbles: a debug request, dropped unread while they are off.
            if (debug_requests_allowed(queued.peer, enum_value_name(PACKET_TYPE::DEBUG_QUERY_GAME_STATE)))
                handle_debug_query_game_state(queued.peer, reader);
            break;
        default:
            break;
        }
        // The handler counted the refusal; its lines are written for the first of an interval only.
        if (reader.failed && client_refusal_line_written(queued.peer, CLIENT_REFUSAL::MALFORMED_PACKET))
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropped malformed packet of type %. (%)", static_cast<PACKET_TYPE>(type),
                client_sender_text(queued.peer));
    }
    logins_overdrew_last_frame = logins.overdrew();
    // They came before anything of their connections still queued.
    queue.insert(queue.begin(), later.begin(), later.end());
    // The copies handled stay in the frame's temporary storage until the end of the frame; those that wait
    // move out of it.
    keep_waiting_packets(queue);
    // The commands queued by the stage run next and may change what the kept replies show.
    forget_query_replies();
    for (ENetPeer* peer : take_clients_to_close(clock_seconds())) close_client_connection(peer);
    for (ENetPeer* peer : take_clients_behind_too_long()) close_client_connection(peer);
}

void close_client_connection(ENetPeer* peer) {
    log_connection("DISCONNECT", peer);
    client_outbox_connection_changed(peer);
    drop_queued_server_packets(peer);
    handle_logout_request(peer);
    client_disconnected(peer);
    // At once rather than politely: a client that does not answer must not keep the slot until its time-out.
    enet_peer_disconnect_now(peer, 0);
}
