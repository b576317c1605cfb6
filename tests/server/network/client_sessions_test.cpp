// The server's edge towards clients over real ENet loopback: the session table and the client context,
// the packet senders and their audiences, the network events and the packet queue, the login reply and
// the group statistics. Absence of a packet is shown by a marker the server sends after the stage.

#include "definitions/context.h"
#include "engine/log_file.h"
#include "engine/wire/wire_rule.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/chunk/tilemap.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_game_root.h"
#include "tests/support/test_client.h"
#include "tests/support/test_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Checks what connected clients receive from the server, byte for byte, and what the server
// records about them. The first three tests call the session table, the client context and the
// subscription list directly, with zeroed peers that no ENet host owns. The others share a fixture
// that holds one loopback server and its clients: a test connects, usually logs some peers in,
// triggers a send or a disconnect, then waits for markers, packets or a change of server state
// before it compares. Sessions, players, subscriptions and the packet queue are global, so the
// direct tests reset them around their own work.
Packet packet_of(const Bytes& bytes) {
    Packet packet;
    pw_bytes(packet, bytes.data(), static_cast<s64>(bytes.size()));
    return packet;
}

// Keeps the order of the packets, so one ElementsAre over the result checks their number, order
// and content together.
std::vector<Bytes> bytes_of(const std::vector<Received_Packet>& packets) {
    std::vector<Bytes> all;
    for (const Received_Packet& packet : packets) all.push_back(packet.bytes);
    return all;
}

TEST(PlayerSessions, BindingsReplaceAndOnlyTheBoundPeerOrNoPeerUnbinds) {
    ENetPeer first = {};
    ENetPeer second = {};
    reset_server_player_sessions();
    // Id 0 and a null peer are both refused, and a refused bind must leave no entry behind. Id 0
    // is also what a client context carries before login, so a session under it would match every
    // anonymous connection.
    EXPECT_FALSE(bind_server_player_session(0, &first));
    EXPECT_FALSE(bind_server_player_session(5, nullptr));
    EXPECT_TRUE(server_player_sessions.empty());
    // The lookup has two overloads, by id and by player. The typed arguments choose between them,
    // since a plain 0 could convert to either.
    EXPECT_EQ(nullptr, server_player_session_peer(player_id{0}));
    EXPECT_EQ(nullptr, server_player_session_peer(static_cast<const Player*>(nullptr)));

    ASSERT_TRUE(bind_server_player_session(5, &first));
    ASSERT_TRUE(bind_server_player_session(5, &second));
    EXPECT_EQ(&second, server_player_session_peer(player_id{5}));
    // The first peer lost player 5 to the second one, so its late unbind is refused and the newer
    // session survives. That is the situation when a player is logged in on a new connection
    // before the old one has gone.
    EXPECT_FALSE(unbind_server_player_session(5, &first));
    EXPECT_EQ(&second, server_player_session_peer(player_id{5}));
    EXPECT_TRUE(unbind_server_player_session(5, &second));
    EXPECT_EQ(nullptr, server_player_session_peer(player_id{5}));
    EXPECT_FALSE(unbind_server_player_session(5, nullptr));

    ASSERT_TRUE(bind_server_player_session(6, &first));
    Player player;
    player.id = 6;
    EXPECT_EQ(&first, server_player_session_peer(&player));
    // A null peer means "whoever is bound" and removes the session without a match. It still
    // returns false when the player has no session, as for player 5 above.
    EXPECT_TRUE(unbind_server_player_session(6, nullptr));
    EXPECT_TRUE(server_player_sessions.empty());
}

