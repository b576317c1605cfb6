// Server events whose arrays would make a packet longer than any client may take keep the first elements
// that fit, and say how many were left out; every other event is packed as it is.

#include "definitions/context.h"
#include "targets/server/adapters/replication/server_events.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

s64 array_count_at(const Packet& packet, s64 offset) {
    s64 count = 0;
    std::memcpy(&count, packet.data + offset, sizeof count);
    return count;
}

TEST(ServerEventCapping, AnArrayTooLongForOnePacketKeepsItsFirstElementsThatFit) {
    std::vector<PlayerContract> contracts(5000);
    for (std::size_t i = 0; i < contracts.size(); ++i) contracts[i].id = static_cast<player_contract_id>(i + 1);
    Packet one;
    packet_write(one, contracts[0]);
    const s64 element = one.count;
    ASSERT_GT(element * 5000, SERVER_MAX_PACKET_BYTES) << "the case needs an array above the bound";

    Log_Capture capture;
    Packet packet = Player_Contract_Snapshot_Event::pack(contracts);
    const s64 head = 1 + 2 + 8;  // RPC_EVENT, the id, the count
    const s64 fit = (SERVER_MAX_PACKET_BYTES - head) / element;
    EXPECT_LE(packet.count, SERVER_MAX_PACKET_BYTES);
    EXPECT_EQ(fit, array_count_at(packet, 3));
    EXPECT_EQ(head + fit * element, packet.count);
    // The first contracts are the ones kept, in their order.
    player_contract_id first = 0;
    std::memcpy(&first, packet.data + head, sizeof first);
    EXPECT_EQ(1u, first);
    EXPECT_THAT(capture.lines(), testing::ElementsAre("[Warning] [Network] Event PLAYER_CONTRACT_SNAPSHOT left out " +
                                                      std::to_string(5000 - fit) + " array entries to stay within 1048576 bytes.\n"));

    capture.clear();
    contracts.resize(10);
    Packet small = Player_Contract_Snapshot_Event::pack(contracts);
    EXPECT_EQ(head + 10 * element, small.count);
    EXPECT_THAT(capture.lines(), testing::IsEmpty());
    context().temporary_storage.reset();
}

}  // namespace
