/*
 * Checks how values turn into bytes in a growing packet and come back through a reader with a
 * cursor. Writers append at the end and take larger blocks from the frame arena, while readers
 * move the cursor past what they took and set a failure flag that makes later reads fail too.
 * Strings and arrays go as an s64 count followed by their contents, and their readers refuse a
 * count below 0 or above 4096. The arena is shared by the packets of a test, so it is reset after
 * each test and before each case of several loops.
 */
#include "engine/wire/packet.h"
#include "engine/wire/replication_head.h"
#include "engine/wire/wire_rule.h"

#include "definitions/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The replication head is written for an enum that the test defines itself, so it is not tied to
// one fixed list of object types.
enum class Test_Object_Type : u8 { NONE = 0, BLOCK = 1 };

class Wire_Packet : public ::testing::Test {
protected:
    // This ends the life of the packet blocks taken from the arena, so no data pointer may be used
    // after the test body.
    void TearDown() override { context().temporary_storage.reset(); }

    static Packet reader_over(const std::vector<u8>& bytes) {
        Packet packet;
        // The packet is given only a pointer and a length, so callers keep the vector in a
        // variable of their own for as long as they read.
        packet_reader_init(packet, bytes.data(), static_cast<s64>(bytes.size()));
        return packet;
    }

    template <class T>
    static std::vector<u8> bytes_of(const T& value) {
        std::vector<u8> bytes(sizeof(T));
        // This copies the bytes in the machine's own order, so the counts expected from it match
        // the wire's little-endian form on a little-endian machine.
        std::memcpy(bytes.data(), &value, sizeof(T));
        return bytes;
    }
};

TEST_F(Wire_Packet, GrowsFrom64ByDoublingInTheFrameArena) {
    struct Case {
        std::vector<s64> appends;
        s64 capacity;
    };
    // Capacity starts at 64, even for an append of 0 bytes, and doubles until the total fits: 4992
    // exceeds 4096 and ends at 8192. An exact fit such as 64 or 8192 does not grow, while one byte
    // more does.
    const Case cases[] = {
        {{0}, 64},   {{1}, 64},     {{64}, 64},      {{64, 1}, 128}, {{65}, 128}, {{70}, 128},
        {{128}, 128}, {{129}, 256}, {{4992}, 8192}, {{8192}, 8192}, {{8193}, 16384},
    };
    std::vector<u8> source(8193, 0xAB);
    for (const Case& c : cases) {
        // The check of used() below counts from an empty arena, so the blocks of the case before
        // must be gone.
        context().temporary_storage.reset();
        Packet packet;
        s64 total = 0;
        for (s64 n : c.appends) {
            pw_bytes(packet, source.data(), n);
            total += n;
        }
        EXPECT_EQ(packet.capacity, c.capacity) << "after appending " << total;
        EXPECT_EQ(packet.count, total);
        ASSERT_NE(packet.data, nullptr);
        // The blocks come from the frame arena: every abandoned block stays there until the reset.
        EXPECT_EQ(context().temporary_storage.used(), static_cast<std::size_t>(2 * c.capacity - 64));
    }
}

TEST_F(Wire_Packet, GrowingKeepsTheBytesAlreadyWritten) {
    Packet packet;
    // 16 values fill the first block of 64 bytes, and the 4000 bytes end in one of 4096, so the
    // early values have been carried through six growths.
    for (u32 i = 0; i < 1000; ++i) packet_write(packet, i);
    ASSERT_EQ(packet.count, 4000);
    Packet reader;
    packet_reader_init(reader, packet.data, packet.count);
    for (u32 i = 0; i < 1000; ++i) {
        u32 value = 0;
        ASSERT_TRUE(packet_read(reader, value));
        ASSERT_EQ(value, i);
    }
}

TEST_F(Wire_Packet, ReaderStopsAtTheEndAndFailureSticks) {
    std::vector<u8> bytes{1, 2, 3, 4};
    Packet packet = reader_over(bytes);
    u8 out[4] = {};
    EXPECT_TRUE(pr_bytes(packet, out, 4));
    EXPECT_EQ(packet.cursor, 4);
    EXPECT_TRUE(pr_bytes(packet, out, 0)) << "a read of 0 bytes at the end succeeds";
    EXPECT_FALSE(packet.failed);

    u8 extra = 0x77;
    EXPECT_FALSE(pr_bytes(packet, &extra, 1));
    EXPECT_TRUE(packet.failed);
    EXPECT_EQ(extra, 0x77) << "a failed read copies nothing";
    EXPECT_EQ(packet.cursor, 4);

    Packet again = reader_over(bytes);
    u16 wide = 0;
    // A negative count needs a check of its own: cursor 0 plus -1 is not beyond the 4 bytes, so a
    // test of the end alone would let it pass.
    EXPECT_FALSE(pr_bytes(again, &wide, -1)) << "a negative count fails";
    EXPECT_FALSE(pr_bytes(again, &wide, 2)) << "after one failed read, a read that would fit fails too";
    EXPECT_EQ(again.cursor, 0);
}