TEST(PlayerSessions, AClientContextIsValidOnlyForALoggedInPlayerOnItsBoundPeer) {
    reset_server_player_sessions();
    ENetPeer peer = {};
    ENetPeer other = {};
    Peer_Login_Record record{8};
    Peer_Login_Record unknown{9};

    Client_Context none = make_client_context(nullptr);
    EXPECT_EQ(nullptr, none.peer);
    EXPECT_FALSE(client_context_valid(none));
    Client_Context anonymous = make_client_context(&peer);
    EXPECT_EQ(&peer, anonymous.peer);
    EXPECT_EQ(0u, anonymous.id);
    EXPECT_EQ(nullptr, anonymous.player);
    EXPECT_FALSE(client_context_valid(anonymous));

    Player player;
    init_player_defaults(&player);
    player.id = 8;
    authoritative_players[8] = player;
    // The cases change logged_in through this pointer, because the local player was only the
    // source of the assignment and is not what the context finds.
    Player* stored = get_player(8);

    struct Case {
        const char* what;
        Peer_Login_Record* record;
        bool logged_in;
        ENetPeer* bound;
        bool valid;
    };
    // The context is built for the same peer in each case; only the record, the login flag and the
    // bound peer vary. Each of the first four cases breaks one condition and keeps the others as
    // they can be, so a dropped check in client_context_valid shows up under its own name.
    const Case cases[] = {
        {"no player with the record's id", &unknown, true, &peer, false},
        {"not logged in though still bound", &record, false, &peer, false},
        {"logged in on another peer", &record, true, &other, false},
        {"logged in without a bound peer", &record, true, nullptr, false},
        {"logged in on this peer", &record, true, &peer, true},
    };
    for (const Case& c : cases) {
        peer.data = c.record;
        stored->logged_in = c.logged_in;
        reset_server_player_sessions();
        if (c.bound) bind_server_player_session(8, c.bound);
        Client_Context client = make_client_context(&peer);
        // The id comes from the record on the peer, not from the player. With record 9 the context
        // therefore has id 9 and a null player, and validity cannot be judged by the id alone.
        EXPECT_EQ(c.record->id, client.id) << c.what;
        EXPECT_EQ(c.record == &record ? stored : nullptr, client.player) << c.what;
        EXPECT_EQ(c.valid, client_context_valid(client)) << c.what;
    }
    reset_server_player_sessions();
    deinit_authoritative_players();
}

