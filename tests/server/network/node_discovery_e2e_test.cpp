/*
 * Runs up to three real servers as nodes on loopback and checks how they find each other, drop a
 * silent member, take it back and turn away bad packets. Node_Server ties a server to its id and
 * its reserved node port, and scripted Test_Clients speak the node protocol to that port. Results
 * are read from the servers' console output and from MEMBERSHIP packets. Nothing is collected in
 * the background, so waits on several parties go through wait_for, which must be given each probe
 * that has to stay connected. Two further tests cover a node port already in use and a server
 * without node settings.
 */
#include "tests/support/node_probe.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// One server as a node: its node port on 127.0.0.1, held free until the server starts.
struct Node_Server {
    std::string id;
    // Reserved on construction, so endpoint() can be handed to other nodes as a seed and used in
    // expected lines before and after the start.
    Bound_Udp_Port node_port;
    Server_Run run;

    explicit Node_Server(std::string node_id) : id(std::move(node_id)) {}
    std::string endpoint() const { return "127.0.0.1:" + node_port.port_text(); }
    // The environment has to be filled in before run.start(). With empty seeds the variable is
    // left out altogether, not set to an empty value. Callers wrap this in
    // ASSERT_NO_FATAL_FAILURE, since a failed start only returns from here.
    void start(const std::string& seeds) {
        run.extra_environment = {{"FOBBLES_NODE_ID", id}, {"FOBBLES_NODE_ADVERTISE", endpoint()}};
        if (!seeds.empty()) run.extra_environment["FOBBLES_NODE_SEEDS"] = seeds;
        // The server binds this port itself, so the reservation has to go first, and as late as
        // possible to keep others off the port. ATakenAdvertisePort below shows what a port still
        // held leads to: exit code 1.
        node_port.release();
        run.start();
    }
    const std::string& out() const { return run.process->out(); }
};

// The closing full stop is part of the text, so an endpoint ending in :5001 does not match a line
// for :50012.
std::string joined(const std::string& id, const Node_Server& node) {
    return "[Info] [Network] Node discovery: node joined id=" + id + " endpoint=" + node.endpoint() + ".";
}

// Collects every server's output and services every probe until `done` holds: a probe that is not serviced
// would stop acknowledging, and its node would drop it for that rather than for its silence.
bool wait_for(const std::vector<Node_Server*>& servers, const std::vector<Test_Client*>& probes, const std::function<bool()>& done,
              std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        for (Test_Client* probe : probes) probe->service_once();
        // The text is one no server is expected to print; the call is made for its 10 ms of
        // reading, and its result is ignored. With three servers a round takes about 30 ms, which
        // is how long a probe goes between two services.
        for (Node_Server* server : servers) server->run.process->wait_for_output("\x01", 10ms);
    }
    return true;
}

// Keeps the order of the packet. One that does not read as a membership gives an empty list, so
// callers check for that before taking the first id.
std::vector<std::string> member_ids(const Received_Packet& packet) {
    std::vector<std::string> ids;
    if (auto members = read_node_membership(packet)) {
        for (const Node_Member& member : *members) ids.push_back(member.id);
    }
    return ids;
}

class NodeDiscoveryE2e : public testing::Test {
protected:
    // Starts no server: each test needs different node settings, and these must be in place before
    // the start.
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }
};

