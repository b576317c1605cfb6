// The write journal's record codec: what a frame record holds comes back as it was written, and a record
// whose binary value states a length other than its own bytes is refused, since the replay hands that
// length to libpq, which would read past the value.

#include "targets/server/database/connection/db_write_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// "UPDATE blocks SET x = $2, data = $3 WHERE id = $1": two binary int8 values and one text value.
DbStatementCopy block_statement() {
    DbStatementCopy statement;
    statement.sql = "UPDATE blocks SET x = $2, data = $3 WHERE id = $1";
    const char id[8] = {0, 0, 0, 0, 0, 0, 0, 7};
    const char x[8] = {0, 0, 0, 0, 0, 0, 0, 3};
    statement.offsets = {0, 8, 16};
    statement.bytes.append(id, 8).append(x, 8).append("{}", 3);
    statement.lengths = {8, 8, 0};
    statement.formats = {1, 1, 0};
    statement.types = {20, 20, 3802};
    return statement;
}

// The offset of the second value's stated length in a record of one write of `block_statement`: after the
// text come the count, the types (flag and three), the formats (flag and three), then the first value's
// length, size and eight bytes.
std::size_t second_length_at(const std::string& record, const DbStatementCopy& statement) {
    const std::string& sql = statement.text();
    const std::size_t first_value = record.find(sql) + sql.size() + 4 + 1 + 4 * 3 + 1 + 4 * 3;
    return first_value + 4 + 4 + 8;
}

TEST(WriteJournalCodec, AFrameComesBackAsWrittenAndABinaryValueMustBeAsLongAsItSays) {
    const DbStatementCopy statement = block_statement();
    std::string writes;
    db_journal_encode_write(writes, "update", "blocks", 7, false, statement);
    const std::string record = db_journal_encode_frame(12, 1, writes);

    s64 batch = 0;
    std::vector<DbJournalWrite> decoded;
    ASSERT_TRUE(db_journal_decode_frame(record, batch, decoded));
    EXPECT_EQ(batch, 12);
    ASSERT_EQ(decoded.size(), 1u);
    const DbStatementCopy& read = decoded[0].statement;
    EXPECT_EQ(decoded[0].table, "blocks");
    EXPECT_EQ(read.text(), statement.sql);
    EXPECT_EQ(read.lengths, statement.lengths);
    EXPECT_EQ(read.formats, statement.formats);
    EXPECT_EQ(read.types, statement.types);
    ASSERT_EQ(read.offsets.size(), 3u);
    EXPECT_EQ(std::memcmp(read.bytes.data() + read.offsets[1], statement.bytes.data() + 8, 8), 0);
    EXPECT_STREQ(read.bytes.data() + read.offsets[2], "{}");

    const std::size_t at = second_length_at(record, statement);
    ASSERT_EQ(static_cast<unsigned char>(record[at]), 8u) << "the test's layout of the record is off";
    const struct {
        const char* what;
        unsigned char length;
        bool read;
    } cases[] = {
        {"the value's own length", 8, true},
        {"longer than the value", 200, false},
        {"shorter than the value", 4, false},
        {"none", 0, false},
    };
    for (const auto& c : cases) {
        std::string changed = record;
        changed[at] = static_cast<char>(c.length);
        EXPECT_EQ(db_journal_decode_frame(changed, batch, decoded), c.read) << c.what;
    }
    // A text value's stated length is not what libpq reads (it reads up to the NUL the reader puts back).
    // The third value's stated length follows the second value's length, size and eight bytes.
    std::string text_length = record;
    text_length[at + 16] = 99;
    ASSERT_TRUE(db_journal_decode_frame(text_length, batch, decoded));
    EXPECT_EQ(decoded[0].statement.lengths[2], 99);
}

}  // namespace