TEST(ChunkSubscriptions, EntriesStayUniqueAndRemovalsMoveTheLastEntryIntoTheGap) {
    Chunk_Subscription_List& list = server_runtime_state.chunk_subscriptions;
    // Shows the list in storage order with just the x of each key. The keys that are added here
    // differ in x, so nothing is lost; a key that differs only in y appears only in a removal that
    // must miss.
    auto entries = [&] {
        std::vector<std::pair<player_id, s64>> seen;
        for (const ChunkSubscription& entry : list) seen.emplace_back(entry.player_id, entry.chunk_key.x);
        return seen;
    };
    using E = std::pair<player_id, s64>;
    list.clear();
    add_chunk_subscription(1, chunk_key(10, 0));  // A
    add_chunk_subscription(2, chunk_key(20, 0));  // B
    add_chunk_subscription(3, chunk_key(30, 0));  // C
    // Adding A a second time must change nothing. A duplicate would survive the single removal
    // below and leave player 1 subscribed.
    add_chunk_subscription(1, chunk_key(10, 0));
    EXPECT_THAT(entries(), ElementsAre(E{1, 10}, E{2, 20}, E{3, 30}));
    // Both removals match only half of an entry: the first has the right player with another y,
    // the second the right key with another player.
    remove_chunk_subscription(1, chunk_key(10, 1));
    remove_chunk_subscription(4, chunk_key(10, 0));
    EXPECT_EQ(3u, list.size());
    remove_chunk_subscription(1, chunk_key(10, 0));
    // The last entry C moved into slot 0, which A left, so A, B, C became C, B. Callers cannot
    // rely on the order in which subscriptions were added.
    EXPECT_THAT(entries(), ElementsAre(E{3, 30}, E{2, 20}));
    EXPECT_TRUE(is_chunk_subscribed(2, chunk_key(20, 0)));
    EXPECT_FALSE(is_chunk_subscribed(1, chunk_key(10, 0)));

    list.clear();
    // P, Q1, P, P, Q2: a far chunk key is a key like any other.
    add_chunk_subscription(7, chunk_key(1, 0));
    add_chunk_subscription(8, chunk_key(2, 0));
    add_chunk_subscription(7, chunk_key(3, 0));
    add_chunk_subscription(7, chunk_key(1'000'000'000, 0));
    add_chunk_subscription(9, chunk_key(5, 0));
    // Walked from the front: slot 0 takes the last entry, giving 9, 8, 7, 7. Slots 0 and 1 stay,
    // slot 2 takes the last 7, which has to go as well, leaving 9, 8. A slot that has just been
    // refilled must be looked at again, because the moved entry can belong to the same player.
    remove_player_chunk_subscriptions(7);
    EXPECT_THAT(entries(), ElementsAre(E{9, 5}, E{8, 2}));
    remove_player_chunk_subscriptions(7);
    EXPECT_EQ(2u, list.size());
    list.clear();
}

// A loopback server with clients that connect on demand.
class ClientEdge : public testing::Test {
protected:
    void TearDown() override {
        // The clients go first, while the server they are connected to still exists.
        clients_.clear();
        server_.reset();
        Context& ctx = context();
        // A test may point these counters at its own locals, which are gone by now. Clearing them
        // here also covers a test that an ASSERT left early.
        ctx.chunk_snapshot_byte_count = nullptr;
        ctx.chunk_snapshot_packet_count = nullptr;
    }

    // A connected client and the server's peer of it.
    std::pair<Test_Client*, ENetPeer*> connect() {
        // Each client lives in its own allocation, so the pointer handed out stays valid when a
        // later connect makes the vector grow.
        clients_.push_back(std::make_unique<Test_Client>());
        Test_Client& client = *clients_.back();
        ENetPeer* peer = server_->connect(client);
        // EXPECT and not ASSERT, since a fatal assertion cannot return from a function with a
        // return value. After a failure the test goes on with a null peer.
        EXPECT_NE(nullptr, peer);
        return {&client, peer};
    }

    std::unique_ptr<Loopback_Server> server_ = std::make_unique<Loopback_Server>();
    std::vector<std::unique_ptr<Test_Client>> clients_;
};

TEST_F(ClientEdge, ABroadcastReachesOnlyLoggedInPlayersWithABoundPeer) {
    auto [bound, bound_peer] = connect();
    auto [unbound, unbound_peer] = connect();
    auto [logged_out, logged_out_peer] = connect();
    auto [stranger, stranger_peer] = connect();
    // Nobody is logged in yet: the packet reaches nobody (and is freed, or a sanitized build reports it).
    Packet nobody = packet_of({10, 9, 0});
    packet_broadcast(&nobody);
    server_->log_in(1, bound_peer);
    server_->add_player(2, true);  // marked logged in, but no session
    // log_in binds the peer and the flag is then taken back, so player 3 has a session without a
    // login, the reverse of player 2. A broadcast needs both.
    server_->log_in(3, logged_out_peer)->logged_in = false;

    Packet news = packet_of({10, 5, 0, 42});
    packet_broadcast(&news);
    for (ENetPeer* peer : {bound_peer, unbound_peer, logged_out_peer, stranger_peer}) server_->send_marker(peer);
    for (Test_Client* client : {bound, unbound, logged_out, stranger}) ASSERT_TRUE(server_->wait_for_marker(*client));

    // Besides the news this shows that {10, 9, 0} is not kept for later: it was sent before player
    // 1 logged in and never arrives.
    EXPECT_THAT(bytes_of(Loopback_Server::before_marker(*bound)), ElementsAre(Bytes{10, 5, 0, 42}));
    EXPECT_THAT(Loopback_Server::before_marker(*unbound), IsEmpty());
    EXPECT_THAT(Loopback_Server::before_marker(*logged_out), IsEmpty());
    EXPECT_THAT(Loopback_Server::before_marker(*stranger), IsEmpty());
}

// The accounts of an old world, logged out (and some marked logged in without a session, as a reset leaves
// them), change nothing of who hears a broadcast; a logout and a new login each show in the next one.
TEST_F(ClientEdge, ABroadcastAmongThousandsOfAccountsReachesTheSamePlayers) {
    auto [first, first_peer] = connect();
    auto [second, second_peer] = connect();
    auto [later, later_peer] = connect();
    constexpr player_id FIRST_ACCOUNT = 1000;
    // Sends one broadcast and tells, for first, second and later in this order, whether it was the
    // last packet before the marker. Clearing the packets afterwards keeps an old marker from
    // ending the next round's wait too soon, and the serial in each body keeps one round's packet
    // from passing for another's.
    const auto heard = [&](const Bytes& body) {
        Packet packet = packet_of(body);
        packet_broadcast(&packet);
        std::vector<bool> got;
        for (ENetPeer* peer : {first_peer, second_peer, later_peer}) server_->send_marker(peer);
        for (Test_Client* client : {first, second, later}) {
            EXPECT_TRUE(server_->wait_for_marker(*client));
            const std::vector<Received_Packet> packets = Loopback_Server::before_marker(*client);
            got.push_back(!packets.empty() && bytes_of(packets).back() == body);
            client->clear_packets();
        }
        return got;
    };
    server_->log_in(1, first_peer);
    server_->log_in(2, second_peer);
    const struct {
        const char* what;
        s64 accounts;
    } cases[] = {{"three accounts", 0}, {"twenty thousand accounts more", 20000}};
    u8 serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every hundredth account is marked logged in, which makes 200 of the 20000. They have no
        // session, so they must not be counted as listeners.
        for (s64 n = 0; n < c.accounts; ++n) server_->add_player(FIRST_ACCOUNT + static_cast<player_id>(n), n % 100 == 0);
        EXPECT_EQ(heard({10, 5, 0, ++serial}), (std::vector<bool>{true, true, false}));
    }
    // A logout: the session goes and the player is marked out.
    ASSERT_TRUE(unbind_server_player_session(2, second_peer));
    get_player(2)->logged_in = false;
    EXPECT_EQ(heard({10, 5, 0, ++serial}), (std::vector<bool>{true, false, false}));
    // A login of one of the old accounts.
    server_->log_in(FIRST_ACCOUNT + 17, later_peer);
    // Account 1017 was added logged out, as 17 is no multiple of 100, so the third client hears
    // this only because of the new login.
    EXPECT_EQ(heard({10, 5, 0, ++serial}), (std::vector<bool>{true, false, true}));
    // The sessions reset, as the world reset leaves them.
    reset_server_player_sessions();
    // Players 1 and 1017 are still marked logged in here. Losing the session alone is enough to
    // silence them.
    EXPECT_EQ(heard({10, 5, 0, ++serial}), (std::vector<bool>{false, false, false}));
}

TEST_F(ClientEdge, AFailedReadCostsOneWarningAndOneErrorPacketNamingTheType) {
    auto [client, peer] = connect();
    Packet reader;
    const u8 body[] = {9, 1};
    packet_reader_init(reader, body, 2);
    u8 type = 0;
    // Takes the type byte and leaves one byte in the reader. Nothing has failed so far, so the
    // first check must neither log nor answer.
    packet_read_checked(reader, type);
    {
        Log_Capture capture;
        EXPECT_FALSE(server_packet_failed(reader, peer, PACKET_TYPE::RPC));
        EXPECT_EQ("", capture.text());
    }
    u16 id = 0;
    // A u16 needs two bytes and one is left, so this read fails. The reader keeps the failure,
    // which is why both calls of server_packet_failed below return true.
    EXPECT_FALSE(packet_read(reader, id));
    Log_Capture capture;
    EXPECT_TRUE(server_packet_failed(reader, peer, PACKET_TYPE::RPC));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[Warning] [Network] Malformed RPC request. (from 127.0.0.1:" + std::to_string(client->local_port()) + ")\n"));
    // Once the connection has logged in, its lines name the player too.
    server_->log_in(4, peer);
    capture.clear();
    EXPECT_TRUE(server_packet_failed(reader, peer, PACKET_TYPE::RPC));
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Malformed RPC request. (player 4 from 127.0.0.1:" +
                                             std::to_string(client->local_port()) + ")\n"));
    server_->send_marker(peer);
    ASSERT_TRUE(server_->wait_for_marker(*client));
    // Two failed checks gave two error packets, and the check on the healthy reader gave none. The
    // last byte repeats the type 9 of the request.
    EXPECT_THAT(bytes_of(Loopback_Server::before_marker(*client)), ElementsAre(Bytes{1, 1, 9}, Bytes{1, 1, 9}));
}

