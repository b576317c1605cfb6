// Login and logout in this process: the server's client host on a loopback port, the project's test
// client, and accounts on a real database. Absence of a message is shown by a marker the server sends
// after the frame.

#include "game/chunk/chunk_claims.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/player_contract/player_contract_table.h"
#include "game/player/authoritative_players.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_lookup.h"
#include "game/task/task_removal.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/network/account_creation_limit.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/world/player_timetable_port.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_startup.h"
#include "targets/server/database/rows/db_startup_caches.h"
#include "targets/server/database/connection/db_timetable_retries.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_game_root.h"
#include "tests/support/test_client.h"
#include "tests/support/test_world.h"
#include "tests/support/timetable_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

namespace {

// One UPSERT PLAYER message as a client reads it.
struct Player_Message {
    std::size_t size = 0;
    std::uint8_t object_code = 0;
    std::uint64_t id = 0;
    float colour[3] = {};
    std::vector<std::uint64_t> selected;
    std::string username;
    std::uint8_t logged_in = 0;
    bool complete = false;
};

std::vector<Player_Message> player_messages(const std::vector<Received_Packet>& packets) {
    std::vector<Player_Message> found;
    for (const Received_Packet& packet : packets) {
        std::optional<Replication_Message> message = read_replication(packet);
        if (!message || message->replication_type != 1 || message->object_type != 7) continue;
        Player_Message player;
        player.size = packet.bytes.size();
        Wire_Reader reader(message->body);
        player.object_code = reader.u8();
        player.id = reader.u64();
        for (float& channel : player.colour) channel = reader.f32();
        std::int64_t count = reader.s64();
        for (std::int64_t i = 0; i < count && !reader.failed(); ++i) player.selected.push_back(reader.u64());
        player.username = reader.string();
        player.logged_in = reader.u8();
        player.complete = !reader.failed() && reader.at_end();
        found.push_back(player);
    }
    return found;
}

class Login : public Fresh_Database_Test {
protected:
    Scoped_Game_Root root_;
    std::unique_ptr<Loopback_Server> server;

    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        // The accounts become players (the world owner's included) and the id counters follow the rows.
        ASSERT_TRUE(load_persistent_server_state());
        ASSERT_TRUE(server_database_initialize_ids(server_runtime_state));
        server = std::make_unique<Loopback_Server>();
    }
    void TearDown() override {
        server.reset();
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        deinit_authoritative_players();
        reset_home_chunk_claims();
        reset_player_timetable_persistence_retries();
        server_runtime_state.pending_starter_states.clear();
        reset_player_contracts();
        reset_server_exchange_adapter_state();
        reset_authoritative_stockpiles();
        server_runtime_state.next_player_id = 1;
        server_runtime_state.next_subscription_id = 1;
        Fresh_Database_Test::TearDown();
    }

    // Connects a new client.
    std::unique_ptr<Test_Client> connect() {
        auto client = std::make_unique<Test_Client>();
        EXPECT_TRUE(client->connect(server->port, server->receive()));
        return client;
    }
    // Sends the login request and waits for its reply; the reply.
    Login_Reply log_in(Test_Client& client, std::string_view name) { return client.log_in(name, server->frame()); }
    // What the client received since its packets were last cleared, up to a marker sent now.
    std::vector<Received_Packet> received_until_marker(Test_Client& client) {
        ENetPeer* peer = server->peer_of(client);
        server->send_marker(peer);
        EXPECT_TRUE(server->wait_for_marker(client));
        std::vector<Received_Packet> before = Loopback_Server::before_marker(client);
        client.clear_packets();
        return before;
    }
    // The ids and arguments of the events among the packets.
    static std::vector<Rpc_Event> events(const std::vector<Received_Packet>& packets, std::uint16_t id) {
        std::vector<Rpc_Event> found;
        for (const Received_Packet& packet : packets) {
            std::optional<Rpc_Event> event = read_rpc_event(packet);
            if (event && event->id == id) found.push_back(*event);
        }
        return found;
    }
    static player_id record_of(ENetPeer* peer) {
        return peer && peer->data ? static_cast<const Peer_Login_Record*>(peer->data)->id : 0;
    }
    std::string users_value(const std::string& sql) { return database().query_value(sql); }
};

