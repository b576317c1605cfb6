#include "engine/wire/wire_rule.h"
#include "tests/support/wire_test.h"

#include "definitions/context.h"
#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A byte that crosses the wire through a procedure chosen by the member's name, as the object model's kind
// members do: a member named "inverted" goes as the complement of its value.
struct Coded_Byte {
    u8 value = 0;
};

struct Row {
    u8 tag = 0;
    s32 amount = 0;
};

struct Listener;

struct Sample {
    u16 version = 0;
    u64 id = 0;
    world_tile pos;
    f32 speed = 0;
    s32 health = 0;
    u64 revision = 0;
    std::string name;
    Row rows[2];
    std::vector<u16> values;
    Listener* listener = nullptr;
    Coded_Byte plain_code;
    Coded_Byte inverted;
    bool active = false;
};

struct Capability {
    u8 action = 0;
    f32 rate = 0;
    s32 power = 0;
};

struct Toolset {
    u8 count = 0;
    Capability capabilities[4];
};

struct Timetable {
    u8 schema_version = 0;
    u8 slots[24] = {};
};

struct Summary {
    s64 values[6] = {};
    bool valid = false;
    bool partial = false;
};

struct Cache {
    u32 hits = 0;
};

struct Holder {
    u32 id = 0;
    Cache kept_by_record_note;
    Cache sent_anyway;
    u32 listed_twice = 0;
};

struct Roster {
    std::vector<Row> rows;
    std::vector<std::string> names;
};

// Every kind of member whose size is known only from the value, nested, beside fixed ones.
struct Ledger {
    Coded_Byte code;
    std::string title;
    std::vector<Row> rows;
    std::vector<std::string> notes;
    std::vector<Roster> rosters;
    u32 tail = 0;
};

}  // namespace

template <>
struct Wire_Code<Coded_Byte> {
    static u8* put_plain(u8* out, const void* member) {
        *out = static_cast<const Coded_Byte*>(member)->value;
        return out + 1;
    }
    static bool read_plain(Wire_Input& reader, void* member) { return wire_take(reader, member, 1); }
    static u8* put_inverted(u8* out, const void* member) {
        *out = static_cast<u8>(~static_cast<const Coded_Byte*>(member)->value);
        return out + 1;
    }
    static bool read_inverted(Wire_Input& reader, void* member) {
        u8 value = 0;
        if (!wire_take(reader, &value, 1)) return false;
        static_cast<Coded_Byte*>(member)->value = static_cast<u8>(~value);
        return true;
    }
    static constexpr Wire_Call for_member(std::string_view name) {
        if (name == "inverted") return {put_inverted, read_inverted, 1};
        return {put_plain, read_plain, 1};
    }
};

REFLECT(Row, MEMBER(tag), MEMBER(amount));
REFLECT(Sample, MEMBER(version), MEMBER(id), MEMBER(pos), MEMBER(speed), MEMBER(health),
        MEMBER(revision, NoNetworking), MEMBER(name), MEMBER(rows), MEMBER(values), MEMBER(listener),
        MEMBER(plain_code), MEMBER(inverted), MEMBER(active));
REFLECT(Capability, MEMBER(action), MEMBER(rate), MEMBER(power));
REFLECT(Toolset, MEMBER(count), MEMBER(capabilities));
REFLECT(Timetable, MEMBER(schema_version), MEMBER(slots));
REFLECT(Summary, MEMBER(values), MEMBER(valid), MEMBER(partial));
REFLECT(Cache, MEMBER(hits));
template <>
inline constexpr Notes record_notes<Cache> = {NoNetworking};
REFLECT(Holder, MEMBER(id), MEMBER(kept_by_record_note), MEMBER(sent_anyway, Editor, Networking),
        MEMBER(listed_twice, Networking, NoNetworking));
REFLECT(Roster, MEMBER(rows), MEMBER(names));
REFLECT(Ledger, MEMBER(code), MEMBER(title), MEMBER(rows), MEMBER(notes), MEMBER(rosters), MEMBER(tail));

