/*
 * Runs real discovery nodes against each other over loopback UDP. Loop_Node holds one node with
 * its port and hooks, and probes from the test support speak raw node packets to it. Two kinds of
 * time are in play: the discovery timers read fake_now, which a test sets by hand, while packets
 * travel in real time. A node handles its traffic when server_nodes_update is called on it,
 * directly, through pump or settle, or through the step callback that a waiting probe runs. A test
 * therefore sets the time, pumps until a condition holds, and then checks node records, peer
 * counts and captured log lines.
 */
#include "targets/server/adapters/network/node_discovery.h"

#include "definitions/context.h"
#include "engine/wire/wire_rule.h"
#include "targets/server/adapters/network/node_rpc.h"
#include "tests/support/log_capture.h"
#include "tests/support/node_probe.h"
#include "tests/support/udp_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One settable clock for every discovery of a test.
f64 fake_now = 0.0;
// Returns whatever the test last stored, so a timer can be placed exactly at its bound, or just
// below it, without any waiting.
f64 fake_clock() { return fake_now; }

// Host names a test gives out: "alias-*" is 127.0.0.1, every other name is unknown.
bool alias_resolve(const std::string& host, u32& address) {
    // A name that should resolve needs the prefix: "alias-a" gives an address, "unknown.invalid"
    // fails.
    if (!host.starts_with("alias-")) return false;
    ENetAddress resolved = {};
    enet_address_set_host_ip(&resolved, "127.0.0.1");
    // ENet keeps the host in network byte order, and it is passed on in that form.
    address = resolved.host;
    return true;
}

// A lookup that answers only when the test lets it.
std::atomic<bool> resolver_released{false};
// Ends in failure even once released, so the name stays unknown. The flag is atomic because the
// test sets it from its own thread while a lookup may still be waiting on it.
bool stuck_resolve(const std::string&, u32& address) {
    while (!resolver_released.load()) std::this_thread::sleep_for(1ms);
    address = 0;
    return false;
}

// One discovery node on 127.0.0.1. The constructor picks the port and installs the hooks, start
// opens the network side and the destructor closes it. Step callbacks hold a reference to the
// node, so it has to outlive their use.
struct Loop_Node {
    std::string id;
    u16 port = 0;
    ServerNodeDiscovery discovery;

    // Binding a free port yields a number nobody else holds; the helper goes out of scope here, so
    // that start can bind the same number. A test that wants another resolver replaces the hook
    // before start, because the seeds given to start may need it.
    explicit Loop_Node(std::string node_id) : id(std::move(node_id)) {
        Bound_Udp_Port free_port;
        port = free_port.port();
        discovery.clock = fake_clock;
        discovery.resolve = alias_resolve;
    }
    // Known from construction on, so a test can seed or dial a node that has not started yet.
    Cluster_Endpoint endpoint() const { return {"127.0.0.1", port}; }
    // The advertise endpoint is set here in every case, since a node without one runs as a
    // single-node server and opens no host. False means that the start failed.
    bool start(std::vector<Cluster_Endpoint> seeds = {}) {
        Server_Config config;
        config.node_id = id;
        config.node_advertise = endpoint();
        config.node_seeds = std::move(seeds);
        return server_nodes_start(discovery, config);
    }
    // Null when no record carries the id, so a test dereferences the result only after the node
    // has been heard from.
    ServerNode* node(std::string_view node_id) { return server_node_find_by_id(discovery, node_id); }
    // An id without a record counts as not live, which lets pump poll it before the first contact.
    bool live(std::string_view node_id) {
        ServerNode* found = node(node_id);
        return found && server_node_live(*found);
    }
    // Counts finished connections only. While there is no host the loop ends at once and the
    // result is 0.
    std::size_t connected_peers() const {
        std::size_t count = 0;
        for (std::size_t i = 0; discovery.host && i < discovery.host->peerCount; ++i)
            count += discovery.host->peers[i].state == ENET_PEER_STATE_CONNECTED;
        return count;
    }
    // Also counts slots with a dial or a disconnect still under way. Two connected and three busy
    // peers would mean that a surplus connection is still being set up or torn down.
    std::size_t busy_peers() const {
        std::size_t count = 0;
        for (std::size_t i = 0; discovery.host && i < discovery.host->peerCount; ++i)
            count += discovery.host->peers[i].state != ENET_PEER_STATE_DISCONNECTED;
        return count;
    }
    // The peer at this node of a connection whose far end has the local port.
    ENetPeer* peer_from_port(u16 remote_port) {
        // Matching the port alone is enough because all connections here come from 127.0.0.1.
        // Unlike the counters this does not check the host, so the node must be started and not
        // shut down.
        for (std::size_t i = 0; i < discovery.host->peerCount; ++i) {
            ENetPeer* peer = &discovery.host->peers[i];
            if (peer->state == ENET_PEER_STATE_CONNECTED && peer->address.port == remote_port) return peer;
        }
        return nullptr;
    }
    // Some tests have already shut the node down by then, so the shutdown has to bear a second
    // call.
    ~Loop_Node() { server_nodes_shutdown(discovery); }
};

