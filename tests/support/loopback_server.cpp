#include "tests/support/loopback_server.h"

#include "definitions/context.h"
#include "engine/platform/clock.h"
#include "game/player/authoritative_players.h"
#include "game/server_config/server_config.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/adapters/network/account_creation_limit.h"
#include "targets/server/adapters/network/chunk_creation_budget.h"
#include "targets/server/adapters/network/contract_proposal_limit.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/network/user_name_refusals.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "tests/support/udp_port.h"

#include <gtest/gtest.h>

#include <stdexcept>

// An RPC_EVENT with the id 0, which the server never sends.
const Bytes Loopback_Server::MARKER = {10, 0, 0, 0xEE};

Loopback_Server::Loopback_Server() {
    if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
    Bound_Udp_Port free_port;
    port = free_port.port();
    free_port.release();
    ENetAddress address = {};
    address.host = ENET_HOST_ANY;
    address.port = port;
    client_host = enet_host_create(&address, CLIENT_HOST_PEERS, SERVER_CLIENT_CHANNELS, 0, 0);
    if (!client_host) throw std::runtime_error("the loopback server could not create its client host");
    // Every client of these tests comes from 127.0.0.1: one address may hold every slot, unless a test
    // sets its own share.
    address_connection_limit = MAX_ADDRESS_CONNECTION_LIMIT;
}

Loopback_Server::~Loopback_Server() {
    reset_client_outbox();
    for (std::size_t i = 0; i < client_host->peerCount; ++i) free_peer_login_record(&client_host->peers[i]);
    enet_host_destroy(client_host);
    client_host = nullptr;
    reset_server_player_sessions();
    deinit_authoritative_players();
    server_runtime_state.chunk_subscriptions.clear();
    server_runtime_state.incoming_packets.clear();
    reset_frame_logins();
    reset_pending_chunk_snapshots();
    reset_client_limits();
    reset_account_creation_limit();
    reset_user_name_refusals();
    reset_chunk_creation_budget();
    reset_contract_proposal_limit();
    address_connection_limit = DEFAULT_ADDRESS_CONNECTION_LIMIT;
    logged_in_player_count = 0;
    context().temporary_storage.reset();
}

Test_Client::Step Loopback_Server::receive() const {
    return [] { server_receive_events(clock_seconds()); };
}

Test_Client::Step Loopback_Server::frame() const {
    return [] {
        server_receive_events(clock_seconds());
        process_server_commands();
        flush_client_host();
    };
}

ENetPeer* Loopback_Server::peer_of(const Test_Client& client) const {
    for (std::size_t i = 0; i < client_host->peerCount; ++i) {
        ENetPeer* peer = &client_host->peers[i];
        if (peer->state == ENET_PEER_STATE_CONNECTED && peer->address.port == client.local_port()) return peer;
    }
    return nullptr;
}

ENetPeer* Loopback_Server::connect(Test_Client& client) const {
    ENetPeer* peer = nullptr;
    if (!client.connect(port, receive())) return nullptr;
    client.wait_until([&] { return (peer = peer_of(client)) != nullptr; }, receive());
    if (!peer) return nullptr;
    // Both ends run in the test's thread and stand still together while it works between waits: ENet's
    // keep-alive ping sent before that work is answered only after it. A long stretch (thousands of items
    // under a sanitizer on a busy machine) would outlast ENet's 30 s bound on an unanswered command and end
    // the connection. Only that bound is raised; a peer that really went away is still dropped by the
    // retries' own bound within seconds.
    constexpr std::uint32_t UNANSWERED_BOUND_MS = 5 * 60 * 1000;
    enet_peer_timeout(peer, 0, 0, UNANSWERED_BOUND_MS);
    enet_peer_timeout(client.peer(), 0, 0, UNANSWERED_BOUND_MS);
    return peer;
}

Player* Loopback_Server::add_player(player_id id, bool logged_in) {
    Player player;
    init_player_defaults(&player);
    player.id = id;
    player.username = "player" + std::to_string(id);
    player.logged_in = logged_in;
    authoritative_players[id] = player;
    return get_player(id);
}

Player* Loopback_Server::log_in(player_id id, ENetPeer* peer) {
    Player* player = add_player(id, true);
    peer->data = new Peer_Login_Record{id};
    EXPECT_TRUE(bind_server_player_session(id, peer));
    return player;
}

void Loopback_Server::send_marker(ENetPeer* peer) const {
    Packet packet;
    pw_bytes(packet, MARKER.data(), static_cast<s64>(MARKER.size()));
    EXPECT_TRUE(server_send_packet(peer, &packet, 0));
    enet_host_flush(client_host);
}

bool Loopback_Server::wait_for_marker(Test_Client& client) const {
    const auto arrived = [&] {
        for (const Received_Packet& packet : client.packets()) {
            if (packet.bytes == MARKER) return true;
        }
        return false;
    };
    // A dropped connection never brings the marker: the wait ends there and says so, rather than running out.
    client.wait_until([&] { return arrived() || client.disconnected(); }, receive());
    if (arrived()) return true;
    if (client.disconnected()) {
        ADD_FAILURE() << "the connection ended before the marker arrived (disconnect data " << client.disconnect_data() << ")";
    }
    return false;
}

bool Loopback_Server::deliver(Test_Client& client, const std::vector<Bytes>& packets) const {
    // Packets another client delivered before may still wait for the command stage.
    const std::size_t waiting = server_runtime_state.incoming_packets.size();
    for (const Bytes& bytes : packets) {
        if (!client.send(bytes)) return false;
    }
    return client.wait_for_sends_acknowledged(receive()) && server_runtime_state.incoming_packets.size() == waiting + packets.size();
}

std::vector<Bytes> Loopback_Server::command_stage_answers(Test_Client& client, ENetPeer* peer) const {
    process_server_commands();
    send_marker(peer);
    EXPECT_TRUE(wait_for_marker(client));
    std::vector<Bytes> answers;
    for (const Received_Packet& packet : before_marker(client)) answers.push_back(packet.bytes);
    client.clear_packets();
    return answers;
}

std::vector<Received_Packet> Loopback_Server::before_marker(const Test_Client& client) {
    std::vector<Received_Packet> before;
    for (const Received_Packet& packet : client.packets()) {
        if (packet.bytes == MARKER) break;
        before.push_back(packet);
    }
    return before;
}
