#include "fuzz/entries/write_journal_entry.h"

#include "engine/platform/durable_log.h"
#include "targets/server/database/connection/db_write_journal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The file's layout, written out here rather than taken from the reader: a frame is the record's length
// (4 bytes), the 64-bit FNV-1a hash of its bytes (8 bytes), both little-endian, then the record.
constexpr std::size_t FRAME_BYTES = 12;

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001B3ull;
    }
    return hash;
}

std::uint64_t little_endian(const char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
}

// The leading records whose frame holds; `end` is where the first one that does not begins.
std::vector<std::string_view> good_records(std::string_view file, std::size_t& end) {
    std::vector<std::string_view> records;
    end = 0;
    while (file.size() - end >= FRAME_BYTES) {
        std::uint64_t length = little_endian(file.data() + end, 4);
        std::uint64_t checksum = little_endian(file.data() + end + 4, 8);
        if (file.size() - end - FRAME_BYTES < length) break;
        std::string_view record = file.substr(end + FRAME_BYTES, length);
        if (fnv1a(record) != checksum) break;
        records.push_back(record);
        end += FRAME_BYTES + length;
    }
    return records;
}

// Every whole frame's checksum rewritten to match its record, as if the damage had been done before the
// record was framed.
std::string resealed(std::string_view file) {
    std::string out(file);
    std::size_t at = 0;
    while (out.size() - at >= FRAME_BYTES) {
        std::uint64_t length = little_endian(out.data() + at, 4);
        if (out.size() - at - FRAME_BYTES < length) break;
        std::uint64_t checksum = fnv1a(std::string_view(out).substr(at + FRAME_BYTES, length));
        for (int i = 0; i < 8; ++i) out[at + 4 + i] = static_cast<char>((checksum >> (8 * i)) & 0xFF);
        at += FRAME_BYTES + length;
    }
    return out;
}

bool fail(const char* why) {
    std::fprintf(stderr, "fuzz_write_journal: %s\n", why);
    return false;
}

// What the replay does with a write before libpq reads it: one value pointer per parameter, null for SQL
// NULL; libpq then reads a binary value's length in bytes and a text value up to its NUL.
bool replayable(const DbJournalWrite& write) {
    const DbStatementCopy& statement = write.statement;
    std::size_t count = statement.offsets.size();
    if (statement.lengths.size() != count) return fail("a write's lengths do not match its parameters");
    if (!statement.types.empty() && statement.types.size() != count) return fail("a write's types do not match its parameters");
    if (!statement.formats.empty() && statement.formats.size() != count)
        return fail("a write's formats do not match its parameters");
    for (std::size_t i = 0; i < count; ++i) {
        if (statement.offsets[i] < 0) continue;
        std::size_t offset = static_cast<std::size_t>(statement.offsets[i]);
        if (offset > statement.bytes.size()) return fail("a value begins past the decoded bytes");
        bool binary = !statement.formats.empty() && statement.formats[i] != 0;
        if (binary) {
            if (statement.lengths[i] < 0 || statement.bytes.size() - offset < static_cast<std::size_t>(statement.lengths[i]))
                return fail("a binary value's length reaches past the decoded bytes");
        } else if (std::memchr(statement.bytes.data() + offset, '\0', statement.bytes.size() - offset) == nullptr) {
            return fail("a text value has no NUL inside the decoded bytes");
        }
    }
    return true;
}

bool read_file(std::string_view file) {
    std::size_t end = 0;
    std::vector<std::string_view> expected = good_records(file, end);
    Durable_Log_Contents contents = read_durable_log_bytes(file);
    if (!contents.ok) return fail("bytes in memory could not be read");
    if (contents.records.size() != expected.size()) return fail("the reader handed on another number of records than hold");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (contents.records[i] != expected[i]) return fail("a record handed on differs from the file's record");
    }
    if (contents.torn_tail != (end < file.size()) || contents.torn_bytes != file.size() - end)
        return fail("the torn tail is misreported");
    if (contents.records.empty()) return true;
    // The replay's order: the header names the database, then each frame is decoded and replayed.
    DbJournalIdentity identity;
    db_journal_decode_header(contents.records.front(), identity);
    std::vector<DbJournalWrite> writes;
    for (std::size_t i = 1; i < contents.records.size(); ++i) {
        s64 batch = 0;
        if (!db_journal_decode_frame(contents.records[i], batch, writes)) continue;
        for (const DbJournalWrite& write : writes) {
            if (!replayable(write)) return false;
        }
    }
    return true;
}

}  // namespace

bool fuzz_write_journal(const std::uint8_t* data, std::size_t size) {
    std::string_view file(reinterpret_cast<const char*>(data), size);
    return read_file(file) && read_file(resealed(file));
}
