// Client RPC requests against the real server binary, its private database and the project's test client.

#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;

std::vector<Bytes> bytes_of(const std::vector<Received_Packet>& packets) {
    std::vector<Bytes> all;
    for (const Received_Packet& packet : packets) all.push_back(packet.bytes);
    return all;
}

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

Bytes chunk_key_bytes(std::int64_t x, std::int64_t y) { return Wire_Writer().s64(x).s64(y).bytes(); }

class RpcRequests : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Stops the server once every send of the client is acknowledged: the server has received them by
    // then, handles them in the frame it is in and flushes its answers before it exits.
    void stop_after_acknowledged(Test_Client& client) {
        EXPECT_TRUE(client.wait_for_sends_acknowledged());
        Server_Run_Result result = run.stop();
        client.service_once();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(0, result.exit_code);
    }

    Server_Run run;
};

TEST_F(RpcRequests, ShortIdsAreAnsweredAndCompleteRequestsOfAClientNotLoggedInAreDropped) {
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_TRUE(client.send({client_wire::RPC}));
    ASSERT_TRUE(client.send({client_wire::RPC, 1}));
    ASSERT_TRUE(client.wait_for_type(client_wire::ERROR, 2));
    ASSERT_TRUE(client.send(client_packet::rpc(36, chunk_key_bytes(0, 0))));
    stop_after_acknowledged(client);

    EXPECT_THAT(bytes_of(client.packets()), ElementsAre(Bytes{1, 1, 9}, Bytes{1, 1, 9}));
    std::vector<std::string> lines = run.log_lines();
    EXPECT_EQ(2u, lines_containing(lines, "[Warning] [Network] Malformed RPC request."));
    EXPECT_EQ(2u, lines_containing(lines, "[Warning] [Network] Dropped malformed packet of type RPC."));
    EXPECT_EQ(1u, lines_containing(lines, "[Info] [Warning] Dropping unauthenticated RPC."));
}

}  // namespace