TEST_F(ClientEdge, SnapshotCountersMoveOnlyForSendsThatEnetAccepted) {
    auto [client, peer] = connect();
    // The counters start at values other than 0, so a send that overwrites them instead of adding
    // to them is noticed.
    s64 bytes = 100;
    s64 packets = 1;
    Context& ctx = context();
    ctx.chunk_snapshot_byte_count = &bytes;
    ctx.chunk_snapshot_packet_count = &packets;
    Packet packet = packet_of({4, 1, 1, 6, 1, 6, 0, 0});

    ENetPeer gone = {};  // never connected: ENet refuses it
    struct Case {
        const char* what;
        ENetPeer* peer;
        const Packet* packet;
        bool sent;
    };
    const Case cases[] = {
        {"no peer", nullptr, &packet, false},
        {"no packet", peer, nullptr, false},
        {"refused by ENet", &gone, &packet, false},
        {"accepted", peer, &packet, true},
    };
    s64 expected_bytes = 100;
    s64 expected_packets = 1;
    for (const Case& c : cases) {
        EXPECT_EQ(c.sent, server_send_packet(c.peer, c.packet, 0)) << c.what;
        if (c.sent) {
            // The packet's payload is 8 bytes long, and that is what the byte counter grows by.
            expected_bytes += 8;
            expected_packets += 1;
        }
        EXPECT_EQ(expected_bytes, bytes) << c.what;
        EXPECT_EQ(expected_packets, packets) << c.what;
    }
    // A broadcast counts nothing even when it reaches somebody.
    server_->log_in(1, peer);
    packet_broadcast(&packet);
    // Each counter works without the other: with this one unset the next send still raises the
    // bytes from 108 to 116, while packets stays at 2.
    ctx.chunk_snapshot_packet_count = nullptr;
    EXPECT_TRUE(server_send_packet(peer, &packet, 0));
    EXPECT_EQ(1 + 1, packets);
    EXPECT_EQ(100 + 8 + 8, bytes);
    // Three packets reach the client: the accepted case, the broadcast and the send with one
    // counter.
    ASSERT_TRUE(client->wait_for_packets(3, server_->receive()));
}

