#pragma once

// The server's client host in this process, on a free loopback port, without the database: tests drive
// the server's network stages themselves and talk to it with `Test_Client`s.
//
//   Loopback_Server server;
//   Test_Client client;
//   ASSERT_TRUE(client.connect(server.port, server.receive()));
//   ENetPeer* peer = server.peer_of(client);
//   server.log_in(7, peer);   // player 7, logged in and bound to that peer
//
// Absence of a reply is shown in order: `send_marker` queues a marker packet behind whatever the server
// has sent the peer so far, and `wait_for_marker` waits for it; nothing the server would have answered
// before can arrive after it.

#include "game/object/ids.h"
#include "game/object/records/player.h"
#include "tests/support/test_client.h"

#include <enet/enet.h>

#include <functional>

class Loopback_Server {
public:
    // Creates `client_host` on a free port, every slot open to one address; the destructor frees the login records of its peers, destroys
    // it and empties the sessions, the players, the subscriptions, the packet queue and the queued chunk
    // snapshots with their acknowledgements, and gives an address its default share again.
    Loopback_Server();
    ~Loopback_Server();
    Loopback_Server(const Loopback_Server&) = delete;
    Loopback_Server& operator=(const Loopback_Server&) = delete;

    // The receive stage alone, as a client's wait step.
    Test_Client::Step receive() const;
    // The receive stage, the command stage and a flush of the host.
    Test_Client::Step frame() const;

    // The server's peer of the client, found by the client's port; null before the connect is handled.
    ENetPeer* peer_of(const Test_Client& client) const;
    // Connects the client and waits until the server has handled the connect: the server's peer of it,
    // or null when either did not happen in time. Neither end times out an unanswered command for minutes,
    // so a test may work long between its waits.
    ENetPeer* connect(Test_Client& client) const;

    // A player with the id in the players table, logged in when `logged_in`.
    Player* add_player(player_id id, bool logged_in = true);
    // The full login state: the player, its login record on the peer and its session bound to the peer.
    Player* log_in(player_id id, ENetPeer* peer);

    // Sends the marker to the peer (and flushes), then waits until the client has it; false, with a
    // failure, at once when the connection ends first.
    static const Bytes MARKER;
    void send_marker(ENetPeer* peer) const;
    bool wait_for_marker(Test_Client& client) const;
    // The packets the client received before the first marker.
    static std::vector<Received_Packet> before_marker(const Test_Client& client);

    // Sends the packets from the client and waits until the receive stage has queued every one of them
    // for the command stage; false when they did not all arrive.
    bool deliver(Test_Client& client, const std::vector<Bytes>& packets) const;
    // Runs the command stage over what was delivered, then shows the bytes of what the client got in
    // answer (up to a marker sent behind them) and forgets the client's packets.
    std::vector<Bytes> command_stage_answers(Test_Client& client, ENetPeer* peer) const;

    std::uint16_t port = 0;
};