TEST_F(Wire_Packet, ReaderOverNoDataFailsEveryRead) {
    Packet packet;
    packet_reader_init(packet, nullptr, 0);
    u8 byte = 0;
    // A read of 0 bytes succeeds at the end of real data, so here it is the null data and not the
    // count that makes it fail.
    EXPECT_FALSE(pr_bytes(packet, &byte, 0));
    EXPECT_TRUE(packet.failed);
}

TEST_F(Wire_Packet, ReadCheckedTakesTheFirstByte) {
    std::vector<u8> none;
    Packet empty = reader_over(none);
    u8 type = 0xEE;
    EXPECT_FALSE(packet_read_checked(empty, type));

    std::vector<u8> one{9};
    Packet packet = reader_over(one);
    EXPECT_TRUE(packet_read_checked(packet, type));
    EXPECT_EQ(type, 9);
}

TEST_F(Wire_Packet, SingleValuesAreTheirLittleEndianBytes) {
    Packet packet;
    packet_write(packet, u16(0x0102));
    packet_write(packet, s64(-2));
    packet_write(packet, 1.5f);
    packet_write(packet, true);
    // 0x0102 goes as 02 01, -2 as FE and seven FF, 1.5f (0x3FC00000) as 00 00 C0 3F and true as
    // 01. That is 2 + 8 + 4 + 1 = 15 bytes with no padding between the values.
    const std::vector<u8> expected{0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0x00, 0x00, 0xC0, 0x3F, 0x01};
    EXPECT_EQ(std::vector<u8>(packet.data, packet.data + packet.count), expected);
}

TEST_F(Wire_Packet, StringsCarryTheirByteCount) {
    Packet packet;
    packet_write(packet, std::string());
    EXPECT_EQ(packet.count, 8) << "an empty string is its count alone";
    packet_write(packet, "fob");
    const std::vector<u8> expected{0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'f', 'o', 'b'};
    EXPECT_EQ(std::vector<u8>(packet.data, packet.data + packet.count), expected);

    Packet reader;
    packet_reader_init(reader, packet.data, packet.count);
    // The old text in first shows that a count of 0 clears the string and does not leave it alone.
    std::string first = "stale", second;
    EXPECT_TRUE(packet_read(reader, first));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(first.c_str()[0], '\0');
    EXPECT_TRUE(packet_read(reader, second));
    EXPECT_EQ(second, "fob");

    Packet big;
    // The limit of 4096 lies in the reader, so whoever writes a string must keep within it for the
    // string to come back.
    packet_write(big, std::string(5000, 'x'));
    EXPECT_EQ(big.count, 8 + 5000) << "the writer applies no limit";
}

// Strings are copied by length class (the short ones without a call into the library): every length on
// either side of each class edge keeps its bytes exactly, written after any prefix and read into a string
// of another length or of its own.
TEST_F(Wire_Packet, StringsOfEveryLengthKeepTheirBytes) {
    const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 4096};
    for (std::size_t length : lengths) {
        // Behind 3 prefix bytes the count starts at 3 and the text at 11, so neither lies on a
        // multiple of 8 as they do at offset 0.
        for (s64 offset : {0, 3}) {
            context().temporary_storage.reset();
            std::string text(length, ' ');
            // Steps of 7 through 26 letters repeat only after 26 characters, so a piece copied a
            // few bytes off shows up.
            for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
            Packet packet;
            const std::vector<u8> prefix(static_cast<std::size_t>(offset), 0x5A);
            pw_bytes(packet, prefix.data(), offset);
            packet_write(packet, text);

            std::vector<u8> expected = prefix;
            const std::vector<u8> count = bytes_of(static_cast<s64>(length));
            expected.insert(expected.end(), count.begin(), count.end());
            expected.insert(expected.end(), text.begin(), text.end());
            ASSERT_EQ(std::vector<u8>(packet.data, packet.data + packet.count), expected) << length << " at " << offset;

            for (std::string read : {std::string("a longer string than most of the short ones here"),
                                     std::string(length, 'z')}) {
                Packet reader;
                packet_reader_init(reader, packet.data, packet.count);
                // The prefix is skipped by moving the cursor by hand, which is why the cursor must
                // end at the packet's full count and not at the string's own size.
                reader.cursor = offset;
                ASSERT_TRUE(packet_read(reader, read)) << length;
                EXPECT_EQ(read, text) << length << " at " << offset;
                EXPECT_EQ(reader.cursor, packet.count);
            }
        }
    }
}