TEST_F(ClientEdge, ChunkSubscribersEachGetTheirOwnPacketWhenLoggedInAndBound) {
    auto [first, first_peer] = connect();
    auto [second, second_peer] = connect();
    auto [away, away_peer] = connect();
    server_->log_in(1, first_peer);
    server_->log_in(2, second_peer);
    server_->log_in(3, away_peer)->logged_in = false;
    server_->add_player(4, true);  // no bound peer
    const chunk_key key(2, -3);
    for (player_id id : {1, 3, 4, 2, 5}) add_chunk_subscription(id, key);
    // Same x, but y with the other sign. If keys were compared without the sign, player 1 would
    // get the packet for (2, -3) twice.
    add_chunk_subscription(1, chunk_key(2, 3));

    Packet packet = packet_of({4, 2, 1, 6});
    // Of the five subscribers only 1 and 2 count: 3 is logged out, 4 has no peer and 5 has no
    // player. The result is the number of packets sent, not of subscriptions.
    EXPECT_EQ(2, packet_send_to_chunk_subscribers(&packet, key));
    EXPECT_EQ(0, packet_send_to_chunk_subscribers(&packet, chunk_key(-2, -3)));
    EXPECT_FALSE(packet_send_to_player_id(&packet, 5));
    EXPECT_FALSE(packet_send_to_player_id(&packet, 3));
    EXPECT_TRUE(packet_send_to_player_id(&packet, 2));
    for (ENetPeer* peer : {first_peer, second_peer, away_peer}) server_->send_marker(peer);
    for (Test_Client* client : {first, second, away}) ASSERT_TRUE(server_->wait_for_marker(*client));
    EXPECT_THAT(bytes_of(Loopback_Server::before_marker(*first)), ElementsAre(Bytes{4, 2, 1, 6}));
    // One packet came through the chunk and one was addressed to player 2 directly.
    EXPECT_THAT(bytes_of(Loopback_Server::before_marker(*second)), ElementsAre(Bytes{4, 2, 1, 6}, Bytes{4, 2, 1, 6}));
    EXPECT_THAT(Loopback_Server::before_marker(*away), IsEmpty());
}