TEST_F(Login, TheDecisionTableRowByRow) {
    auto a = connect();
    auto b = connect();
    ENetPeer* peer_a = server->peer_of(*a);
    ENetPeer* peer_b = server->peer_of(*b);

    // A new name: its account, its player and the full login.
    Log_Capture capture;
    Login_Reply first = log_in(*a, "ada");
    EXPECT_EQ(client_wire::LOGIN_OK, first.result);
    const player_id ada = first.player_id;
    EXPECT_EQ(2u, ada) << "the first account after the seeded ones";
    EXPECT_EQ("ada", users_value("SELECT username FROM users WHERE id = 2"));
    std::vector<std::string> lines = capture.lines();
    auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text + "\n") - lines.begin(); };
    const auto registered = at("[Info] [Network] Registered new player id=2 username='ada' colour=(1, 1, 1)");
    const auto created = at("[Info] [Database] Created account 'ada' (id=2).");
    EXPECT_LT(registered, created) << capture.text();
    EXPECT_LT(created, static_cast<std::ptrdiff_t>(lines.size())) << capture.text();
    EXPECT_EQ(1u, logged_in_player_count);
    EXPECT_TRUE(get_player(ada)->logged_in);
    EXPECT_EQ(peer_a, server_player_session_peer(ada));
    EXPECT_EQ(ada, record_of(peer_a));
    EXPECT_EQ(FOBBLE_TIMETABLE_ACTIVITY::SLEEP, get_player(ada)->timetable.slots[0]);
    EXPECT_NE("", users_value("SELECT timetable::text FROM users WHERE id = 2")) << "the new player's timetable is stored";
    // One message per player: the two seeded accounts and ada.
    EXPECT_EQ(3u, player_messages(received_until_marker(*a)).size());

    // The same name on the same peer: the reply again, nothing else.
    Login_Reply again = log_in(*a, "ada");
    EXPECT_EQ(client_wire::LOGIN_OK, again.result);
    EXPECT_EQ(ada, again.player_id);
    EXPECT_TRUE(player_messages(received_until_marker(*a)).empty());
    EXPECT_EQ(1u, logged_in_player_count);

    // Another, unknown name on a logged-in peer: refused before any account is made; many of them make none.
    for (int i = 0; i < 20; ++i) {
        Login_Reply other = log_in(*a, "bob" + std::to_string(i));
        EXPECT_EQ(client_wire::LOGIN_ALREADY_AUTHENTICATED, other.result);
    }
    EXPECT_EQ(2u, a->of_type(client_wire::LOGIN_REPLY).back().bytes.size());
    EXPECT_EQ(nullptr, get_player(std::string_view("bob0")));
    EXPECT_EQ("0", users_value("SELECT count(*) FROM users WHERE username LIKE 'bob%'"));
    EXPECT_EQ(ada, record_of(peer_a)) << "a refused login leaves the peer as it was";

    // The name of a player logged in on another peer.
    Login_Reply taken = log_in(*b, "ada");
    EXPECT_EQ(client_wire::LOGIN_ALREADY_LOGGED_IN, taken.result);
    EXPECT_EQ(Bytes({3, 3}), b->of_type(client_wire::LOGIN_REPLY).back().bytes);
    EXPECT_EQ(0u, record_of(peer_b));

    // Bob logs in fully on b; then b's record is lost while bob stays bound to b: a new record, the reply.
    EXPECT_EQ(client_wire::LOGIN_OK, log_in(*b, "bob").result);
    EXPECT_EQ(2u, logged_in_player_count);
    b->clear_packets();
    free_peer_login_record(peer_b);
    EXPECT_EQ(client_wire::LOGIN_OK, log_in(*b, "bob").result);
    EXPECT_EQ(3u, record_of(peer_b));
    EXPECT_TRUE(player_messages(received_until_marker(*b)).empty());
    EXPECT_EQ(2u, logged_in_player_count);
}