static_assert(is_plain_type<Timetable>() && sizeof(Timetable) == 25, "the timetable travels as 25 raw bytes");
static_assert(is_plain_type<vec2>() && is_plain_type<world_tile>() && is_plain_type<u8[3]>());
static_assert(!is_plain_type<Summary>(), "alignment space at the end of a record keeps it from being plain");
static_assert(!is_plain_type<Row>(), "a gap between members keeps a record from being plain");
static_assert(!is_plain_type<Holder>(), "a member left out keeps a record from being plain");
static_assert(!is_plain_type<std::string>());
static_assert(Wire_Program<Timetable>::size == 1, "a plain record is one copy");

namespace {

using Wire_Rule = Wire_Test;

Sample make_sample() {
    Sample sample;
    sample.version = 0x0201;
    sample.id = 0x1122334455667788;
    sample.pos = world_tile(-1, 2);
    sample.speed = 1.0f;
    sample.health = 100;
    sample.revision = 99;
    sample.name = "Bo";
    sample.rows[0] = {7, -1};
    sample.rows[1] = {8, 256};
    sample.values = {0x0A0B, 0x0C0D};
    sample.plain_code.value = 0x0F;
    sample.inverted.value = 0x0F;
    sample.active = true;
    return sample;
}

TEST_F(Wire_Rule, RecordGoesAsItsLeavesInDeclarationOrder) {
    // clang-format off
    const std::vector<u8> golden{
        0x01, 0x02,                                      // version
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // id
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // pos.x -1
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // pos.y 2
        0x00, 0x00, 0x80, 0x3F,                          // speed 1.0f
        0x64, 0x00, 0x00, 0x00,                          // health; revision is left out
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // name count
        'B', 'o',
        0x07, 0xFF, 0xFF, 0xFF, 0xFF,                    // rows[0]: no padding is sent
        0x08, 0x00, 0x01, 0x00, 0x00,                    // rows[1]
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // values count
        0x0B, 0x0A, 0x0D, 0x0C,
        0x0F,                                            // plain_code; the pointer is left out
        0xF0,                                            // inverted, chosen by the member's name
        0x01,                                            // active
    };
    // clang-format on
    EXPECT_EQ(encode(make_sample()), golden);
}

TEST_F(Wire_Rule, ReadingGivesBackTheRecordAndLeavesLeftOutMembers) {
    Sample written = make_sample();
    Packet packet;
    packet_write(packet, written);

    Packet reader;
    packet_reader_init(reader, packet.data, packet.count);
    Sample read;
    read.revision = 5;
    Listener* marker = reinterpret_cast<Listener*>(&read);
    read.listener = marker;
    ASSERT_TRUE(packet_read(reader, read));
    EXPECT_EQ(reader.cursor, packet.count);
    EXPECT_EQ(read.revision, 5u) << "a member kept off the wire keeps its value";
    EXPECT_EQ(read.listener, marker);
    written.revision = 5;
    written.listener = marker;
    EXPECT_EQ(encode(read), encode(written));
    EXPECT_EQ(read.name, "Bo");
    EXPECT_EQ(read.values, written.values);
    EXPECT_EQ(read.inverted.value, 0x0F);
    EXPECT_EQ(read.rows[1].amount, 256);
    EXPECT_EQ(read.pos, (vec2l{-1, 2}));
}

TEST_F(Wire_Rule, ShortReadFailsAtTheFirstMissingRunAndKeepsEarlierValues) {
    Toolset written;
    written.count = 1;
    for (u8 i = 0; i < 4; ++i) written.capabilities[i] = {static_cast<u8>(i + 1), 0.5f * i, 10 * i};
    std::vector<u8> bytes = encode(written);
    ASSERT_EQ(bytes.size(), 37u);

    // Runs: count (1), capabilities[0].action (1), then rate+power of row i with action of row i+1 (9, 9, 9),
    // then rate+power of row 3 (8).
    struct Case {
        std::size_t available;
        int rows_fully_read;      // rows whose rate and power arrived
        int actions_read;         // rows whose action arrived
    };
    const Case cases[] = {{37, 4, 4}, {36, 3, 4}, {29, 3, 4}, {28, 2, 3}, {19, 1, 2}, {2, 0, 1}, {1, 0, 0}};
    for (const Case& c : cases) {
        Packet reader;
        packet_reader_init(reader, bytes.data(), static_cast<s64>(c.available));
        Toolset read;
        for (Capability& row : read.capabilities) row = {0xEE, -1.0f, -1};
        bool ok = packet_read(reader, read);
        EXPECT_EQ(ok, c.available == 37) << c.available << " bytes";
        EXPECT_EQ(reader.failed, !ok);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(read.capabilities[i].action, i < c.actions_read ? i + 1 : 0xEE) << c.available << " row " << i;
            EXPECT_EQ(read.capabilities[i].power, i < c.rows_fully_read ? 10 * i : -1) << c.available << " row " << i;
        }
    }
}

