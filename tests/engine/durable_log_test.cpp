// The durable log: records come back whole and in order, a tag is published once its record is durable, a
// damaged tail is left out however it was damaged, and a restart leaves only the new first record.

#include "engine/platform/durable_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Writes records through a Durable_Log and reads the file back with read_durable_log to compare.
// The fixture gives each test a fresh temporary folder and a log not yet opened. Appended records
// are queued, so a test reading an open log first waits in durable() for the last tag, while close
// and restart finish the queue themselves.
class Durable_Log_Test : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/fobbles-durable-log-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder = pattern;
        // Nothing here creates "inner"; opening the log has to.
        path = (folder / "inner" / "records.log").string();
    }
    void TearDown() override {
        log.close();
        // With an error code, remove_all reports failure without throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    bool durable(s64 tag) {
        // Gives up after 1000 waits of 2 ms, about two seconds, so a log that stops writing fails
        // the test instead of hanging it.
        for (int wait = 0; wait < 1000 && log.durable_tag() < tag; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return log.durable_tag() >= tag;
    }

    fs::path folder;
    std::string path;
    Durable_Log log;
};

TEST_F(Durable_Log_Test, RecordsComeBackInOrderAndTheirTagIsPublishedOnceDurable) {
    std::string error;
    ASSERT_TRUE(log.open_empty(path, "name", error)) << error;
    // The first record carries no tag, so 0 means nothing appended is durable yet.
    EXPECT_EQ(0, log.durable_tag());
    std::vector<std::string> expected{"name"};
    for (s64 tag = 1; tag <= 50; ++tag) {
        // Records of any bytes, the empty one and NULs included.
        std::string record(static_cast<std::size_t>(tag * 7 % 23), static_cast<char>(tag));
        // The length is given because a plain C string would end at the NUL. For tag 23 the filler
        // is 161 % 23 = 0 bytes, leaving just these two.
        record += std::string("\0x", 2);
        expected.push_back(record);
        log.append(record, tag);
    }
    ASSERT_TRUE(durable(50));
    EXPECT_FALSE(log.failed());
    EXPECT_EQ(fs::file_size(path), log.size_bytes());
    Durable_Log_Contents contents = read_durable_log(path);
    ASSERT_TRUE(contents.ok) << contents.error;
    EXPECT_FALSE(contents.torn_tail);
    EXPECT_EQ(expected, contents.records);
}

TEST_F(Durable_Log_Test, ADamagedTailIsLeftOutWithWhatFollowsIt) {
    std::string error;
    ASSERT_TRUE(log.open_empty(path, "name", error)) << error;
    log.append("first", 1);
    log.append("second record", 2);
    log.close();
    const u64 whole = fs::file_size(path);
    // 13 is the length of "second record", so this is where its frame begins.
    const u64 second_starts = whole - DURABLE_LOG_FRAME_BYTES - 13;
    struct Case {
        const char* what;
        u64 keep;           // bytes kept of the file
        s64 flip_at = -1;   // a byte changed in what is kept
        std::size_t records;
    };
    // The counts include "name". The last flip skips two frames, the 4 bytes of "name" and one
    // more, landing on the "i" of "first"; the intact second record is then dropped too.
    const Case cases[] = {
        {"whole", whole, -1, 3},
        {"cut inside the second record's bytes", whole - 3, -1, 2},
        {"cut inside the second record's frame", second_starts + 5, -1, 2},
        {"a byte of the second record changed", whole, static_cast<s64>(whole - 2), 2},
        {"a byte of the first record changed", whole, static_cast<s64>(DURABLE_LOG_FRAME_BYTES * 2 + 4 + 1), 1},
    };
    std::ifstream in(path, std::ios::binary);
    std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = original.substr(0, c.keep);
        // Flipping one bit guarantees that the byte differs from what was written.
        if (c.flip_at >= 0) bytes[static_cast<std::size_t>(c.flip_at)] ^= 0x40;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        Durable_Log_Contents contents = read_durable_log(path);
        // Damage is not a read error: ok stays true and torn_tail reports it.
        ASSERT_TRUE(contents.ok);
        EXPECT_EQ(c.records, contents.records.size());
        EXPECT_EQ(c.records < 3, contents.torn_tail);
    }
    EXPECT_TRUE(read_durable_log((folder / "missing").string()).ok) << "a missing file reads as empty";
}

TEST_F(Durable_Log_Test, ARestartWaitsForWhatIsQueuedAndLeavesOnlyItsFirstRecord) {
    std::string error;
    ASSERT_TRUE(log.open_empty(path, "name", error)) << error;
    for (s64 tag = 1; tag <= 200; ++tag) log.append(std::string(1000, 'x'), tag);
    ASSERT_TRUE(log.restart("name again"));
    EXPECT_EQ(200, log.durable_tag()) << "everything queued before was written first";
    // Tags go on rising across a restart; they do not begin again at 1.
    log.append("after", 201);
    ASSERT_TRUE(durable(201));
    Durable_Log_Contents contents = read_durable_log(path);
    EXPECT_EQ((std::vector<std::string>{"name again", "after"}), contents.records);
    EXPECT_EQ(fs::file_size(path), log.size_bytes());

    // Opened again, the file starts empty but for its first record.
    log.close();
    ASSERT_TRUE(log.open_empty(path, "fresh", error)) << error;
    // Read without waiting: the first record is already in the file when open_empty returns.
    EXPECT_EQ((std::vector<std::string>{"fresh"}), read_durable_log(path).records);
}

}  // namespace