TEST_F(ClientEdge, AConnectIsLoggedAndEmptyPacketsAreAnsweredEveryTime) {
    Log_Capture capture;
    auto [client, peer] = connect();
    EXPECT_THAT(capture.lines(),
                ElementsAre("[Info] [Network] A new client connected from 127.0.0.1:" + std::to_string(client->local_port()) + "\n"));
    EXPECT_EQ(nullptr, peer->data);
    EXPECT_TRUE(server_player_sessions.empty());

    capture.clear();
    ASSERT_TRUE(client->send({}));
    ASSERT_TRUE(client->send({}));
    ASSERT_TRUE(client->wait_for_type(client_wire::ERROR, 2, server_->frame()));
    // The last byte is 0 because an empty packet has no type byte that the error could name.
    EXPECT_THAT(bytes_of(client->packets()), ElementsAre(Bytes{1, 1, 0}, Bytes{1, 1, 0}));
    const std::string line = "[Warning] [Network] Dropping malformed network packet.\n";
    EXPECT_THAT(capture.lines(), ElementsAre(line, line));
    EXPECT_TRUE(server_runtime_state.incoming_packets.empty());
}

TEST_F(ClientEdge, PacketsOfOnePeerAreQueuedInArrivalOrderAndTypesWithoutHandlerGetNothing) {
    auto [client, peer] = connect();
    const std::vector<Bytes> sent = {{5}, {3, 1}, {200, 7, 7}, {5, 9}};
    for (const Bytes& bytes : sent) ASSERT_TRUE(client->send(bytes));
    // Only the receive stage runs while waiting, so the packets pile up in the queue and can be
    // inspected before process_server_commands takes them.
    ASSERT_TRUE(client->wait_until([] { return server_runtime_state.incoming_packets.size() >= 4; }, server_->receive()));
    std::vector<Bytes> queued;
    for (const Queued_Server_Packet& entry : server_runtime_state.incoming_packets) {
        EXPECT_EQ(peer, entry.peer);
        queued.emplace_back(entry.data, entry.data + entry.count);
    }
    EXPECT_EQ(sent, queued);

    Log_Capture capture;
    process_server_commands();
    EXPECT_TRUE(server_runtime_state.incoming_packets.empty());
    // The queue gives its storage back instead of just being emptied, so a burst of packets does
    // not hold memory after it was handled.
    EXPECT_EQ(0u, server_runtime_state.incoming_packets.capacity());
    server_->send_marker(peer);
    ASSERT_TRUE(server_->wait_for_marker(*client));
    EXPECT_THAT(Loopback_Server::before_marker(*client), IsEmpty());
    EXPECT_EQ("", capture.text());
}