// The home claim is stored through the server's claim port. A claim the database refuses is logged, and
// the login completes all the same: no starter state, the camera at (0, 0), the others told.
TEST_F(Login, AFullLoginClaimsTheHomeAndQueuesTheStartAndARefusedClaimStillLogsIn) {
    struct With_Claims {
        Test_World world;
        With_Claims() {
            world.start();
            install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
        }
        ~With_Claims() {
            world.stop();
            install_chunk_lifecycle_hooks({});
        }
    } claims;
    auto a = connect();
    auto b = connect();
    Log_Capture capture;

    const Login_Reply ada = log_in(*a, "ada");
    ASSERT_EQ(client_wire::LOGIN_OK, ada.result);
    EXPECT_EQ("20,0,2", users_value("SELECT string_agg(x || ',' || y || ',' || owner_id, ';') FROM chunk_claims"));
    EXPECT_EQ(20 * 1024 + 512.0f, ada.camera_x) << "the centre of the home claimed in this login";
    EXPECT_EQ(512.0f, ada.camera_y);
    ASSERT_EQ(1u, server_runtime_state.pending_starter_states.size());
    EXPECT_EQ(ada.player_id, server_runtime_state.pending_starter_states[0].player_id);
    EXPECT_EQ(chunk_key(20, 0), server_runtime_state.pending_starter_states[0].home_chunk);
    EXPECT_FALSE(capture.contains("failed to ensure home chunk claim")) << capture.text();
    a->clear_packets();

    // Another server of the same database took the next spiral place meanwhile: bob's claim is refused.
    ASSERT_EQ("", database().exec("INSERT INTO chunk_claims (x, y, owner_id, spiral_index) VALUES (90, 90, 0, 1)"));
    const Login_Reply bob = log_in(*b, "bob");
    ASSERT_EQ(client_wire::LOGIN_OK, bob.result);
    EXPECT_EQ(3u, bob.player_id);
    EXPECT_EQ(0.0f, bob.camera_x);
    EXPECT_EQ(0.0f, bob.camera_y);
    EXPECT_EQ(1u, capture.matching("[Error] [Content] Login: failed to ensure home chunk claim for player 3.").size()) << capture.text();
    EXPECT_TRUE(get_player(bob.player_id)->logged_in);
    EXPECT_EQ(2u, logged_in_player_count);
    EXPECT_EQ(1u, server_runtime_state.pending_starter_states.size()) << "no start without a home";
    EXPECT_EQ(home_chunk_claims_by_owner.end(), home_chunk_claims_by_owner.find(bob.player_id));
    std::vector<Rpc_Event> announced = events(received_until_marker(*a), 10);
    ASSERT_EQ(1u, announced.size());
    EXPECT_EQ(bob.player_id, Wire_Reader(announced[0].arguments).u64());

    // Ada leaves before her start was given: the entry stays, and her next login adds none.
    ASSERT_TRUE(a->disconnect(server->frame()));
    EXPECT_FALSE(get_player(ada.player_id)->logged_in);
    auto c = connect();
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(*c, "ada").result);
    ASSERT_EQ(1u, server_runtime_state.pending_starter_states.size());
    EXPECT_EQ(ada.player_id, server_runtime_state.pending_starter_states[0].player_id);
    EXPECT_EQ("20,0,2;90,90,0", users_value("SELECT string_agg(x || ',' || y || ',' || owner_id, ';' ORDER BY spiral_index) FROM chunk_claims"))
        << "the home is claimed once";
}

TEST_F(Login, UnusableNamesAndTheWorldOwnerGetUnknownAccountWithoutAnAccountOrAnError) {
    auto client = connect();
    ENetPeer* peer = server->peer_of(*client);
    Log_Capture capture;
    const std::string long_name(21, 'x');
    for (const std::string& name : {long_name, std::string(), std::string(" "), std::string("a\n[Error] x")}) {
        Login_Reply refused = log_in(*client, name);
        EXPECT_EQ(client_wire::LOGIN_UNKNOWN_ACCOUNT, refused.result) << name;
        EXPECT_EQ(Bytes({3, 2}), client->of_type(client_wire::LOGIN_REPLY).back().bytes);
        EXPECT_EQ(nullptr, get_player(std::string_view(name))) << name;
    }
    EXPECT_EQ("0", users_value("SELECT count(*) FROM users WHERE id > 1"));
    EXPECT_EQ(0u, record_of(peer));
    // A client's fault: one warning for the address in the interval, the name shown on one line, no error.
    EXPECT_THAT(capture.matching("[Warning]"),
                testing::ElementsAre("[Warning] [Network] Login: refusing the user name '" + long_name + "' from 127.0.0.1:" +
                            std::to_string(client->local_port()) + ": a name is 1 to 20 bytes of printable UTF-8, not only blanks.\n"));
    EXPECT_TRUE(capture.matching("[Error]").empty()) << capture.text();

    Login_Reply gaia = log_in(*client, "gaia");
    EXPECT_EQ(client_wire::LOGIN_UNKNOWN_ACCOUNT, gaia.result);
    EXPECT_EQ(0u, record_of(peer));
    EXPECT_EQ(nullptr, server_player_session_peer(player_id{0}));
    EXPECT_EQ(0u, logged_in_player_count);

    // No id was used up by the refusals: the next new name gets the next one.
    Login_Reply usable = log_in(*client, "a b");
    EXPECT_EQ(client_wire::LOGIN_OK, usable.result);
    EXPECT_EQ(2u, usable.player_id);
    EXPECT_EQ("a b", users_value("SELECT username FROM users WHERE id = 2"));
    EXPECT_EQ(1u, logged_in_player_count);
}