// Holds what the tests share: the clock reset before each one, the log capture, and the loops that
// drive nodes and probes from the test's single thread.
class NodeDiscovery : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, enet_initialize());
        // The clock is a global, so without this a test would begin at the time the previous one
        // left behind.
        fake_now = 0.0;
    }
    void TearDown() override { context().temporary_storage.reset(); }

    // Updates every node and services every probe until `done` holds (real time, bounded).
    static bool pump(const std::vector<Loop_Node*>& nodes, const std::function<bool()>& done, std::vector<Test_Client*> probes = {},
                     std::chrono::milliseconds timeout = 5s) {
        // The limit is taken from the steady clock, because fake_now stands still while a test
        // waits.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (Loop_Node* node : nodes) server_nodes_update(node->discovery);
            for (Test_Client* probe : probes) probe->service_once();
            // Asked after every node and probe had a turn, and before the deadline, so the last
            // pass still counts. The condition may do work of its own, such as servicing a further
            // ENet host.
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Lets the network run a little without waiting for anything in particular.
    static void settle(const std::vector<Loop_Node*>& nodes, std::vector<Test_Client*> probes = {}, int rounds = 60) {
        // Meant for checks that something did not happen: 60 rounds of at least 1 ms give a late
        // packet, dial or log line about 60 ms to show itself.
        for (int i = 0; i < rounds; ++i) {
            for (Loop_Node* node : nodes) server_nodes_update(node->discovery);
            for (Test_Client* probe : probes) probe->service_once();
            std::this_thread::sleep_for(1ms);
        }
    }
    // A probe waits on the same thread that drives the node, so its wait must run this callback or
    // the node would not get to answer.
    static Test_Client::Step step(Loop_Node& node) {
        return [&node] { server_nodes_update(node.discovery); };
    }
    // A probe connected to the node, its HELLO answered.
    static bool hello_from(Test_Client& probe, Loop_Node& node, std::string_view id, u16 port = 40000) {
        // Stops at the first failing step. The MEMBERSHIP waited for is the node's answer to the
        // hello, so on return the sender's record exists. The port is only what the hello
        // advertises; the probe's real one is local_port().
        return probe.connect(node.port, step(node)) && probe.send(node_packet::hello(id, "127.0.0.1", port)) &&
               probe.wait_for_type(node_wire::MEMBERSHIP, 1, step(node));
    }

    Log_Capture capture;
};

// The seeds form a chain, b to a and c to b, so a and c can learn of each other only through b.
TEST_F(NodeDiscovery, ThreeNodesFindEachOtherWithOneConnectionPerPair) {
    Loop_Node a("a"), b("b"), c("c");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start({a.endpoint()}));
    ASSERT_TRUE(c.start({b.endpoint()}));
    std::vector<Loop_Node*> all = {&a, &b, &c};
    ASSERT_TRUE(pump(all, [&] { return a.live("b") && b.live("a") && b.live("c") && c.live("b"); }));
    // c heard of a from b's membership; the dial waits for the reconnection pass.
    fake_now = 2.0;
    // Each node has two others. Two connected and also just two busy peers therefore mean one
    // connection per pair, with no duplicate still closing.
    ASSERT_TRUE(pump(all, [&] {
        return a.live("b") && a.live("c") && b.live("a") && b.live("c") && c.live("a") && c.live("b") && a.connected_peers() == 2 &&
               b.connected_peers() == 2 && c.connected_peers() == 2 && a.busy_peers() == 2 && b.busy_peers() == 2 && c.busy_peers() == 2;
    })) << capture.text();
    // All three nodes write to the same capture, and each id joins at the two others, hence two
    // lines per id.
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_EQ(2u, capture.matching(std::string("[Info] [Network] Node discovery: node joined id=") + id + " endpoint=127.0.0.1:").size())
            << capture.text();
    }
    // The node list leaves out the node itself: two records plus a make three.
    EXPECT_EQ(3u, a.discovery.nodes.size() + 1);
    // The membership does include the node itself, as its first entry.
    std::vector<ServerNodeInfo> members = server_node_collect_membership(c.discovery);
    ASSERT_EQ(3u, members.size());
    EXPECT_EQ((ServerNodeInfo{"c", c.endpoint()}), members[0]);
    EXPECT_TRUE(capture.matching("Warning").empty()) << capture.text();
}