TEST_F(ClientEdge, ADisconnectDropsThePeersPacketsQueuedInTheFrameAndFreesItsLoginAfterTheTraceLine) {
    Scoped_Game_Root root;
    // The destructor closes the log even when an ASSERT leaves the test early. Being declared
    // after root, it runs before the temporary root goes away.
    struct Open_Log {
        bool open = log_file_open("server");
        ~Open_Log() { log_file_close(false); }
    } log_file;
    ASSERT_TRUE(log_file.open);
    auto [leaving, leaving_peer] = connect();
    auto [staying, staying_peer] = connect();
    Player* player = server_->log_in(6, leaving_peer);
    server_->log_in(7, staying_peer);
    logged_in_player_count = 2;
    add_chunk_subscription(6, chunk_key(0, 0));
    add_chunk_subscription(7, chunk_key(0, 0));
    server_subscribe_to_exchange(5, 6);
    server_subscribe_to_exchange(5, 7);
    server_subscribe_to_exchange(8, 6);
    // Remembered before the disconnect, which clears peer->data. The pointer is only printed
    // afterwards and must not be dereferenced, as the record is gone by then.
    const void* record = leaving_peer->data;

    Log_Capture capture;
    // A login request and an RPC, then the disconnect: all of it reaches the server before the command stage.
    ASSERT_TRUE(leaving->send(client_packet::login_request("ada")));
    ASSERT_TRUE(leaving->send(client_packet::rpc(30, Wire_Writer().u64(1))));
    ASSERT_TRUE(staying->send({5}));
    ASSERT_TRUE(leaving->wait_for_sends_acknowledged(server_->receive()));
    ASSERT_TRUE(staying->wait_for_sends_acknowledged(server_->receive()));
    ASSERT_EQ(3u, server_runtime_state.incoming_packets.size());
    ASSERT_TRUE(leaving->disconnect(server_->receive()));
    // The server sees the disconnect in a later pass of its receive stage.
    ASSERT_TRUE(staying->wait_until([&] { return leaving_peer->data == nullptr; }, server_->receive()));

    // Three packets were queued and the two of the leaving peer are gone. ENet reuses its peer
    // slots, so an entry left behind could later be run in the name of whoever connects next.
    ASSERT_EQ(1u, server_runtime_state.incoming_packets.size());
    EXPECT_EQ(staying_peer, server_runtime_state.incoming_packets[0].peer);
    std::vector<std::string> trace = capture.matching("DISCONNECT peer=");
    ASSERT_EQ(1u, trace.size());
    // The trace must still show the record's address, which proves that the line was written
    // before the login was detached from the peer.
    EXPECT_NE(std::string::npos, trace[0].find("data=" + sprint("%", record) + ")")) << trace[0];
    EXPECT_THAT(capture.matching("disconnected."), ElementsAre("[Info] player6 disconnected.\n"));
    EXPECT_FALSE(player->logged_in);
    EXPECT_EQ(1u, logged_in_player_count);
    EXPECT_EQ(nullptr, server_player_session_peer(player_id{6}));
    EXPECT_EQ(staying_peer, server_player_session_peer(player_id{7}));
    EXPECT_FALSE(is_chunk_subscribed(6, chunk_key(0, 0)));
    EXPECT_TRUE(is_chunk_subscribed(7, chunk_key(0, 0)));
    ASSERT_NE(nullptr, server_exchange_subscribers(5));
    EXPECT_EQ(std::vector<player_id>{7}, *server_exchange_subscribers(5));
    // Player 6 was the only subscriber of exchange 8, so the whole entry disappears, while
    // exchange 5 keeps player 7.
    EXPECT_EQ(nullptr, server_exchange_subscribers(8));
    reset_server_exchange_adapter_state();
    // The dropped login and RPC are never dispatched: no reply goes out and no line is written.
    capture.clear();
    process_server_commands();
    EXPECT_EQ("", capture.text());
    EXPECT_TRUE(server_runtime_state.incoming_packets.empty());
}

TEST_F(ClientEdge, ADisconnectOfAStalePeerOrOfAPeerWithoutLoginOnlyLogs) {
    auto [anonymous, anonymous_peer] = connect();
    auto [stale, stale_peer] = connect();
    auto [current, current_peer] = connect();
    Player* player = server_->log_in(6, current_peer);
    // This peer claims player 6 by its record, but the session belongs to current_peer. The record
    // is allocated with new because the disconnect takes it away from the peer, unlike the stack
    // records of the context test.
    stale_peer->data = new Peer_Login_Record{6};
    // Starting from 0 makes any wrong decrement visible, since neither of the two disconnects ends
    // a counted login.
    logged_in_player_count = 0;
    server_subscribe_to_exchange(5, 6);

    Log_Capture capture;
    ASSERT_TRUE(anonymous->disconnect(server_->receive()));
    ASSERT_TRUE(stale->disconnect(server_->receive()));
    ASSERT_TRUE(current->wait_until([&] { return stale_peer->data == nullptr && capture.contains("before logging in"); }, server_->receive()));
    EXPECT_THAT(capture.lines(), ElementsAre("[Info] player disconnected before logging in\n",
                                             "[Info] [Network] Ignoring disconnect from stale peer for player6.\n"));
    EXPECT_TRUE(player->logged_in);
    EXPECT_EQ(current_peer, server_player_session_peer(player_id{6}));
    EXPECT_EQ(0u, logged_in_player_count);
    EXPECT_NE(nullptr, server_exchange_subscribers(5)) << "a stale peer's disconnect keeps the player's subscriptions";
    reset_server_exchange_adapter_state();
}