// Accounts made before the rule keep their names and log in under them, as the seeded admin does.
TEST_F(Login, AStoredAccountWhoseNameTheRuleRefusesStillLogsIn) {
    ASSERT_EQ("", database().exec("INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) VALUES "
                                  "(50, '', '', 'active'); INSERT INTO users (id, username, password, firstname, lastname, email, "
                                  "subscription_id) VALUES (50, ' ', '', '', '', '', 50)"));
    register_new_player(50, " ");
    auto spaced = connect();
    Login_Reply reply = log_in(*spaced, " ");
    EXPECT_EQ(client_wire::LOGIN_OK, reply.result);
    EXPECT_EQ(50u, reply.player_id);
    auto admin = connect();
    EXPECT_EQ(client_wire::LOGIN_OK, log_in(*admin, "admin").result);
    EXPECT_EQ("3", users_value("SELECT count(*) FROM users"));
}

TEST_F(Login, ANewPlayersRefusedTimetableWriteIsRetriedAndTheLoginGoesOn) {
    // The seeded accounts hold their timetables from the migrations: only a new account's write is refused.
    ASSERT_EQ("", database().exec("ALTER TABLE users ADD CONSTRAINT no_timetable CHECK (id < 2 OR timetable IS NULL)"));
    reset_player_timetable_persistence_retries();
    auto client = connect();
    const Login_Reply ada = log_in(*client, "ada");
    ASSERT_EQ(client_wire::LOGIN_OK, ada.result);
    EXPECT_TRUE(get_player(ada.player_id)->logged_in);
    EXPECT_EQ(std::vector<player_id>{ada.player_id}, player_timetable_retry_ids);
    EXPECT_EQ("", users_value("SELECT coalesce(timetable::text, '') FROM users WHERE id = 2"));

    ASSERT_EQ("", database().exec("ALTER TABLE users DROP CONSTRAINT no_timetable"));
    flush_player_timetable_persistence_retries();
    EXPECT_TRUE(player_timetable_retry_ids.empty());
    EXPECT_NE("", users_value("SELECT coalesce(timetable::text, '') FROM users WHERE id = 2")) << "the retry wrote it";
}

TEST_F(Login, TheReplyCarriesTheSavedCameraElseTheHomeChunksCentreElseZero) {
    ASSERT_EQ("", database().exec("INSERT INTO subscriptions VALUES (5, '', '', 'active'), (6, '', '', 'active');"
                                  "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id, "
                                  "camera_x, camera_y, camera_position_set) VALUES "
                                  "(5, 'saved', '', '', '', '', 5, 123.5, -64, true), (6, 'homed', '', '', '', '', 6, 0, 0, false)"));
    deinit_authoritative_players();
    ASSERT_TRUE(load_persistent_server_state());
    ASSERT_TRUE(server_database_initialize_ids(server_runtime_state));
    remember_chunk_claim(ChunkClaim{chunk_key(-3, 2), 6, 0});
    remember_chunk_claim(ChunkClaim{chunk_key(7, 7), 5, 1});

    auto a = connect();
    auto b = connect();
    for (int round = 0; round < 2; ++round) {
        Login_Reply saved = log_in(*a, "saved");
        EXPECT_EQ(client_wire::LOGIN_OK, saved.result);
        EXPECT_EQ(123.5f, saved.camera_x);
        EXPECT_EQ(-64.0f, saved.camera_y);
    }
    Login_Reply homed = log_in(*b, "homed");
    EXPECT_EQ(-3 * 1024 + 512.0f, homed.camera_x);
    EXPECT_EQ(2 * 1024 + 512.0f, homed.camera_y);

    EXPECT_EQ(0.0f, player_login_camera_position(nullptr).x);
    Player* nowhere = register_new_player(40, "nowhere");
    EXPECT_EQ(0.0f, player_login_camera_position(nowhere).x);
    EXPECT_EQ(0.0f, player_login_camera_position(nowhere).y);
    EXPECT_EQ(-2048.0f, chunk_key_to_world_pos(chunk_key(-2, 5)).x);
    EXPECT_EQ(5120.0f, chunk_key_to_world_pos(chunk_key(-2, 5)).y);
}

