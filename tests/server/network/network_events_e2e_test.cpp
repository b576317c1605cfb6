/*
 * Drives one real server per test through its client port and checks what it answers, what it
 * writes to its log file and what it prints. The fixture brings the server up before the test
 * body, which sends raw packets or opens and closes a connection. The server is then stopped, and
 * only after that are the packets, log lines and console output judged, so a check for absence
 * cannot be overtaken by a late reply or line.
 */
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;

class NetworkEvents : public testing::Test {
protected:
    // Both asserts are fatal, so the body never runs against a server that is not up. A fatal
    // failure inside start() would by itself only return from start(); ASSERT_NO_FATAL_FAILURE
    // carries it on to here.
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Stops the server once ENet shows every send of the client acknowledged: the server has received
    // them by then, handles them in the frame it is in, and flushes what it answered before it exits.
    // After the exit the client takes whatever reached it, without waiting.
    Server_Run_Result stop_after_acknowledged(Test_Client& client) {
        EXPECT_TRUE(client.wait_for_sends_acknowledged());
        Server_Run_Result result = run.stop();
        client.service_once();
        // Non-fatal checks, so the caller still gets the result and can report its own findings
        // beside a bad exit.
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(0, result.exit_code);
        return result;
    }

    // Counts lines, not occurrences: a line holding the text twice counts once. An empty log gives
    // 0 for any text.
    static std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    Server_Run run;
};

TEST_F(NetworkEvents, PacketsOfATypeWithoutHandlerGetNoReplyAndNoLine) {
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    // The three packets are one type byte each, without a body. The braces around 200 keep the
    // list to one element type, which the deduction of the loop's range needs.
    for (std::uint8_t type : {client_wire::INPUT, client_wire::LOGIN_REPLY, std::uint8_t{200}}) ASSERT_TRUE(client.send({type}));
    Server_Run_Result result = stop_after_acknowledged(client);

    EXPECT_TRUE(client.packets().empty());
    // Checked after the exit, so neither the three packets nor the shutdown may have brought the
    // client a disconnect.
    EXPECT_FALSE(client.disconnected());
    std::vector<std::string> lines = run.log_lines();
    // Without this an unread log would pass every zero count below.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines_containing(lines, "[Warning] [Network]"));
    EXPECT_EQ(0u, lines_containing(lines, "malformed"));
    EXPECT_THAT(result.out, Not(HasSubstr("[Warning] [Network]")));
    // The per-packet trace is built switched off: not one packet line, whatever the level.
    EXPECT_EQ(0u, lines_containing(lines, " packet="));
    EXPECT_EQ(0u, lines_containing(lines, "hex="));
}

TEST_F(NetworkEvents, ConnectsAndDisconnectsAreLoggedAndTracedInTheLogFileOnly) {
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    const std::string connected = "[Info] [Network] A new client connected from 127.0.0.1:" + std::to_string(client.local_port());
    // Waiting for this line before leaving puts the connect ahead of the disconnect, which the
    // order of trace[0] and trace[1] relies on.
    ASSERT_TRUE(run.log_shows(connected));
    ASSERT_TRUE(client.disconnect());
    ASSERT_TRUE(run.log_shows("player disconnected before logging in"));
    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code);

    std::vector<std::string> lines = run.log_lines();
    EXPECT_EQ(1u, lines_containing(lines, connected));
    // The text after the port ends the number: a client on port 5000 does not match a line for
    // port 50001.
    const std::string peer = "127.0.0.1:" + std::to_string(client.local_port()) + " outgoing=";
    std::vector<std::string> trace;
    for (const std::string& line : lines) {
        if (line.find(" peer=(") != std::string::npos) trace.push_back(line);
    }
    // Fatal, as the lines below index both entries.
    ASSERT_EQ(2u, trace.size());
    // The pattern has to match the whole line, so added or missing fields fail it. It accepts any
    // port; the substring check after it ties the line to this client.
    EXPECT_THAT(trace[0], testing::MatchesRegex(R"(\[Info\] \[[0-9.e+-]+ frame=[0-9]+\] CONNECT peer=\(127\.0\.0\.1:[0-9]+ outgoing=[0-9]+ incoming=[0-9]+ connect=[0-9]+ data=null\))"));
    EXPECT_THAT(trace[0], HasSubstr(peer));
    EXPECT_THAT(trace[1], testing::MatchesRegex(R"(\[Info\] \[[0-9.e+-]+ frame=[0-9]+\] DISCONNECT peer=\(.*data=null\))"));
    EXPECT_THAT(trace[1], HasSubstr(peer));
    EXPECT_THAT(result.out, HasSubstr(connected));
    EXPECT_THAT(result.out, Not(HasSubstr(" peer=(")));
}

TEST_F(NetworkEvents, EveryEmptyPacketIsAnsweredWithTheErrorOfNoType) {
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_TRUE(client.send({}));
    // A second one shows that each empty packet gets its own answer and its own warning, not just
    // the first on a connection.
    ASSERT_TRUE(client.send({}));
    // The answers leave with the frame the stop lets finish.
    Server_Run_Result result = stop_after_acknowledged(client);

    ASSERT_EQ(2u, client.packets().size());
    for (const Received_Packet& packet : client.packets()) EXPECT_EQ((Bytes{1, 1, 0}), packet.bytes);
    std::vector<std::string> lines = run.log_lines();
    EXPECT_EQ(2u, lines_containing(lines, "[Warning] [Network] Dropping malformed network packet."));
    EXPECT_EQ(2u, count_of(result.out, "[Warning] [Network] Dropping malformed network packet."));
}

}  // namespace