// Loop_Node cannot be used here because its start sets an advertise endpoint. A seed is configured
// all the same, to show that it is neither recorded nor dialled; update and shutdown then have to
// cope with a null host.
TEST_F(NodeDiscovery, WithoutAnAdvertiseHostOnlyTheSingleNodeLineAndNothingElse) {
    ServerNodeDiscovery discovery;
    discovery.clock = fake_clock;
    Server_Config config;
    config.node_seeds = {{"127.0.0.1", 9}};
    ASSERT_TRUE(server_nodes_start(discovery, config));
    server_nodes_update(discovery);
    server_nodes_shutdown(discovery);
    EXPECT_EQ(std::vector<std::string>{"[Info] [Network] Node discovery: single-node server (no node advertise endpoint configured).\n"},
              capture.lines());
    EXPECT_EQ(nullptr, discovery.host);
    EXPECT_TRUE(discovery.nodes.empty());
}

TEST_F(NodeDiscovery, APortInUseFailsTheStartWithItsLine) {
    // Stays in scope to the end, so the bind inside server_nodes_start meets a port that is still
    // held.
    Bound_Udp_Port taken;
    ServerNodeDiscovery discovery;
    discovery.clock = fake_clock;
    Server_Config config;
    config.node_id = "a";
    config.node_advertise = {"127.0.0.1", taken.port()};
    EXPECT_FALSE(server_nodes_start(discovery, config));
    // The port's line, and one with the system's reason.
    EXPECT_EQ((std::vector<std::string>{"[Error] [Network] Node discovery: could not bind server-to-server host on port " +
                                            std::to_string(taken.port()) + ".\n",
                                        "[Warning] [Network] UDP port " + std::to_string(taken.port()) +
                                            " could not be bound: Address already in use.\n"}),
              capture.lines());
}

// Each timer fires at its bound and not just below it.
TEST_F(NodeDiscovery, HeartbeatsStalenessAndReconnectionEachStartAtTheirBound) {
    Bound_Udp_Port silent;  // held: dials to it are never answered
    Loop_Node a("a");
    ASSERT_TRUE(a.start({{"127.0.0.1", silent.port()}}));
    ServerNode* seed = server_node_find_by_endpoint(a.discovery, {"127.0.0.1", silent.port()});
    ASSERT_NE(nullptr, seed);
    // The start has already dialled the seed, and as nobody answers, the attempt stays pending on
    // this peer.
    ASSERT_NE(nullptr, seed->peer);

    // Heard first at 0.25: its silence counts from there (a time of 0 would mean never heard).
    fake_now = 0.25;
    Test_Client probe;
    ASSERT_TRUE(hello_from(probe, a, "p"));
    // Counts the beats received since the connection began, so the table below holds running
    // totals. Servicing the probe first lets a poll see packets that have just arrived.
    auto heartbeats = [&] {
        probe.service_once();
        std::size_t count = 0;
        for (const Received_Packet& packet : probe.packets()) count += read_node_heartbeat(packet) == std::optional<std::string>("a");
        return count;
    };
    // What must hold once the clock reads `at`; new_attempt means that the seed was dialled at
    // exactly that time.
    struct Step_Case {
        f64 at;
        std::size_t heartbeats;
        bool stale;
        bool new_attempt;
    };
    // Beats fall due at 1.0 and 2.0, and the seed is dialled again at 2.0. The jump to 10.249
    // brings one more beat, not eight, and one more dial. At 10.25 p has been silent for exactly
    // 10 seconds, counted from 0.25, and turns stale; both numbers are exact in binary, so
    // rounding cannot shift the bound.
    const Step_Case steps[] = {
        {0.999, 0, false, false},
        {1.0, 1, false, false},
        {1.999, 1, false, false},
        {2.0, 2, false, true},
        {10.249, 3, false, true},
        {10.25, 3, true, false},
    };
    for (const Step_Case& s : steps) {
        fake_now = s.at;
        // Taken before the update, which may replace the peer with that of a new dial.
        ENetPeer* attempt_before = seed->peer;
        server_nodes_update(a.discovery);
        EXPECT_TRUE(probe.wait_until([&] { return heartbeats() >= s.heartbeats; }, step(a), 2s)) << s.at;
        // The wait above ends as soon as the expected total is reached; the extra rounds give a
        // beat too many the time to arrive before the exact comparison.
        settle({&a}, {&probe}, 20);
        EXPECT_EQ(s.heartbeats, heartbeats()) << s.at;
        EXPECT_EQ(s.stale, a.node("p")->stale) << s.at;
        EXPECT_EQ(s.new_attempt, seed->last_connect_attempt == s.at) << s.at;
        // A new attempt gives up the pending one for a peer of its own.
        if (!s.new_attempt) {
            EXPECT_EQ(attempt_before, seed->peer) << s.at;
        }
    }
    // The settling rounds went on updating while p was stale, so one line shows that the warning
    // comes with the change and not with each pass.
    EXPECT_EQ(1u, capture.matching("[Warning] [Network] Node discovery: node stale id=p.").size());
    // The stale node is still connected; its heartbeat makes it live without a joined line.
    ASSERT_TRUE(probe.send(node_packet::heartbeat("p")));
    ASSERT_TRUE(pump({&a}, [&] { return a.live("p"); }, {&probe}));
    EXPECT_EQ(1u, capture.matching("node joined id=p").size());
}