TEST_F(Login, ANewcomerGetsEveryPlayerAndTheOthersGetNoneOfThat) {
    auto a = connect();
    auto b = connect();
    auto c = connect();
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(*a, "abc").result);
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(*b, "bee").result);
    ASSERT_TRUE(b->disconnect(server->frame()));
    a->clear_packets();
    c->clear_packets();

    ASSERT_EQ(client_wire::LOGIN_OK, log_in(*c, "cee").result);
    // The players come before the reply, one message each, the two seeded accounts' too.
    std::vector<Received_Packet> before_reply;
    for (const Received_Packet& packet : c->packets()) {
        if (packet.type() == client_wire::LOGIN_REPLY) break;
        before_reply.push_back(packet);
    }
    std::vector<Player_Message> players = player_messages(before_reply);
    ASSERT_EQ(5u, players.size());
    std::map<std::string, Player_Message> by_name;
    for (const Player_Message& player : players) {
        EXPECT_TRUE(player.complete) << player.username;
        EXPECT_EQ(7, player.object_code);
        by_name[player.username] = player;
    }
    EXPECT_EQ(1, by_name["abc"].logged_in);
    EXPECT_EQ(0, by_name["bee"].logged_in);
    EXPECT_EQ(1, by_name["cee"].logged_in) << "the newcomer is logged in before the players go out";
    EXPECT_EQ(0, by_name["gaia"].logged_in);
    EXPECT_EQ(0, by_name["admin"].logged_in);
    // "abc" without selected creatures: 41 bytes and its three letters.
    EXPECT_EQ(44u, by_name["abc"].size);
    EXPECT_EQ(1.0f, by_name["abc"].colour[2]);
    EXPECT_TRUE(by_name["abc"].selected.empty());

    EXPECT_TRUE(player_messages(received_until_marker(*a)).empty()) << "the others learn nothing of the newcomer's players";
}

TEST_F(Login, LogoutOnlyUnbindsTheBoundPeerAndTheCountNeverGoesBelowZero) {
    auto a = connect();
    auto b = connect();
    auto never = connect();
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(*a, "ada").result);
    const player_id ada = get_player(std::string_view("ada"))->id;

    Log_Capture capture;
    ASSERT_TRUE(never->disconnect(server->frame()));
    EXPECT_TRUE(capture.contains("[Info] player disconnected before logging in"));
    EXPECT_EQ(1u, logged_in_player_count);

    // Ada and another player watch a chunk and an exchange each.
    const player_id other = ada + 40;
    for (player_id watcher : {ada, other}) {
        add_chunk_subscription(watcher, chunk_key(4, 4));
        ASSERT_TRUE(server_subscribe_to_exchange(900, watcher));
    }
    add_chunk_subscription(ada, chunk_key(-1, 6));

    // Ada's session is bound to b meanwhile: a's disconnect is a stale peer's, and changes nothing of hers.
    ENetPeer* peer_b = server->peer_of(*b);
    ASSERT_TRUE(bind_server_player_session(ada, peer_b));
    ASSERT_TRUE(a->disconnect(server->frame()));
    EXPECT_TRUE(capture.contains("[Info] [Network] Ignoring disconnect from stale peer for ada."));
    EXPECT_TRUE(get_player(ada)->logged_in);
    EXPECT_EQ(peer_b, server_player_session_peer(ada));
    EXPECT_EQ(1u, logged_in_player_count);
    EXPECT_EQ(3u, server_runtime_state.chunk_subscriptions.size());
    EXPECT_EQ((std::vector<player_id>{ada, other}), *server_exchange_subscribers(900));

    // The bound peer's disconnect logs the player out; a count already at 0 stays there.
    peer_b->data = new Peer_Login_Record{ada};
    logged_in_player_count = 0;
    ASSERT_TRUE(b->disconnect(server->frame()));
    EXPECT_TRUE(capture.contains("[Info] ada disconnected."));
    EXPECT_FALSE(get_player(ada)->logged_in);
    EXPECT_EQ(nullptr, server_player_session_peer(ada));
    EXPECT_EQ(0u, logged_in_player_count);
    // Her chunks and exchanges are left; the other player's stay.
    EXPECT_FALSE(is_chunk_subscribed(ada, chunk_key(4, 4)));
    EXPECT_FALSE(is_chunk_subscribed(ada, chunk_key(-1, 6)));
    EXPECT_TRUE(is_chunk_subscribed(other, chunk_key(4, 4)));
    EXPECT_EQ(1u, server_runtime_state.chunk_subscriptions.size());
    EXPECT_EQ(std::vector<player_id>{other}, *server_exchange_subscribers(900));
}