TEST_F(Wire_Rule, PaddedRecordsSendNoPadding) {
    Summary summary;
    summary.values[5] = -1;
    summary.valid = true;
    std::vector<u8> bytes = encode(summary);
    ASSERT_EQ(bytes.size(), 50u);
    EXPECT_EQ(bytes[40], 0xFF);
    EXPECT_EQ(bytes[48], 1);
    EXPECT_EQ(bytes[49], 0);

    Timetable timetable;
    timetable.schema_version = 1;
    timetable.slots[23] = 4;
    std::vector<u8> raw = encode(timetable);
    ASSERT_EQ(raw.size(), 25u);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[24], 4);
}

TEST_F(Wire_Rule, NotesDecideInOrderAndRecordNotesApplyWithoutMemberNotes) {
    Holder holder{0x01020304, {0xAAAAAAAA}, {0x0B0B0B0B}, 0x0C0C0C0C};
    const std::vector<u8> expected{0x04, 0x03, 0x02, 0x01, 0x0B, 0x0B, 0x0B, 0x0B, 0x0C, 0x0C, 0x0C, 0x0C};
    EXPECT_EQ(encode(holder), expected);
}

TEST_F(Wire_Rule, ArraysOfRecordsUseTheElementRule) {
    Roster roster{{{1, 2}, {3, 4}, {5, 6}}, {"x"}};
    std::vector<u8> bytes = encode(roster);
    EXPECT_EQ(bytes.size(), 8u + 3 * 5 + 8 + 8 + 1);

    Packet reader;
    packet_reader_init(reader, bytes.data(), static_cast<s64>(bytes.size()));
    Roster read;
    ASSERT_TRUE(packet_read(reader, read));
    ASSERT_EQ(read.rows.size(), 3u);
    EXPECT_EQ(read.rows[2].tag, 5);
    EXPECT_EQ(read.rows[2].amount, 6);
    EXPECT_EQ(read.names, roster.names);
}

// Rows of runs alone are checked all at once when they are all there; a short packet still gives the rows
// (and the runs of a row) before the missing bytes, the count read, and the others untouched.
TEST_F(Wire_Rule, ShortArrayOfRecordsKeepsTheElementsBeforeTheGap) {
    Roster roster{{{1, 2}, {3, 4}, {5, 6}}, {}};
    std::vector<u8> bytes = encode(roster);
    struct Case {
        std::size_t available;
        int rows_read;  // rows whose tag and amount arrived
        int tags_read;  // rows whose tag arrived
    };
    const Case cases[] = {{23, 3, 3}, {22, 2, 3}, {19, 2, 3}, {18, 2, 2}, {13, 1, 1}, {9, 0, 1}, {8, 0, 0}};
    for (const Case& c : cases) {
        Packet reader;
        packet_reader_init(reader, bytes.data(), static_cast<s64>(c.available));
        Roster read;
        read.rows.assign(1, Row{0xEE, -1});
        EXPECT_FALSE(packet_read(reader, read)) << c.available << " bytes";
        ASSERT_EQ(read.rows.size(), 3u) << c.available << " bytes";
        for (int i = 0; i < 3; ++i) {
            const u8 untouched_tag = i == 0 ? 0xEE : 0;
            const s32 untouched_amount = i == 0 ? -1 : 0;
            EXPECT_EQ(read.rows[i].tag, i < c.tags_read ? 2 * i + 1 : untouched_tag) << c.available << " row " << i;
            EXPECT_EQ(read.rows[i].amount, i < c.rows_read ? 2 * i + 2 : untouched_amount) << c.available << " row " << i;
        }
    }
}