TEST_F(Wire_Packet, StringCountsOutsideTheLimitOrShortAreRefused) {
    struct Case {
        s64 count;
        s64 bytes_following;
        bool accepted;
    };
    // 4097 is refused although all its bytes follow, so the count alone decides there. In the last
    // case the count of 10 is allowed, but one byte is missing.
    const Case cases[] = {
        {0, 0, true}, {4096, 4096, true}, {4097, 4097, false}, {-1, 0, false}, {10, 9, false},
    };
    for (const Case& c : cases) {
        context().temporary_storage.reset();
        Packet packet;
        packet_write(packet, c.count);
        std::vector<u8> tail(static_cast<std::size_t>(c.bytes_following), 'a');
        pw_bytes(packet, tail.data(), c.bytes_following);

        Packet reader;
        packet_reader_init(reader, packet.data, packet.count);
        std::string text = "previous";
        EXPECT_EQ(packet_read(reader, text), c.accepted) << "count " << c.count;
        EXPECT_EQ(reader.failed, !c.accepted);
        if (c.accepted) {
            EXPECT_EQ(text.size(), static_cast<std::size_t>(c.count));
            EXPECT_EQ(reader.cursor, 8 + c.count);
        } else {
            EXPECT_TRUE(text.empty()) << "a refused string is left empty";
            EXPECT_EQ(reader.cursor, 8) << "the cursor stays just behind the count";
        }
    }

    // Three bytes cannot hold the s64 count, so the read fails before any length is known, and the
    // string must be emptied all the same.
    std::vector<u8> short_count{1, 0, 0};
    Packet reader = reader_over(short_count);
    std::string text = "previous";
    EXPECT_FALSE(packet_read(reader, text));
    EXPECT_TRUE(text.empty());
}

TEST_F(Wire_Packet, ArrayCountsOutsideTheLimitLeaveTheArrayUntouched) {
    struct Case {
        s64 count;
        bool accepted;
    };
    // 4096 elements of u16 take 8192 bytes and are accepted, so the limit counts elements and not
    // bytes.
    const Case cases[] = {{0, true}, {4096, true}, {4097, false}, {-1, false}};
    for (const Case& c : cases) {
        context().temporary_storage.reset();
        Packet packet;
        packet_write(packet, c.count);
        if (c.accepted) {
            for (s64 i = 0; i < c.count; ++i) packet_write(packet, u16(i));
        }

        Packet reader;
        packet_reader_init(reader, packet.data, packet.count);
        std::vector<u16> array{7, 8, 9};
        EXPECT_EQ(packet_read(reader, array), c.accepted) << "count " << c.count;
        if (c.accepted) {
            ASSERT_EQ(array.size(), static_cast<std::size_t>(c.count));
            if (c.count > 0) {
                EXPECT_EQ(array.back(), u16(c.count - 1));
            }
        } else {
            // A refused count must be caught before the array is resized, or the old three
            // elements would be lost.
            EXPECT_EQ(array, (std::vector<u16>{7, 8, 9}));
            EXPECT_TRUE(reader.failed);
        }
    }
}

TEST_F(Wire_Packet, ArrayKeepsTheElementsReadBeforeAShortOne) {
    Packet packet;
    packet_write(packet, s64(5));
    // 100 + i is a u32 because i is one, so each write adds the 4 bytes that the reader of u32
    // elements expects.
    for (u32 i = 0; i < 3; ++i) packet_write(packet, 100 + i);
    packet_write(packet, u16(0xFFFF));  // half of element 3

    Packet reader;
    packet_reader_init(reader, packet.data, packet.count);
    std::vector<u32> array{1, 2, 3, 4, 5, 6, 7};
    EXPECT_FALSE(packet_read(reader, array));
    // The array goes from 7 elements to 5 and is not rolled back: the first three hold 100 to 102,
    // and element 3 still has its old 4. A caller must therefore not use the array after a failed
    // read as if it were unchanged.
    ASSERT_EQ(array.size(), 5u) << "the array takes the count that was read";
    EXPECT_EQ(array[0], 100u);
    EXPECT_EQ(array[2], 102u);
    EXPECT_EQ(array[3], 4u) << "the element that failed keeps what its storage held";
    EXPECT_TRUE(reader.failed);
}

TEST_F(Wire_Packet, ArraysOfStringsGoElementByElement) {
    const std::vector<std::string> names{"a", "", "cow"};
    Packet packet;
    packet_write(packet, names);
    // 8 for the array's count, 8 + 1 for "a", 8 for the empty string and 8 + 3 for "cow" make 36
    // bytes.
    EXPECT_EQ(packet.count, 8 + (8 + 1) + 8 + (8 + 3));

    Packet reader;
    packet_reader_init(reader, packet.data, packet.count);
    std::vector<std::string> read;
    EXPECT_TRUE(packet_read(reader, read));
    EXPECT_EQ(read, names);
}

TEST_F(Wire_Packet, ReplicationHeadIsThreeBytes) {
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, Test_Object_Type::BLOCK);
    EXPECT_EQ(std::vector<u8>(packet.data, packet.data + packet.count), (std::vector<u8>{4, 1, 1}));
}

}  // namespace
