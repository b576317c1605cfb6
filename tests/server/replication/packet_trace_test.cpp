/*
 * Checks the text that packet tracing writes: the label read from a packet's first bytes, the hex
 * dump, the description of a peer, and the log lines that join them. The plain fixture calls the
 * formatters directly, with no log file open. The second fixture opens one first, because
 * connection and packet lines appear only while a log file is open; the log level then decides how
 * much of a packet is written.
 */
#include "targets/server/adapters/replication/packet_trace.h"

#include "definitions/context.h"
#include "engine/log_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::MatchesRegex;

class PacketTrace : public testing::Test {
protected:
    // The hex helper formats into the context's temporary storage, which outlives a single test.
    // Both helpers return their own string copies, so resetting here leaves no result dangling.
    void TearDown() override { context().temporary_storage.reset(); }

    static std::string label(const std::vector<u8>& bytes) {
        return std::string(log_packet_label(bytes.empty() ? nullptr : bytes.data(), static_cast<s64>(bytes.size())));
    }
    static std::string hex(const std::vector<u8>& bytes) {
        Format_Buffer out(context().temporary_storage);
        log_append_hex(out, bytes.empty() ? nullptr : bytes.data(), static_cast<s64>(bytes.size()));
        return std::string(out.view());
    }
};

TEST_F(PacketTrace, LabelsNameThePacketFromItsFirstBytes) {
    struct Case {
        std::vector<u8> bytes;
        const char* expected;
    };
    // Short packets differ by kind: an error needs two more bytes, so {1, 1} is malformed, while
    // replication needs one, so {4, 1} is UPSERT and a third byte adds a part. Unknown values keep
    // their number in the label.
    const Case cases[] = {
        {{}, "Malformed"},
        {{1}, "ERROR/Malformed"},
        {{1, 1}, "ERROR/Malformed"},
        {{1, 1, 9}, "ERROR/MALFORMED_REQUEST/RPC"},
        {{1, 1, 0}, "ERROR/MALFORMED_REQUEST/NONE"},
        {{1, 7, 77}, "ERROR/(enum out of range: 7)/(enum out of range: 77)"},
        {{2}, "LOGIN_REQUEST"},
        {{2, 0xFF, 0xFF, 0xFF}, "LOGIN_REQUEST"},
        {{3}, "LOGIN_REPLY/Malformed"},
        {{3, 1}, "LOGIN_REPLY/OK"},
        {{3, 4, 9, 9}, "LOGIN_REPLY/ALREADY_AUTHENTICATED"},
        {{3, 5}, "LOGIN_REPLY/(enum out of range: 5)"},
        {{4}, "REPLICATION/Malformed"},
        {{4, 1}, "REPLICATION/UPSERT"},
        {{4, 3, 1}, "REPLICATION/DESTROY/BLOCK"},
        {{4, 2, 10, 0, 0}, "REPLICATION/UPDATE/TRANSACTION"},
        {{4, 9, 11}, "REPLICATION/(enum out of range: 9)/(enum out of range: 11)"},
        {{5}, "INPUT"},
        {{6}, "DEBUG_GROUP_STATS"},
        {{7}, "DEBUG_QUERY_GAME_STATE"},
        {{8}, "DEBUG_GAME_STATE_SNAPSHOT"},
        {{9, 1, 0}, "RPC"},
        {{10}, "RPC_EVENT"},
        {{0}, "NONE"},
        {{11}, "(enum out of range: 11)"},
        {{200}, "(enum out of range: 200)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, label(c.bytes)) << testing::PrintToString(c.bytes);
    // A count that says more than nothing over no data, and a negative count, are as good as no bytes.
    EXPECT_EQ("Malformed", std::string(log_packet_label(nullptr, 5)));
    const u8 error[] = {1, 1, 9};
    EXPECT_EQ("Malformed", std::string(log_packet_label(error, -1)));
    // The label never reads past the count it is given.
    EXPECT_EQ("ERROR/Malformed", std::string(log_packet_label(error, 2)));
}

TEST_F(PacketTrace, HexDumpsHoldThirtyTwoUpperCasePairsPerLine) {
    EXPECT_EQ("hex=\n", hex({}));
    EXPECT_EQ("hex=0A\n", hex({0x0A}));
    EXPECT_EQ("hex=00 FF 7B\n", hex({0x00, 0xFF, 0x7B}));
    std::vector<u8> bytes(33);
    // The values run from E0 to FF over 32 bytes; the thirty-third is 0x100 cut to one byte, so
    // the second line reads 00.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(0xE0 + i);
    std::string first_line = "hex=";
    for (std::size_t i = 0; i < 32; ++i) first_line += (i ? " " : "") + std::string(hex({bytes[i]})).substr(4, 2);
    EXPECT_EQ(first_line + "\n", hex(std::vector<u8>(bytes.begin(), bytes.begin() + 32)));
    EXPECT_EQ(first_line + "\nhex=00\n", hex(bytes));
    // Prefix 4, digits 64, 31 spaces between pairs and one newline make 100 characters, so no
    // space trails the line.
    EXPECT_EQ(4u + 32 * 2 + 31 + 1, hex(std::vector<u8>(bytes.begin(), bytes.begin() + 32)).size());
    const u8 one = 1;
    Format_Buffer out(context().temporary_storage);
    // Both calls append to the same buffer: a valid pointer with count 0 and a null pointer with
    // count 3 each add one empty dump.
    log_append_hex(out, &one, 0);
    log_append_hex(out, nullptr, 3);
    EXPECT_EQ("hex=\nhex=\n", std::string(out.view()));
}

TEST_F(PacketTrace, PeerTextShowsAddressIdsAndTheLoginRecordPointer) {
    EXPECT_EQ("peer=null", std::string(log_peer_string(nullptr)));
    ENetPeer peer = {};
    enet_address_set_host_ip(&peer.address, "127.0.0.1");
    peer.address.port = 50123;
    peer.outgoingPeerID = 3;
    peer.incomingPeerID = 4;
    peer.connectID = 3735928559u;
    EXPECT_EQ("127.0.0.1:50123 outgoing=3 incoming=4 connect=3735928559 data=null", std::string(log_peer_string(&peer)));
    // The expected text groups the pointer's hex digits in fours from the right, so the ten digits
    // give 1f, 2e3d and 4c5b.
    peer.data = reinterpret_cast<void*>(std::uintptr_t{0x1f2e3d4c5b});
    EXPECT_EQ("127.0.0.1:50123 outgoing=3 incoming=4 connect=3735928559 data=1f_2e3d_4c5b", std::string(log_peer_string(&peer)));
}

// With a log file open, as the server has from start-up to shutdown; the capture takes the lines the
// logger would hand to the file.
class PacketTraceWithLogFile : public PacketTrace {
protected:
    void SetUp() override { ASSERT_TRUE(log_file_open("server")); }
    void TearDown() override {
        log_file_close(false);
        PacketTrace::TearDown();
    }
    // Constructed before SetUp and destroyed after TearDown, so it spans both the opening and the
    // closing of the log file.
    Scoped_Game_Root root_;
};

TEST_F(PacketTrace, WithoutALogFileNothingIsTraced) {
    ASSERT_FALSE(log_file_is_open());
    // The most talkative level, so the silence can only come from the missing log file.
    Log_Capture capture(VERY_VERBOSE);
    const u8 bytes[] = {1, 1, 9};
    log_connection("CONNECT", nullptr);
    log_packet_line("OUT", nullptr, 0, bytes, 3);
    EXPECT_EQ("", capture.text());
}

TEST_F(PacketTraceWithLogFile, ConnectionLinesGoToTheFileAtEveryLevel) {
    for (Log_Level level : {NORMAL, VERBOSE, VERY_VERBOSE}) {
        Log_Capture capture(level);
        log_connection("DISCONNECT", nullptr);
        ASSERT_EQ(1u, capture.lines().size()) << level;
        // The raw string closes on the next line, so the pattern itself ends in the newline that a
        // full match requires.
        EXPECT_THAT(capture.lines()[0], MatchesRegex(R"(\[Info\] \[[0-9.e+-]+ frame=[0-9]+\] DISCONNECT peer=\(peer=null\)
)"));
    }
}

TEST_F(PacketTraceWithLogFile, PacketLinesNeedVerboseAndTheDumpVeryVerboseWhileTheSwitchedOffTraceWritesNothing) {
    // The silence expected of log_packet holds only with the trace switched off; a build that
    // switches it on stops here. The blocks below call log_packet_line directly instead.
    static_assert(!PACKET_TRACE_ENABLED);
    const u8 bytes[] = {3, 1};
    for (Log_Level level : {NORMAL, VERBOSE, VERY_VERBOSE}) {
        Log_Capture capture(level);
        log_packet("IN", nullptr, 1, bytes, 2);
        EXPECT_EQ("", capture.text()) << level;
    }
    {
        Log_Capture capture(NORMAL);
        log_packet_line("IN", nullptr, 1, bytes, 2);
        EXPECT_EQ("", capture.text());
    }
    const char* const line = R"(\[Info\] \[[0-9.e+-]+ frame=[0-9]+\] IN peer=\(peer=null\) channel=1 bytes=2 packet=LOGIN_REPLY/OK
)";
    {
        Log_Capture capture(VERBOSE);
        log_packet_line("IN", nullptr, 1, bytes, 2);
        ASSERT_EQ(1u, capture.lines().size());
        EXPECT_THAT(capture.lines()[0], MatchesRegex(line));
    }
    {
        Log_Capture capture(VERY_VERBOSE);
        log_packet_line("IN", nullptr, 1, bytes, 2);
        // The hex dump belongs to the same captured entry as the packet line, so the count stays 1
        // although the text holds two newlines.
        ASSERT_EQ(1u, capture.lines().size());
        EXPECT_THAT(capture.lines()[0], MatchesRegex(std::string(line) + "hex=03 01\n"));
    }
}

}  // namespace