// The node port is open to anyone: each refused or malformed packet gets its line and changes nothing else.
TEST_F(NodeDiscovery, RefusedAndMalformedPacketsGetTheirLineAndNothingMore) {
    Loop_Node a("a");
    ASSERT_TRUE(a.start());
    // One packet and its expected outcome. With hello_first the probe is known as p before the
    // packet goes out; without it the node sees an unknown peer.
    struct Case {
        const char* name;
        bool hello_first;
        Bytes packet;
        const char* line;  // null: no line at all
        bool disconnected;
    };
    // The port comes last in a hello, so one byte less leaves it half there.
    Bytes short_hello = node_packet::hello("p", "127.0.0.1", 1);
    short_hello.pop_back();
    // Types 0 and 5 lie just outside the known 1 to 4 and are dropped silently. After type 4 come
    // two bytes of RPC id, low byte first: {4, 2, 0} asks for RPC 2, while {4, 1, 0} is a debug
    // ping without its message. {3, 1, 0} is a heartbeat whose eight-byte id count breaks off
    // after two bytes.
    const Case cases[] = {
        {"zero bytes", false, {}, "[Warning] [Network] Node discovery: dropping malformed packet.", false},
        {"type 0", false, {0}, nullptr, false},
        {"type 5", false, {5, 1, 2}, nullptr, false},
        {"short hello", false, short_hello, "[Warning] [Network] Dropping malformed node packet type=HELLO from node=<unknown>.", false},
        {"version 2", false, node_packet::hello("p", "127.0.0.1", 1, 2),
         "[Warning] [Network] Node discovery: rejecting node p with protocol version 2.", true},
        {"self id", false, node_packet::hello("a", "127.0.0.1", 1), "[Warning] [Network] Node discovery: rejecting duplicate/self node id a.", true},
        {"empty id", false, node_packet::hello("", "", 0), "[Warning] [Network] Node discovery: rejecting node with invalid id ''.", true},
        {"id outside the rule", false, node_packet::hello("p q", "h", 1),
         "[Warning] [Network] Node discovery: rejecting node with invalid id 'p q'.", true},
        {"membership of 4097", false, node_packet::membership_with_count(4097, {}),
         "[Warning] [Network] Dropping malformed node packet type=MEMBERSHIP from node=<unknown>.", false},
        {"membership before hello", false, node_packet::membership({{"x", "127.0.0.1", 9}}),
         "[Warning] [Network] Node discovery: ignoring membership from peer 127.0.0.1:", false},
        {"heartbeat before hello", false, node_packet::heartbeat("x"), nullptr, false},
        {"node rpc before hello", false, node_packet::debug_ping("hi"),
         "[Warning] [Network] Node discovery: dropping node RPC from unknown/stale peer.", false},
        {"node rpc of id 2", true, Bytes{4, 2, 0}, nullptr, false},
        {"ping without message", true, Bytes{4, 1, 0}, "[Warning] [Network] Dropping malformed node packet type=NODE_RPC from node=p.", false},
        {"short heartbeat", true, Bytes{3, 1, 0}, "[Warning] [Network] Dropping malformed node packet type=HEARTBEAT from node=p.", false},
        {"debug ping", true, node_packet::debug_ping("hi"), "[Info] [Network] Node RPC debug ping from p: hi", false},
    };
    for (const Case& c : cases) {
        // A connection of its own and a second apart: the lines of one peer are held to one a second.
        fake_now += 1.0;
        Test_Client probe;
        if (c.hello_first) ASSERT_TRUE(hello_from(probe, a, "p")) << c.name;
        else ASSERT_TRUE(probe.connect(a.port, step(a))) << c.name;
        // The node sends its own HELLO on a new connection without waiting for one. Having it here
        // means that the connection stands at both ends before the capture is cleared.
        ASSERT_TRUE(probe.wait_for_type(node_wire::HELLO, 1, step(a))) << c.name;
        // Counted after a possible first hello, so p is already in the number.
        std::size_t nodes_before = a.discovery.nodes.size();
        capture.clear();
        ASSERT_TRUE(probe.send(c.packet)) << c.name;
        if (c.disconnected) {
            ASSERT_TRUE(probe.wait_for_disconnect(step(a))) << c.name;
        } else {
            // The acknowledgement shows that the packet has reached the node's ENet host; the
            // settling rounds then give the node time to act on it.
            ASSERT_TRUE(probe.wait_for_sends_acknowledged(step(a))) << c.name;
        }
        settle({&a}, {&probe}, 30);
        std::vector<std::string> lines = capture.lines();
        if (c.line) {
            ASSERT_EQ(1u, lines.size()) << c.name << "\n" << capture.text();
            // Position 0 makes the expected text a prefix, since some lines go on with the peer's
            // port, which differs from run to run.
            EXPECT_EQ(0u, lines[0].find(c.line)) << c.name << ": " << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.name << "\n" << capture.text();
        }
        EXPECT_EQ(c.disconnected, probe.disconnected()) << c.name;
        EXPECT_EQ(nodes_before, a.discovery.nodes.size()) << c.name;
        // The opening hello earns one MEMBERSHIP. The packet under test must not bring another.
        std::size_t replies = probe.of_type(node_wire::MEMBERSHIP).size();
        EXPECT_EQ(c.hello_first ? 1u : 0u, replies) << c.name;
        // Gone politely, so that no peer of an earlier case is left to time out in a later one.
        if (!probe.disconnected()) {
            EXPECT_TRUE(probe.disconnect(step(a))) << c.name;
        }
        settle({&a}, {}, 10);
    }
}