TEST_F(ClientEdge, LoginRepliesAreTwoBytesOrEighteenWithThePlayerAndTheCamera) {
    auto [client, peer] = connect();
    Log_Capture capture;
    send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, 0, vec2{0, 0});
    send_login_reply(peer, LOGIN_RESULT::OK, 42, vec2{512.0f, -1536.5f});
    ASSERT_TRUE(client->wait_for_type(client_wire::LOGIN_REPLY, 2, server_->receive()));
    std::vector<Received_Packet> replies = client->of_type(client_wire::LOGIN_REPLY);
    // A refusal is just the type and the result. The id and the camera passed to the call appear
    // in the log line but not on the wire.
    EXPECT_EQ((Bytes{3, 2}), replies[0].bytes);
    ASSERT_EQ(18u, replies[1].bytes.size());
    std::optional<Login_Reply> ok = read_login_reply(replies[1]);
    ASSERT_TRUE(ok);
    EXPECT_EQ(client_wire::LOGIN_OK, ok->result);
    EXPECT_EQ(42u, ok->player_id);
    // Both camera values are exact in binary floating point, so comparing them with plain equality
    // is sound.
    EXPECT_EQ(512.0f, ok->camera_x);
    EXPECT_EQ(-1536.5f, ok->camera_y);
    EXPECT_THAT(capture.lines(),
                ElementsAre("[Info] [Network] Sending login reply: result=UNKNOWN_ACCOUNT player_id=0 camera=(0, 0)\n",
                            "[Info] [Network] Sending login reply: result=OK player_id=42 camera=(512, -1536.5)\n"));
}

TEST_F(ClientEdge, GroupStatisticsGoToLoggedInPlayersOnly) {
    Test_World world;
    world.start();
    auto [client, peer] = connect();
    ChunkGroup* groups[3] = {activate_new_group(), activate_new_group(), activate_new_group()};
    for (ChunkGroup* group : groups) ASSERT_NE(nullptr, group);
    groups[1]->chunks = {chunk_key(0, 0), chunk_key(1, 0)};
    groups[2]->item_pool.stacks.resize(3);

    // The peer is connected but not logged in, so these statistics must not reach it.
    send_debug_group_stats();
    server_->send_marker(peer);
    ASSERT_TRUE(server_->wait_for_marker(*client));
    EXPECT_THAT(Loopback_Server::before_marker(*client), IsEmpty());

    server_->log_in(1, peer);
    send_debug_group_stats();
    ASSERT_TRUE(client->wait_for_type(client_wire::DEBUG_GROUP_STATS, 1, server_->receive()));
    Received_Packet stats = client->of_type(client_wire::DEBUG_GROUP_STATS)[0];
    // One type byte, 8 bytes for the number of groups and 32 for each of the three rows: 1 + 8 + 3
    // * 32 = 105.
    ASSERT_EQ(105u, stats.bytes.size());
    Wire_Reader reader(stats.bytes, 1);
    EXPECT_EQ(3, reader.s64());
    // A row is the group's id, its number of chunks, a value that nothing here sets, and its
    // number of item stacks. The second group was given two chunks and the third one three stacks.
    const s64 expected[3][4] = {{1, 0, 0, 0}, {2, 2, 0, 0}, {3, 0, 0, 3}};
    for (const auto& row : expected) {
        EXPECT_EQ(static_cast<u64>(row[0]), reader.u64());
        EXPECT_EQ(row[1], reader.s64());
        EXPECT_EQ(row[2], reader.s64());
        EXPECT_EQ(row[3], reader.s64());
    }
    EXPECT_TRUE(reader.at_end());
    // The keys and stacks were written straight into the groups, so they are removed again and the
    // world stops with the groups as they were activated.
    groups[1]->chunks.clear();
    groups[2]->item_pool.stacks.clear();
    world.stop();
}

}  // namespace