// A alone, B seeds A, C seeds B only; C learns A from B's membership. A stopped C stops counting; once A has
// seen it go, C comes back through the reconnection pass. A scripted probe plays a node towards A.
TEST_F(NodeDiscoveryE2e, ThreeNodesFindEachOtherLoseAStoppedOneAndTakeItBack) {
    Node_Server a("a"), b("b"), c("c");
    ASSERT_NO_FATAL_FAILURE(a.start(""));
    ASSERT_TRUE(a.run.wait_for_ready()) << a.out();
    ASSERT_NO_FATAL_FAILURE(b.start(a.endpoint()));
    // Started without waiting for b, so c's only seed may not be listening yet when c first looks
    // for it.
    ASSERT_NO_FATAL_FAILURE(c.start(b.endpoint()));
    ASSERT_TRUE(b.run.wait_for_ready()) << b.out();
    ASSERT_TRUE(c.run.wait_for_ready()) << c.out();
    std::vector<Node_Server*> all = {&a, &b, &c};
    // Six lines are awaited, both other nodes on each of the three. At least one of each is asked
    // for, so a repeated join does no harm.
    ASSERT_TRUE(wait_for(all, {}, [&] {
        return count_of(a.out(), joined("b", b)) >= 1 && count_of(a.out(), joined("c", c)) >= 1 && count_of(b.out(), joined("a", a)) >= 1 &&
               count_of(b.out(), joined("c", c)) >= 1 && count_of(c.out(), joined("a", a)) >= 1 && count_of(c.out(), joined("b", b)) >= 1;
    })) << a.out() << b.out() << c.out();
    EXPECT_THAT(a.out(), HasSubstr("[Info] [Network] Node discovery: node id=a advertise=" + a.endpoint() + " seeds=[]."));
    EXPECT_THAT(c.out(), HasSubstr("[Info] [Network] Node discovery: node id=c advertise=" + c.endpoint() + " seeds=[" + b.endpoint() + "]."));

    // The probe says who it is and gets a's list, a first.
    Test_Client probe;
    ASSERT_TRUE(probe.connect(a.node_port.port()));
    ASSERT_TRUE(probe.send(node_packet::hello("probe", "127.0.0.1", 1)));
    ASSERT_TRUE(probe.wait_for_type(node_wire::MEMBERSHIP));
    std::vector<std::string> first = member_ids(probe.of_type(node_wire::MEMBERSHIP)[0]);
    ASSERT_FALSE(first.empty());
    // Only a's own place is fixed; b and c are compared without regard to order.
    EXPECT_EQ("a", first[0]);
    EXPECT_THAT(first, testing::UnorderedElementsAre("a", "b", "c", "probe"));

    // c stops answering; the probe stays connected and says nothing.
    ASSERT_EQ(0, kill(c.run.process->pid(), SIGSTOP));
    // Either line counts, because a node may report c as stale or as disconnected first.
    auto gone = [](const Node_Server& node) {
        return count_of(node.out(), "Node discovery: node stale id=c.") + count_of(node.out(), "Node discovery: node disconnected id=c.") > 0;
    };
    // The probe is serviced all along, so its connection holds and only its missing heartbeats can
    // make it stale. c is left out of the servers, as a frozen process prints nothing.
    ASSERT_TRUE(wait_for({&a, &b}, {&probe}, [&] {
        return gone(a) && gone(b) && count_of(a.out(), "[Warning] [Network] Node discovery: node stale id=probe.") == 1;
    })) << a.out() << b.out();
    // A heartbeat makes the probe live again without a joined line; a second probe hears of it, not of c.
    ASSERT_TRUE(probe.send(node_packet::heartbeat("probe")));
    // The heartbeat has to reach a before the second probe's hello, or the list sent in answer
    // could still lack the first probe.
    ASSERT_TRUE(probe.wait_for_sends_acknowledged());
    Test_Client second;
    ASSERT_TRUE(second.connect(a.node_port.port()));
    ASSERT_TRUE(second.send(node_packet::hello("second", "127.0.0.1", 2)));
    ASSERT_TRUE(second.wait_for_type(node_wire::MEMBERSHIP));
    EXPECT_THAT(member_ids(second.of_type(node_wire::MEMBERSHIP)[0]), testing::UnorderedElementsAre("a", "b", "probe", "second"));
    // The one line is from the first hello. The space after the id is where the line goes on to
    // the endpoint.
    EXPECT_EQ(1u, count_of(a.out(), "node joined id=probe "));

    // Once a has seen c go, c comes back by the reconnection pass.
    ASSERT_TRUE(wait_for({&a, &b}, {&probe, &second}, [&] { return count_of(a.out(), "Node discovery: node disconnected id=c.") >= 1; }))
        << a.out();
    ASSERT_EQ(0, kill(c.run.process->pid(), SIGCONT));
    // a has logged c's join before, so the return shows as a rise over this count, for example
    // from 1 to 2.
    std::size_t c_joins = count_of(a.out(), joined("c", c));
    ASSERT_TRUE(wait_for(all, {&probe, &second}, [&] { return count_of(a.out(), joined("c", c)) > c_joins; })) << a.out() << c.out();

    // Hostile packets, each on its own connection: their line and nothing more.
    struct Hostile {
        const char* name;
        Bytes packet;
        const char* line;
        bool disconnect;
    };
    Bytes short_hello = node_packet::hello("x", "127.0.0.1", 1);
    short_hello.pop_back();
    // The membership packet claims 4097 entries and carries none. The last field says whether a
    // closes the connection: it does for a wrong version or an empty id, while the other packets
    // are only dropped.
    const Hostile hostile[] = {
        {"zero bytes", {}, "[Warning] [Network] Node discovery: dropping malformed packet.", false},
        {"short hello", short_hello, "[Warning] [Network] Dropping malformed node packet type=HELLO from node=<unknown>.", false},
        {"membership of 4097", node_packet::membership_with_count(4097, {}),
         "[Warning] [Network] Dropping malformed node packet type=MEMBERSHIP from node=<unknown>.", false},
        {"version 2", node_packet::hello("v2", "127.0.0.1", 1, 2), "[Warning] [Network] Node discovery: rejecting node v2 with protocol version 2.", true},
        {"empty id", node_packet::hello("", "127.0.0.1", 1), "[Warning] [Network] Node discovery: rejecting node with invalid id ''.", true},
        {"rpc before hello", node_packet::debug_ping("hi"), "[Warning] [Network] Node discovery: dropping node RPC from unknown/stale peer.", false},
    };
    for (const Hostile& h : hostile) {
        // Lines are counted over the whole run, so each case looks for exactly one more than
        // before it. The older probes are serviced in the same wait to stay connected.
        std::size_t before = count_of(a.out(), h.line);
        Test_Client peer;
        ASSERT_TRUE(peer.connect(a.node_port.port())) << h.name;
        ASSERT_TRUE(peer.send(h.packet)) << h.name;
        ASSERT_TRUE(wait_for({&a}, {&probe, &second, &peer}, [&] { return count_of(a.out(), h.line) == before + 1; })) << h.name << a.out();
        if (h.disconnect) {
            EXPECT_TRUE(peer.wait_for_disconnect()) << h.name;
        } else {
            EXPECT_TRUE(peer.disconnect()) << h.name;
        }
        // The first probe's valid hello was answered with a MEMBERSHIP, so its absence shows that
        // this peer was not taken in.
        EXPECT_TRUE(peer.of_type(node_wire::MEMBERSHIP).empty()) << h.name;
    }

    // a goes on serving its clients.
    Test_Client client;
    // This is a's client port, not the node port the probes used.
    ASSERT_TRUE(client.connect(a.run.port.port()));
    EXPECT_EQ(client_wire::LOGIN_OK, client.log_in("ada").result);

    // The nodes stop one after another, so the later ones see their peers leave and must still
    // exit with 0. c can only do so because SIGCONT woke it.
    for (Node_Server* node : all) {
        Server_Run_Result result = node->run.stop();
        EXPECT_EQ(0, result.exit_code) << node->id << result.out << result.err;
    }
    EXPECT_THAT(a.run.process->err(), Not(HasSubstr("[Error]")));
}