// A node's HELLO on a new connection moves it there and ends the old one; a HELLO under another id takes
// the peer from the node it spoke for; a repeated HELLO is only answered.
TEST_F(NodeDiscovery, HellosMoveRebindAndRepeatWithoutGrowingTheList) {
    Loop_Node a("a");
    ASSERT_TRUE(a.start());
    fake_now = 0.5;
    Test_Client first;
    ASSERT_TRUE(hello_from(first, a, "p"));
    ASSERT_TRUE(first.send(node_packet::hello("p", "127.0.0.1", 40000)));
    ASSERT_TRUE(first.wait_for_type(node_wire::MEMBERSHIP, 2, step(a)));
    // The repeated hello was answered, as the second MEMBERSHIP shows, but it is no second join.
    // The space after p keeps out ids that merely begin with p.
    EXPECT_EQ(1u, capture.matching("node joined id=p ").size());

    // Well after the first binding: the newer connection wins and the older one is ended.
    fake_now = 5.0;
    Test_Client second;
    ASSERT_TRUE(hello_from(second, a, "p"));
    EXPECT_TRUE(first.wait_for_disconnect(step(a)));
    ASSERT_TRUE(a.live("p"));
    // Both connections spoke for p, so the probe's local port is what tells which of them the
    // record now uses.
    EXPECT_EQ(a.peer_from_port(second.local_port()), a.node("p")->peer);
    EXPECT_EQ(1u, a.discovery.nodes.size());
    EXPECT_EQ(1u, capture.matching("node joined id=p ").size());

    fake_now = 6.0;
    // The connection that spoke for p now names itself q, so p is left without a peer.
    ASSERT_TRUE(second.send(node_packet::hello("q", "127.0.0.1", 40001)));
    ASSERT_TRUE(pump({&a}, [&] { return a.live("q"); }, {&second}));
    EXPECT_FALSE(a.node("p")->connected);
    EXPECT_EQ(nullptr, a.node("p")->peer);
    EXPECT_EQ(1u, capture.matching("[Info] [Network] Node discovery: node disconnected id=p.").size());
    // p keeps its record, marked as disconnected, beside the new one for q.
    EXPECT_EQ(2u, a.discovery.nodes.size());
    EXPECT_TRUE(capture.matching("Warning").empty()) << capture.text();
}

TEST_F(NodeDiscovery, ANodeRpcFromAStaleNodeIsRefusedAndALiveOneRestoresTheContextEveryTime) {
    Loop_Node a("a");
    ASSERT_TRUE(a.start());
    fake_now = 0.5;
    Test_Client probe;
    ASSERT_TRUE(hello_from(probe, a, "p"));
    // Last heard at 0.5, p reaches exactly 10 seconds of silence here.
    fake_now = 10.5;
    server_nodes_update(a.discovery);
    ASSERT_TRUE(a.node("p")->stale);
    fake_now = 11.0;
    capture.clear();
    ASSERT_TRUE(probe.send(node_packet::debug_ping("late")));
    ASSERT_TRUE(probe.wait_for_sends_acknowledged(step(a)));
    settle({&a}, {&probe}, 20);
    EXPECT_EQ(std::vector<std::string>{"[Warning] [Network] Node discovery: dropping node RPC from unknown/stale peer.\n"}, capture.lines());
    EXPECT_EQ(nullptr, context().network_node);

    // Goes ahead of the ping because it is what makes p live again; without it the second ping
    // would be refused like the first.
    ASSERT_TRUE(probe.send(node_packet::heartbeat("p")));
    fake_now = 12.0;
    ASSERT_TRUE(probe.send(node_packet::debug_ping("back")));
    ASSERT_TRUE(pump({&a}, [&] { return capture.contains("Node RPC debug ping from p: back"); }, {&probe}));
    // The ping from p has been handled by now, and the context's network node is null again as it
    // was before.
    EXPECT_EQ(nullptr, context().network_node);
}