TEST_F(Login, ALoginAndADisconnectInOneFrameBindNothing) {
    auto gone = connect();
    // The request and the disconnect leave in one datagram, so the server sees both in one receive stage.
    Bytes request = client_packet::login_request("ada");
    ENetPacket* packet = enet_packet_create(request.data(), request.size(), ENET_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(0, enet_peer_send(gone->peer(), 0, packet));
    enet_peer_disconnect(gone->peer(), 0);
    enet_host_flush(gone->host());
    Log_Capture capture;
    ASSERT_TRUE(gone->wait_for_disconnect(server->frame()));
    EXPECT_TRUE(capture.contains("[Info] player disconnected before logging in"));
    EXPECT_EQ(nullptr, get_player(std::string_view("ada"))) << "the request died with its peer";
    EXPECT_TRUE(server_player_sessions.empty());

    auto next = connect();
    Login_Reply reply = log_in(*next, "ada");
    EXPECT_EQ(client_wire::LOGIN_OK, reply.result);
    EXPECT_EQ(1u, logged_in_player_count);
}

}  // namespace

namespace {

TEST_F(Login, AFullLoginSendsThePlayersContractsAndIsAnnouncedToEveryone) {
    auto a = connect();
    auto b = connect();
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(*a, "ada").result);
    const player_id ada = get_player(std::string_view("ada"))->id;
    // Two contracts of the next player, one as liege and one as vassal, and one between others.
    const player_id bob = ada + 1;
    for (auto [id, liege, vassal] : {std::tuple{9, bob, player_id{97}}, std::tuple{8, player_id{99}, player_id{98}},
                                     std::tuple{7, ada, bob}}) {
        PlayerContract contract{};
        contract.id = static_cast<player_contract_id>(id);
        contract.liege_id = liege;
        contract.vassal_id = vassal;
        ASSERT_NE(nullptr, insert_player_contract(contract));
    }
    a->clear_packets();
    b->clear_packets();

    ASSERT_EQ(client_wire::LOGIN_OK, log_in(*b, "bob").result);
    ASSERT_EQ(bob, get_player(std::string_view("bob"))->id);
    std::vector<Received_Packet> got = received_until_marker(*b);
    std::vector<Rpc_Event> snapshots = events(got, 8);
    ASSERT_EQ(1u, snapshots.size());
    Wire_Reader reader(snapshots[0].arguments);
    ASSERT_EQ(2, reader.s64());
    EXPECT_EQ(7u, reader.u64()) << "in id order";
    reader.take(4664 - 8);
    EXPECT_EQ(9u, reader.u64());
    reader.take(4664 - 8);
    EXPECT_TRUE(reader.at_end());
    // The newcomer is announced to everybody, itself included, after its reply.
    std::vector<Rpc_Event> logins = events(got, 10);
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ(bob, Wire_Reader(logins[0].arguments).u64());
    std::vector<Received_Packet> other = received_until_marker(*a);
    ASSERT_EQ(1u, events(other, 10).size());
    EXPECT_EQ(bob, Wire_Reader(events(other, 10)[0].arguments).u64());
    EXPECT_TRUE(events(other, 8).empty()) << "the others get no contracts";

