/*
 * Checks the node packet format in both directions without a network. Packets from the writers are
 * compared with literal bytes or with packets built by the test support, and the readers are given
 * packets at and beyond their limits. Integers are laid out low byte first, and each string or
 * list follows an eight-byte count. The reader tests first take off the type byte, and for a hello
 * the version as well, because the member and info readers start behind them.
 */
#include "targets/server/adapters/network/node_protocol.h"

#include "definitions/context.h"
#include "engine/wire/wire_rule.h"
#include "targets/server/adapters/network/node_rpc.h"
#include "tests/support/node_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the bytes, so the result does not depend on the packet's storage.
Bytes bytes_of(const Packet& packet) { return Bytes(packet.data, packet.data + packet.count); }

// Callers keep `bytes` alive for as long as they read.
Packet reader_over(const Bytes& bytes) {
    Packet reader;
    packet_reader_init(reader, bytes.data(), static_cast<s64>(bytes.size()));
    return reader;
}

class NodeProtocol : public testing::Test {
protected:
    void TearDown() override { context().temporary_storage.reset(); }
};

TEST_F(NodeProtocol, TheWritersLayThePacketsOutByteForByte) {
    // Type 3, the id's length 2 in eight bytes, then its two characters: 11 bytes in all.
    EXPECT_EQ((Bytes{3, 2, 0, 0, 0, 0, 0, 0, 0, 'a', '1'}), bytes_of(node_packet_heartbeat("a1")));

    Packet empty_hello = node_packet_hello({});
    // 1 byte of type, 2 of version, 8 for each of the two string counts and 2 of port make 21.
    EXPECT_EQ(21, empty_hello.count);
    EXPECT_EQ(node_packet::hello("", "", 0), bytes_of(empty_hello));

    ServerNodeInfo sender{"node-a", {"10.0.0.7", 3792}};
    Packet hello = node_packet_hello(sender);
    EXPECT_EQ(21 + 6 + 8, hello.count);
    EXPECT_EQ(node_packet::hello("node-a", "10.0.0.7", 3792), bytes_of(hello));

    EXPECT_EQ((Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0}), bytes_of(node_packet_membership({})));
    std::vector<ServerNodeInfo> members = {{"a", {"h", 1}}, {"bb", {"host", 65535}}};
    EXPECT_EQ(node_packet::membership({{"a", "h", 1}, {"bb", "host", 65535}}), bytes_of(node_packet_membership(members)));

    EXPECT_EQ(node_packet::debug_ping("hi"), bytes_of(pack_node_rpc_debug_ping("hi")));
    // Type 4, RPC id 1 in two bytes, then the message behind its eight-byte count.
    EXPECT_EQ((Bytes{4, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}), bytes_of(pack_node_rpc_debug_ping("hi")));
}

TEST_F(NodeProtocol, TheMemberReaderTakesCountsFromZeroTo4096AndRefusesTheRest) {
    std::vector<Node_Member> full(4096, Node_Member{"n", "h", 7});
    Bytes too_many_bytes = node_packet::membership_with_count(4097, full);
    // These 20 bytes are the missing 4097th member: count 1 and 'n', count 1 and 'h', port 7. With
    // every byte present, only the limit on the count can cause the refusal.
    too_many_bytes.insert(too_many_bytes.end(), {1, 0, 0, 0, 0, 0, 0, 0, 'n', 1, 0, 0, 0, 0, 0, 0, 0, 'h', 7, 0});
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        std::size_t members;
    };
    // An empty member still takes 18 bytes, two counts and a port. A count of 2 therefore needs at
    // least 36, and with 18 there it is refused up front.
    const Case cases[] = {
        {"none", node_packet::membership({}), true, 0},
        {"4096 with their bytes", node_packet::membership(full), true, 4096},
        {"4097 with their bytes", too_many_bytes, false, 0},
        {"negative", node_packet::membership_with_count(-1, {}), false, 0},
        {"4096 without their bytes", node_packet::membership_with_count(4096, {{"n", "h", 7}}), false, 0},
        {"count past the bytes, before anything is read", node_packet::membership_with_count(2, {{"", "", 1}}), false, 0},
        {"short count", Bytes{2, 1, 0, 0}, false, 0},
        {"trailing bytes", [] { Bytes b = node_packet::membership({{"x", "y", 2}}); b.push_back(9); return b; }(), true, 1},
    };
    for (const Case& c : cases) {
        Packet reader = reader_over(c.bytes);
        u8 type = 0;
        ASSERT_TRUE(packet_read_checked(reader, type)) << c.name;
        std::vector<ServerNodeInfo> members;
        EXPECT_EQ(c.ok, node_packet_read_members(reader, members)) << c.name;
        // A refusal also marks the reader as failed, so the flag and the result have to agree.
        EXPECT_EQ(!c.ok, reader.failed) << c.name;
        if (c.ok) {
            EXPECT_EQ(c.members, members.size()) << c.name;
        }
        // A refused count takes no memory for members that cannot be there.
        if (!c.ok) {
            EXPECT_EQ(0u, members.capacity()) << c.name;
        }
    }
}

TEST_F(NodeProtocol, TheInfoReaderRefusesStringCountsOutsideTheLimit) {
    // Stops right after the id count, so a count of 5 promises bytes that are not there.
    auto hello_with_id_count = [](std::int64_t count) {
        Wire_Writer out;
        out.u8(1).u16(1).s64(count);
        return Bytes(out.bytes());
    };
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    // The info reader judges lengths only: an empty id passes here and is turned away later, when
    // the hello is handled.
    const Case cases[] = {
        {"empty id and host", node_packet::hello("", "", 0), true},
        {"4096-byte id", node_packet::hello(std::string(4096, 'i'), "h", 1), true},
        {"4097-byte id", node_packet::hello(std::string(4097, 'i'), "h", 1), false},
        {"4097-byte host", node_packet::hello("a", std::string(4097, 'h'), 1), false},
        {"negative id count", hello_with_id_count(-1), false},
        {"id count past the bytes", hello_with_id_count(5), false},
        {"short of its port", [] { Bytes b = node_packet::hello("a", "h", 1); b.pop_back(); return b; }(), false},
        {"trailing bytes", [] { Bytes b = node_packet::hello("a", "h", 1); b.push_back(0); return b; }(), true},
    };
    for (const Case& c : cases) {
        Packet reader = reader_over(c.bytes);
        u8 type = 0;
        u16 version = 0;
        packet_read_checked(reader, type);
        packet_read(reader, version);
        ServerNodeInfo info;
        EXPECT_EQ(c.ok, node_packet_read_info(reader, info)) << c.name;
        EXPECT_EQ(!c.ok, reader.failed) << c.name;
    }
    // What a full read gives back is what was sent, and it outlives the bytes it came from.
    ServerNodeInfo info;
    {
        Bytes bytes = node_packet::hello("node-b", "example.net", 4242);
        Packet reader = reader_over(bytes);
        u8 type = 0;
        u16 version = 0;
        packet_read_checked(reader, type);
        packet_read(reader, version);
        ASSERT_TRUE(node_packet_read_info(reader, info));
    }
    EXPECT_EQ((ServerNodeInfo{"node-b", {"example.net", 4242}}), info);
}

}  // namespace