// A record's runs make their room together, yet the packet ends with the blocks that appending them one
// by one would have given it: the same capacity and the same bytes, wherever the record starts.
TEST_F(Wire_Rule, RecordsGrowThePacketAsSingleAppendsWould) {
    Toolset toolset;
    toolset.count = 4;
    for (u8 i = 0; i < 4; ++i) toolset.capabilities[i] = {static_cast<u8>(i + 1), 0.25f * i, -7 * i};
    const std::vector<u8> alone = encode(toolset);
    ASSERT_EQ(alone.size(), 37u);
    struct Case {
        s64 before;
        s64 capacity;
    };
    const Case cases[] = {{0, 64}, {27, 64}, {28, 128}, {64, 128}, {91, 128}, {92, 256}, {250, 512}};
    for (const Case& c : cases) {
        Packet packet;
        const std::vector<u8> prefix(static_cast<std::size_t>(c.before), 0x5A);
        pw_bytes(packet, prefix.data(), c.before);
        packet_write(packet, toolset);
        EXPECT_EQ(packet.capacity, c.capacity) << c.before;
        ASSERT_EQ(packet.count, c.before + 37) << c.before;
        EXPECT_EQ(std::vector<u8>(packet.data + c.before, packet.data + packet.count), alone) << c.before;
        EXPECT_EQ(std::vector<u8>(packet.data, packet.data + c.before), prefix) << c.before;
    }
}

// The bytes of a Ledger as the rule lays them out, appended value by value, without the rule's writers.
struct Reference_Bytes {
    std::vector<u8> bytes;

    template <class T>
    void value(const T& v) {
        const u8* p = reinterpret_cast<const u8*>(&v);
        bytes.insert(bytes.end(), p, p + sizeof(T));
    }
    void text(const std::string& t) {
        value(static_cast<s64>(t.size()));
        bytes.insert(bytes.end(), t.begin(), t.end());
    }
    void rows(const std::vector<Row>& rows) {
        value(static_cast<s64>(rows.size()));
        for (const Row& row : rows) {
            value(row.tag);
            value(row.amount);
        }
    }
    void ledger(const Ledger& l) {
        value(l.code.value);
        text(l.title);
        rows(l.rows);
        value(static_cast<s64>(l.notes.size()));
        for (const std::string& note : l.notes) text(note);
        value(static_cast<s64>(l.rosters.size()));
        for (const Roster& roster : l.rosters) {
            rows(roster.rows);
            value(static_cast<s64>(roster.names.size()));
            for (const std::string& name : roster.names) text(name);
        }
        value(l.tail);
    }
};