    // Bob leaves: ada hears of it; a stale peer's disconnect is announced to nobody.
    ASSERT_TRUE(b->disconnect(server->frame()));
    std::vector<Rpc_Event> logouts = events(received_until_marker(*a), 11);
    ASSERT_EQ(1u, logouts.size());
    EXPECT_EQ(bob, Wire_Reader(logouts[0].arguments).u64());
    auto c = connect();
    ASSERT_TRUE(bind_server_player_session(ada, server->peer_of(*c)));
    // Ada stays logged in on c, which would hear any announcement.
    ASSERT_TRUE(a->disconnect(server->frame()));
    EXPECT_TRUE(events(received_until_marker(*c), 11).empty());
}

// What a client reads of one replication message: its head, and for a stockpile or task the id that
// follows (a task's after its kind code, record object code and record kind code).
struct Init_Message {
    std::uint8_t replication_type = 0;
    std::uint8_t object_type = 0;
    std::uint64_t id = 0;
    std::size_t size = 0;
    bool operator==(const Init_Message&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Init_Message& m) {
    return out << "{" << int(m.replication_type) << "," << int(m.object_type) << ",id " << m.id << "," << m.size << "B}";
}
std::vector<Init_Message> stockpile_and_task_messages(const std::vector<Received_Packet>& packets) {
    std::vector<Init_Message> found;
    for (const Received_Packet& packet : packets) {
        std::optional<Replication_Message> message = read_replication(packet);
        if (!message || (message->object_type != 8 && message->object_type != 9)) continue;
        Wire_Reader reader(message->body);
        if (message->object_type == 9) reader.take(3);
        found.push_back({message->replication_type, message->object_type, reader.u64(), packet.bytes.size()});
    }
    return found;
}

TEST_F(Login, ANewcomerGetsEveryStockpileAndEveryTaskTreeBeforeItsReply) {
    auto a = connect();
    auto b = connect();
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(*a, "ada").result);
    Player* ada = get_player(std::string_view("ada"));
    ASSERT_TRUE(ada && ada->task_manager);
    // Ada's tree: the BuildTask 1 over the GatherTask 10 over the WalkTask 11.
    auto add = [&]<class Kind>(Kind task, task_id id, std::vector<task_id> children) {
        task.task.id = id;
        task.task.owner_id = ada->id;
        task.task.children = std::move(children);
        task_storage_add(ada->task_manager->tasks, task);
    };
    add(WalkTask{}, 11, {});
    add(GatherTask{}, 10, {11});
    add(BuildTask{}, 1, {10});
    Stockpile& stockpile = authoritative_stockpiles[4];
    stockpile.id = 4;
    stockpile.owner_id = ada->id;
    stockpile.capacity = 9;
    a->clear_packets();

    ASSERT_EQ(client_wire::LOGIN_OK, log_in(*b, "bob").result);
    std::vector<Received_Packet> before_reply;
    std::size_t contracts_at = 0;
    for (const Received_Packet& packet : b->packets()) {
        if (packet.type() == client_wire::LOGIN_REPLY) break;
        std::optional<Rpc_Event> event = read_rpc_event(packet);
        if (event && event->id == 8) contracts_at = before_reply.size();
        before_reply.push_back(packet);
    }
    // Every visit of a task sends its subtree, children first: the walk visits the kinds in code order
    // (BuildTask 1, GatherTask 7, WalkTask 12), so the grandchild goes out three times, the root once.
    const Init_Message walk{1, 9, 11, 4 + 59}, gather{1, 9, 10, 4 + 67 + 8}, build{1, 9, 1, 4 + 67 + 8};
    const std::vector<Init_Message> tasks = {walk, gather, build, walk, gather, walk};
    std::vector<Init_Message> expected = {{1, 8, 4, 67}};
    expected.insert(expected.end(), tasks.begin(), tasks.end());
    EXPECT_EQ(expected, stockpile_and_task_messages(before_reply));
    const std::size_t first_stockpile = static_cast<std::size_t>(
        std::find_if(before_reply.begin(), before_reply.end(),
                     [](const Received_Packet& p) { return read_replication(p) && read_replication(p)->object_type == 8; }) -
        before_reply.begin());
    EXPECT_LT(contracts_at, first_stockpile) << "the stockpiles follow the contracts";

