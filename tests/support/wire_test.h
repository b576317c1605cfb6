#pragma once

#include "definitions/context.h"
#include "engine/wire/wire_rule.h"

#include <gtest/gtest.h>

#include <vector>

// A fixture for tests of wire bytes: `encode` gives the bytes the encoding rule writes for a value, and
// the packets' frame storage is released after every test.
class Wire_Test : public ::testing::Test {
protected:
    void TearDown() override { context().temporary_storage.reset(); }

    template <class T>
    static std::vector<u8> encode(const T& value) {
        Packet packet;
        packet_write(packet, value);
        return std::vector<u8>(packet.data, packet.data + packet.count);
    }
};