TEST_F(NodeDiscovery, AHeartbeatNamesARecordKnownOnlyByItsEndpoint) {
    Bound_Udp_Port listen_port;
    u16 port = listen_port.port();
    // Given up so that the ENet host created below can bind the same number.
    listen_port.release();
    ENetAddress address = {};
    address.host = ENET_HOST_ANY;
    address.port = port;
    ENetHost* listener = enet_host_create(&address, 4, 2, 0, 0);
    ASSERT_NE(nullptr, listener);
    Loop_Node a("a");
    ASSERT_TRUE(a.start({{"127.0.0.1", port}}));
    ENetPeer* far = nullptr;
    // Plays the far end by hand and reports whether the dial from a has arrived. The zero timeout
    // keeps it from blocking pump, and a received packet belongs to the receiver, which has to
    // destroy it.
    auto service_listener = [&] {
        ENetEvent event;
        while (enet_host_service(listener, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) far = event.peer;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        }
        return far != nullptr;
    };
    ASSERT_TRUE(pump({&a}, service_listener));
    Bytes heartbeat = node_packet::heartbeat("x1");
    // ENet copies the bytes into the packet and takes the packet over once it is queued. It leaves
    // when the listener is next serviced, which the condition below does.
    enet_peer_send(far, 0, enet_packet_create(heartbeat.data(), heartbeat.size(), ENET_PACKET_FLAG_RELIABLE));
    ASSERT_TRUE(pump({&a}, [&] { service_listener(); return a.node("x1") != nullptr; }));
    ServerNode* named = a.node("x1");
    // A heartbeat carries an id but no endpoint. The endpoint found here is the seed's, so the id
    // was written into that record, and the list still has one entry.
    EXPECT_TRUE(server_node_endpoints_equal({"127.0.0.1", port}, named->advertise));
    // The far end has sent no hello, and a heartbeat does not stand in for one.
    EXPECT_FALSE(named->connected);
    EXPECT_FALSE(named->stale);
    EXPECT_EQ(1u, a.discovery.nodes.size());
    server_nodes_shutdown(a.discovery);
    enet_host_destroy(listener);
}

TEST_F(NodeDiscovery, ShutdownLeavesNoPeerAndLogsNothing) {
    Loop_Node a("a"), b("b");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start({a.endpoint()}));
    Test_Client probe;
    // This probe says no hello, so the shutdown must also reach a peer that has no node record.
    ASSERT_TRUE(probe.connect(a.port, step(a)));
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.live("b") && b.live("a"); }, {&probe}));
    capture.clear();
    server_nodes_shutdown(a.discovery);
    EXPECT_EQ(nullptr, a.discovery.host);
    // Peers belong to the ENet host, so a record that kept its pointer would point into memory
    // that went with the host.
    for (ServerNode& node : a.discovery.nodes) {
        EXPECT_EQ(nullptr, node.peer);
        EXPECT_FALSE(node.connected);
    }
    server_nodes_update(a.discovery);
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
    // The others hear of it at once.
    EXPECT_TRUE(probe.wait_for_disconnect({}, 5s));
    // The clock has stayed at 0, so b cannot have found a stale; the flag falls because the
    // connection itself ended.
    EXPECT_TRUE(pump({&b}, [&] { return !b.node("a")->connected; }));
}

// A seed written as a name where the node advertises an address: once answered, the record of the name is
// not dialled again while that node is connected.
TEST_F(NodeDiscovery, ASeedNamedByOtherTextStopsBeingDialled) {
    Loop_Node a("a"), b("b");
    ASSERT_TRUE(a.start());
    // The name leads to the address where a listens, but a's hello advertises 127.0.0.1. b thus
    // holds one record for the name and another for the id a.
    Cluster_Endpoint alias{"alias-a", a.port};
    ASSERT_TRUE(b.start({alias}));
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.live("b") && b.live("a"); }));
    ServerNode* by_name = server_node_find_by_endpoint(b.discovery, alias);
    ASSERT_NE(nullptr, by_name);
    // This link ties the name's record to the node that answered the dial.
    EXPECT_EQ(b.node("a"), by_name->answered_by);
    f64 attempt = by_name->last_connect_attempt;
    // Each step lies a full reconnection interval of 2 seconds after the last, so a name still
    // being dialled would get a new attempt time at each of them.
    for (f64 at : {2.0, 4.0, 6.0, 8.0}) {
        fake_now = at;
        settle({&a, &b}, {}, 30);
    }
    EXPECT_EQ(attempt, by_name->last_connect_attempt);
    EXPECT_EQ(nullptr, by_name->peer);
    EXPECT_EQ(1u, a.connected_peers());
    EXPECT_EQ(1u, b.connected_peers());
    // Others are told the endpoint that a advertises, not the text under which b happened to find
    // it.
    for (const ServerNodeInfo& member : server_node_collect_membership(b.discovery)) EXPECT_NE("alias-a", member.advertise.host);
    EXPECT_TRUE(capture.matching("rejecting").empty()) << capture.text();
}