    // All of it to the newcomer alone: ada, online, was told of every task as it was made.
    EXPECT_TRUE(stockpile_and_task_messages(received_until_marker(*a)).empty());
    b->clear_packets();

    // A player without tasks and a world without stockpiles send nothing of these.
    reset_authoritative_stockpiles();
    ASSERT_TRUE(task_remove_from_storage(get_task(11)));
    ASSERT_TRUE(task_remove_from_storage(get_task(10)));
    ASSERT_TRUE(task_remove_from_storage(get_task(1)));
    auto c = connect();
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(*c, "cid").result);
    EXPECT_TRUE(stockpile_and_task_messages(received_until_marker(*c)).empty());
}

}  // namespace

namespace {

// Three logins and another player's request in one frame. In a world whose every full login sends more than
// half a frame's share of messages, one login goes a frame: the others wait, with what their connections
// sent after them, and the other player's request is answered at once; past the whole share every other
// frame. A small world takes them all at once.
TEST_F(Login, AFramesFullLoginsSendAtMostItsShareWhileEveryOtherRequestIsAnswered) {
    struct Case {
        const char* world;
        s64 extra_players;
        std::vector<std::vector<bool>> logged_in_after_each_frame;  // ann, bea, cat
    };
    const Case cases[] = {
        {"a small world", 0, {{true, true, true}}},
        {"a world past half the share", LOGIN_MESSAGES_PER_FRAME / 2, {{true, false, false}, {true, true, false}, {true, true, true}}},
        // A frame after one whose login passed the share alone takes none.
        {"a world past the whole share",
         LOGIN_MESSAGES_PER_FRAME,
         {{true, false, false}, {true, false, false}, {true, true, false}, {true, true, false}, {true, true, true}}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.world);
        // Four new accounts a case, from one address: each case starts with the address's whole allowance.
        reset_account_creation_limit();
        // Stored accounts of other names: never logged in, sent to every newcomer.
        for (s64 i = 0; i < c.extra_players; ++i) server->add_player(static_cast<player_id>(100000 + i), false);
        const std::string suffix = std::to_string(round++);
        auto other = connect();
        ASSERT_EQ(client_wire::LOGIN_OK, log_in(*other, "dee" + suffix).result);
        auto ann = connect();
        auto bea = connect();
        auto cat = connect();
        std::vector<ENetPeer*> peers = {server->peer_of(*ann), server->peer_of(*bea), server->peer_of(*cat)};
        ASSERT_TRUE(server->deliver(*ann, {client_packet::login_request("ann" + suffix)}));
        // Its timetable request waits with its login: asked before the login it would be refused.
        ASSERT_TRUE(server->deliver(*bea, {client_packet::login_request("bea" + suffix), client_packet::get_player_timetable()}));
        ASSERT_TRUE(server->deliver(*cat, {client_packet::login_request("cat" + suffix)}));
        for (std::size_t frame = 0; frame < c.logged_in_after_each_frame.size(); ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame + 1));
            other->clear_packets();
            ASSERT_TRUE(server->deliver(*other, {client_packet::get_player_timetable()}));
            process_server_commands();
            std::vector<bool> logged_in;
            for (ENetPeer* peer : peers) logged_in.push_back(record_of(peer) != 0);
            EXPECT_EQ(c.logged_in_after_each_frame[frame], logged_in);
            EXPECT_EQ(1u, events(received_until_marker(*other), timetable_wire::SNAPSHOT_EVENT).size())
                << "the other player's request is answered in the frame it came";
            const std::vector<Received_Packet> to_bea = received_until_marker(*bea);
            // Handled before the login, the request would have been refused, and no snapshot would come with it.
            const bool bea_logged_in_now = logged_in[1] && (frame == 0 || !c.logged_in_after_each_frame[frame - 1][1]);
            EXPECT_EQ(bea_logged_in_now ? 1u : 0u, events(to_bea, timetable_wire::SNAPSHOT_EVENT).size());
        }
        EXPECT_TRUE(server_runtime_state.incoming_packets.empty());
        for (auto* client : {other.get(), ann.get(), bea.get(), cat.get()}) ASSERT_TRUE(client->disconnect(server->frame()));
    }
}

}  // namespace