TEST_F(NodeDiscoveryE2e, ATakenAdvertisePortEndsTheStartUpWithItsLineAndExitCodeOne) {
    Node_Server a("a");
    // Stays in scope to the end, which keeps the port occupied while the server tries to bind it.
    // Node_Server::start is not used, as it would advertise a's own port and release it.
    Bound_Udp_Port taken;
    a.run.extra_environment = {{"FOBBLES_NODE_ID", "a"}, {"FOBBLES_NODE_ADVERTISE", "127.0.0.1:" + taken.port_text()}};
    ASSERT_NO_FATAL_FAILURE(a.run.start());
    // Waits without asking for a stop: the server has to end by itself.
    Server_Run_Result result = a.run.process->wait(60s);
    EXPECT_EQ(1, result.exit_code) << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr("[Error] [Network] Node discovery: could not bind server-to-server host on port " + taken.port_text() + "."));
    EXPECT_THAT(result.out, Not(HasSubstr("heartbeat frame=")));
    EXPECT_THAT(result.out, Not(HasSubstr(SERVER_READY_TEXT)));
}

TEST_F(NodeDiscoveryE2e, WithoutNodeSettingsOnlyTheSingleNodeLine) {
    Server_Run run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.wait_for_ready()) << run.process->out();
    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code);
    // One discovery line in all, and the next check says which, so together they rule out any
    // other.
    EXPECT_EQ(1u, count_of(result.out, "Node discovery:"));
    EXPECT_THAT(result.out, HasSubstr("[Info] [Network] Node discovery: single-node server (no node advertise endpoint configured)."));
}

}  // namespace
