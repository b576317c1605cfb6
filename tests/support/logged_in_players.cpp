/*
 * Connects and logs in clients one at a time against one server, and empties the queues between
 * them on request. clients and peers grow together, so an index means the same player in both.
 */
#include "tests/support/logged_in_players.h"

#include "targets/server/adapters/server_hooks.h"

#include <stdexcept>

Logged_In_Players::Logged_In_Players(int players) {
    for (int i = 0; i < players; ++i) {
        clients.push_back(std::make_unique<Test_Client>());
        Test_Client& client = *clients.back();
        ENetPeer* peer = server->connect(client);
        if (!peer) throw std::runtime_error("a benchmark client could not connect");
        server->log_in(static_cast<player_id>(i + 1), peer);
        peers.push_back(peer);
    }
}

Logged_In_Players::~Logged_In_Players() {
    // Clients go first, while the server's host still exists.
    clients.clear();
    server.reset();
}

void Logged_In_Players::drain() {
    for (int round = 0; round < 1000; ++round) {
        enet_host_flush(client_host);
        for (auto& client : clients) {
            client->service_once();
            client->clear_packets();
        }
        ENetEvent event;
        while (enet_host_service(client_host, &event, 0) > 0) {
            // A received packet belongs to the caller, who must free it.
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        }
        bool empty = true;
        for (ENetPeer* peer : peers) {
            // Empty means nothing left to send and nothing awaiting acknowledgement.
            empty = empty && enet_list_empty(&peer->outgoingCommands) && enet_list_empty(&peer->sentReliableCommands);
        }
        if (empty) return;
    }
}