TEST_F(NodeDiscovery, DialsCrossingEachOtherLeaveOneConnectionAtBothEnds) {
    Loop_Node a("a"), b("b");
    ASSERT_TRUE(a.start());
    // a dials b before b's host exists; b dials a as it starts; both dials meet.
    ASSERT_TRUE(server_node_connect_endpoint(a.discovery, b.endpoint(), fake_now));
    ASSERT_TRUE(b.start({a.endpoint()}));
    // One busy peer at each end means that the surplus connection is gone completely, not merely
    // closing.
    ASSERT_TRUE(pump({&a, &b}, [&] {
        return a.live("b") && b.live("a") && a.busy_peers() == 1 && b.busy_peers() == 1;
    })) << capture.text();
    // Longer than usual, to catch the ends disagreeing later and closing the connection that was
    // kept.
    settle({&a, &b}, {}, 100);
    EXPECT_TRUE(a.live("b"));
    EXPECT_TRUE(b.live("a"));
    EXPECT_EQ(1u, a.connected_peers());
    EXPECT_EQ(1u, b.connected_peers());
    // The one kept is the one the lower id dialled, at both ends.
    ENetPeer* at_a = a.node("b")->peer;
    ENetPeer* at_b = b.node("a")->peer;
    // peer_states runs parallel to ENet's peer array, so a peer's offset from the start of that
    // array is its index. As a sorts before b, its end is the one that dialled.
    EXPECT_TRUE(a.discovery.peer_states[static_cast<std::size_t>(at_a - a.discovery.host->peers)].dialled);
    EXPECT_FALSE(b.discovery.peer_states[static_cast<std::size_t>(at_b - b.discovery.host->peers)].dialled);
}

TEST_F(NodeDiscovery, AnAttemptThatTimesOutAfterItsNodeWentLiveLeavesTheNodeLive) {
    Bound_Udp_Port silent;
    Loop_Node a("a");
    Cluster_Endpoint endpoint{"127.0.0.1", silent.port()};
    ASSERT_TRUE(a.start({endpoint}));
    ServerNode* node = server_node_find_by_endpoint(a.discovery, endpoint);
    ENetPeer* attempt = node->peer;
    ASSERT_NE(nullptr, attempt);
    // Shortens ENet's timeout for this one peer to between 50 and 200 ms of real time, so the
    // unanswered dial ends during the test.
    enet_peer_timeout(attempt, 1, 50, 200);
    Test_Client probe;
    ASSERT_TRUE(probe.connect(a.port, step(a)));
    // Advertises the very endpoint that a is still dialling, so the hello matches the seed's
    // record while its attempt is pending.
    ASSERT_TRUE(probe.send(node_packet::hello("n", "127.0.0.1", silent.port())));
    ASSERT_TRUE(pump({&a}, [&] { return a.live("n"); }, {&probe}));
    // The same record, now with an id; no second one was added.
    EXPECT_EQ(node, a.node("n"));
    // The end of this attempt must not touch the node, which by now is reached through the probe's
    // connection.
    ASSERT_TRUE(pump({&a}, [&] { return attempt->state == ENET_PEER_STATE_DISCONNECTED; }, {&probe}, 10s));
    settle({&a}, {&probe}, 20);
    EXPECT_TRUE(a.live("n"));
    EXPECT_TRUE(capture.matching("node disconnected").empty()) << capture.text();
}