// A writer adds up the size of what it writes and makes room once before writing: the bytes must be
// exactly the rule's, whatever the strings and arrays hold, and the packet must end with the capacity and
// the frame storage that appending the values one by one would have left.
TEST_F(Wire_Rule, RecordsOfStringsAndArraysTakeExactlyTheirBytes) {
    std::vector<Ledger> cases;
    cases.push_back(Ledger{});
    cases.push_back(Ledger{{9}, "a title of more than thirty-two bytes, to be copied whole", {{1, 2}}, {"", "x"}, {}, 77});
    Ledger nested{{200}, "t", {}, {}, {}, 0xDEADBEEF};
    nested.rosters.push_back(Roster{{{3, -3}, {4, -4}}, {"cow", "a name of seventeen"}});
    nested.rosters.push_back(Roster{});
    nested.rosters.push_back(Roster{{}, {std::string(300, 'n')}});
    cases.push_back(nested);
    Ledger large{{1}, std::string(1000, 't'), {}, {}, {}, 5};
    for (s32 i = 0; i < 200; ++i) large.rows.push_back({static_cast<u8>(i), i * 1000});
    for (int i = 0; i < 40; ++i) large.notes.push_back(std::string(static_cast<std::size_t>(i), 'a'));
    cases.push_back(large);

    for (std::size_t n = 0; n < cases.size(); ++n) {
        for (s64 before : {s64{0}, s64{5}, s64{64}}) {
            context().temporary_storage.reset();
            Reference_Bytes reference;
            reference.ledger(cases[n]);
            Packet packet;
            const std::vector<u8> prefix(static_cast<std::size_t>(before), 0x5A);
            pw_bytes(packet, prefix.data(), before);
            packet_write(packet, cases[n]);

            ASSERT_EQ(packet.count, before + static_cast<s64>(reference.bytes.size())) << "case " << n << " after " << before;
            EXPECT_EQ(std::vector<u8>(packet.data + before, packet.data + packet.count), reference.bytes) << "case " << n;
            EXPECT_EQ(std::vector<u8>(packet.data, packet.data + before), prefix) << "case " << n;
            s64 capacity = 64;
            while (capacity < packet.count) capacity *= 2;
            EXPECT_EQ(packet.capacity, capacity) << "case " << n << " after " << before;
            EXPECT_EQ(context().temporary_storage.used(), static_cast<std::size_t>(2 * capacity - 64)) << "case " << n;

            Packet reader;
            packet_reader_init(reader, packet.data, packet.count);
            reader.cursor = before;
            Ledger read;
            read.notes = {"stale", "values", "of", "another", "length"};
            ASSERT_TRUE(packet_read(reader, read)) << "case " << n;
            EXPECT_EQ(reader.cursor, packet.count);
            EXPECT_EQ(encode(read), reference.bytes) << "case " << n;
        }
    }
}

// Arrays of every small count (the loops over elements go four at a time, so each remainder is met) come
// back whole into arrays that held nothing, as many or more elements before, and strings of other lengths.
TEST_F(Wire_Rule, ArraysOfEveryCountComeBackWholeWhateverTheyHeldBefore) {
    for (s32 count = 0; count <= 9; ++count) {
        Roster written;
        for (s32 i = 0; i < count; ++i) {
            written.rows.push_back({static_cast<u8>(i + 1), -1000 * i - 7});
            written.names.push_back(std::string(static_cast<std::size_t>(3 * i), static_cast<char>('a' + i)));
        }
        Reference_Bytes reference;
        reference.rows(written.rows);
        reference.value(static_cast<s64>(written.names.size()));
        for (const std::string& name : written.names) reference.text(name);
        const std::vector<u8> bytes = encode(written);
        ASSERT_EQ(bytes, reference.bytes) << count << " elements";

        for (s32 before : {0, count, count + 3}) {
            Roster read;
            read.rows.assign(static_cast<std::size_t>(before), Row{0xEE, -1});
            read.names.assign(static_cast<std::size_t>(before), std::string(40, 'x'));
            Packet reader;
            packet_reader_init(reader, bytes.data(), static_cast<s64>(bytes.size()));
            ASSERT_TRUE(packet_read(reader, read)) << count << " elements over " << before;
            EXPECT_EQ(reader.cursor, static_cast<s64>(bytes.size()));
            ASSERT_EQ(read.rows.size(), written.rows.size()) << count << " elements over " << before;
            for (std::size_t i = 0; i < read.rows.size(); ++i) {
                EXPECT_EQ(read.rows[i].tag, written.rows[i].tag) << count << " elements over " << before;
                EXPECT_EQ(read.rows[i].amount, written.rows[i].amount) << count << " elements over " << before;
            }
            EXPECT_EQ(read.names, written.names) << count << " elements over " << before;
        }
    }
}