TEST_F(NodeDiscovery, FreshIdsAndEndpointsWithoutEndLeaveTheListAtItsCapacity) {
    Loop_Node a("a");
    ASSERT_TRUE(a.start());
    Test_Client probe;
    ASSERT_TRUE(probe.connect(a.port, step(a)));
    ENetPeer* peer = a.peer_from_port(probe.local_port());
    ASSERT_NE(nullptr, peer);
    // Every round brings a new id and a new endpoint over the same peer: i = 501 gives n501 at
    // 10.1.2.1. The handler is called directly, with no packet sent.
    for (int i = 0; i < 5000; ++i) {
        Bytes hello = node_packet::hello("n" + std::to_string(i), "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), 7);
        Packet reader;
        // Starts one byte in, past the type, because the handlers read what follows it.
        packet_reader_init(reader, hello.data() + 1, static_cast<s64>(hello.size() - 1));
        server_node_handle_hello(a.discovery, peer, reader);
        context().temporary_storage.reset();
    }
    EXPECT_EQ(NODE_LIST_CAPACITY, a.discovery.nodes.size());
    std::vector<Node_Member> members;
    // 4096 is the highest count the member reader accepts, so the entries get as far as the full
    // list. The hosts repeat after 250 but the port i + 1 does not, which keeps the endpoints
    // distinct.
    for (int i = 0; i < 4096; ++i) members.push_back({"m" + std::to_string(i), "10.2.0." + std::to_string(i % 250), static_cast<std::uint16_t>(i + 1)});
    Bytes membership = node_packet::membership(members);
    Packet reader;
    packet_reader_init(reader, membership.data() + 1, static_cast<s64>(membership.size() - 1));
    server_node_handle_membership(a.discovery, peer, static_cast<ServerNode*>(peer->data), reader);
    EXPECT_EQ(NODE_LIST_CAPACITY, a.discovery.nodes.size());
    // One line for both floods together, not one for each entry.
    EXPECT_EQ(1u, capture.matching("Node discovery: the node list is full").size());
}

TEST_F(NodeDiscovery, AResolveThatNeverAnswersStallsNeitherAFrameNorTheShutdown) {
    // The flag is a global that this test leaves set, so a repeated run has to clear it first.
    resolver_released = false;
    Loop_Node a("a");
    a.discovery.resolve = stuck_resolve;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.start({{"never-answers.invalid", 9}, {"another.invalid", 9}}));
    for (f64 at : {0.5, 2.0, 4.0}) {
        fake_now = at;
        server_nodes_update(a.discovery);
    }
    // A lookup on this thread would hang the first call for good, because the flag is set only
    // after the shutdown.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    auto stopping = std::chrono::steady_clock::now();
    server_nodes_shutdown(a.discovery);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    // Set last, so that the shutdown had to return while the lookup was still waiting, and the
    // lookup can then end.
    resolver_released = true;
    EXPECT_TRUE(capture.matching("could not resolve").empty());
}

TEST_F(NodeDiscovery, AnUnknownNameIsWarnedAboutOnceASecondWithTheCountOfTheRest) {
    Loop_Node a("a");
    ASSERT_TRUE(a.start({{"unknown.invalid", 9}}));
    // The failed lookup may be reported by a later update than the one that asked for it, so the
    // test pumps until the line shows.
    ASSERT_TRUE(pump({&a}, [&] { return capture.contains("could not resolve"); }));
    EXPECT_EQ(1u, capture.matching("[Warning] [Network] Node discovery: could not resolve seed unknown.invalid:9.").size());
}

TEST_F(NodeDiscovery, APeerPastTheMalformedLimitIsDisconnectedAndItsHeldBackLinesAreCounted) {
    Loop_Node a("a");
    ASSERT_TRUE(a.start());
    Test_Client probe;
    ASSERT_TRUE(probe.connect(a.port, step(a)));
    // Runs up to and including the limit, so it sends one empty packet more than is allowed.
    for (int i = 0; i <= NODE_MALFORMED_LIMIT; ++i) ASSERT_TRUE(probe.send({}));
    ASSERT_TRUE(probe.wait_for_disconnect(step(a)));
    // The held-back lines are told when the peer's slot is given up.
    ASSERT_TRUE(pump({&a}, [&] { return capture.contains("more line(s)"); }, {&probe}));
    EXPECT_EQ(1u, capture.matching("Node discovery: dropping malformed packet.").size()) << capture.text();
    EXPECT_EQ(1u, capture.matching("after 17 malformed packets").size()) << capture.text();
    // Of 17 malformed lines one was logged and 16 were held back, since the clock stays at 0 and a
    // peer gets one line a second.
    EXPECT_EQ(1u, capture.matching("[Warning] [Network] Node discovery: 16 more line(s) about peer 127.0.0.1:").size()) << capture.text();
}

TEST_F(NodeDiscovery, APeerThatNeverSaysHelloIsDisconnectedAfterTenSeconds) {
    Loop_Node a("a");
    ASSERT_TRUE(a.start());
    Test_Client probe;
    ASSERT_TRUE(probe.connect(a.port, step(a)));
    // The connection was made at time 0, so this is just below the bound and 10.0 is exactly on
    // it.
    fake_now = 9.999;
    settle({&a}, {&probe}, 20);
    EXPECT_FALSE(probe.disconnected());
    fake_now = 10.0;
    EXPECT_TRUE(probe.wait_for_disconnect(step(a)));
    EXPECT_EQ(1u, capture.matching("that sent no hello").size());
}

}  // namespace