// A record cut short anywhere reads every value before the cut, stops with the cursor just behind the last
// whole value (a string whose count arrived but whose bytes did not: just behind its count), leaves the
// string it stopped in empty and the members after the cut as they were.
TEST_F(Wire_Rule, ShortRecordStopsJustBehindTheLastWholeValue) {
    const Ledger written{{9}, "title", {{1, 2}}, {"ab", "c"}, {}, 77};
    const std::vector<u8> bytes = encode(written);
    ASSERT_EQ(bytes.size(), 66u);
    struct Case {
        std::size_t available;
        s64 cursor;
        const char* title;
        std::vector<std::string> notes;
        u32 tail;
    };
    const std::vector<std::string> stale{"s1", "s2", "s3"};
    const Case cases[] = {
        {0, 0, "stale", stale, 5},           // in the kind code
        {1, 1, "", stale, 5},                // at the title's count
        {12, 9, "", stale, 5},               // in the title's bytes
        {14, 14, "title", stale, 5},         // at the rows' count
        {23, 23, "title", stale, 5},         // in the row, behind its tag
        {40, 35, "title", {"", "s2"}, 5},    // in the first note's count
        {44, 43, "title", {"", "s2"}, 5},    // in the first note's bytes
        {50, 45, "title", {"ab", ""}, 5},    // in the second note's count
        {54, 54, "title", {"ab", "c"}, 5},   // at the rosters' count
        {65, 62, "title", {"ab", "c"}, 5},   // in the tail
        {66, 66, "title", {"ab", "c"}, 77},  // whole
    };
    for (const Case& c : cases) {
        Packet reader;
        packet_reader_init(reader, bytes.data(), static_cast<s64>(c.available));
        Ledger read{{0}, "stale", {}, stale, {}, 5};
        EXPECT_EQ(packet_read(reader, read), c.available == bytes.size()) << c.available << " bytes";
        EXPECT_EQ(reader.cursor, c.cursor) << c.available << " bytes";
        EXPECT_EQ(read.code.value, c.available >= 1 ? 9 : 0) << c.available << " bytes";
        EXPECT_EQ(read.title, c.title) << c.available << " bytes";
        EXPECT_EQ(read.notes, c.notes) << c.available << " bytes";
        EXPECT_EQ(read.tail, c.tail) << c.available << " bytes";
        if (c.available >= 27) {
            ASSERT_EQ(read.rows.size(), 1u) << c.available << " bytes";
            EXPECT_EQ(read.rows[0].amount, 2) << c.available << " bytes";
        }
    }
}

// A reader of a record, string or array over a packet that has already failed reads nothing and changes
// nothing, but a string still comes back empty.
TEST_F(Wire_Rule, ReadersOfAFailedPacketReadNothing) {
    Ledger written{{9}, "title", {{1, 2}}, {"x"}, {}, 77};
    std::vector<u8> bytes = encode(written);
    Packet reader;
    packet_reader_init(reader, bytes.data(), static_cast<s64>(bytes.size()));
    reader.failed = true;

    Ledger read{{1}, "kept", {{5, 6}}, {"kept"}, {}, 3};
    EXPECT_FALSE(packet_read(reader, read));
    EXPECT_EQ(read.code.value, 1);
    EXPECT_EQ(read.title, "kept");
    EXPECT_EQ(read.tail, 3u);
    std::vector<Row> rows{{5, 6}};
    EXPECT_FALSE(packet_read(reader, rows));
    EXPECT_EQ(rows.size(), 1u);
    std::string text = "kept";
    EXPECT_FALSE(packet_read(reader, text));
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(reader.cursor, 0);
    EXPECT_TRUE(reader.failed);
}

}  // namespace
