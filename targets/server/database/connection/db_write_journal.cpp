/*
 * Keeps database writes in a local file from the loss of the connection until the backlog is
 * stored, and runs them against the database when the file is replayed. Single writes are encoded
 * into an in-memory frame, db_journal_close_frame turns that frame into one log record tagged with
 * a batch number, and db_journal_durable_batch reports how far those tags are durable. Once
 * everything is stored, db_journal_empty_when_stored starts the file over. A replay has to come
 * before opening, because opening empties the file. The functions share the DbWriteJournal that
 * opening attaches to the backend.
 */
#include "targets/server/database/connection/db_write_journal.h"

#include "definitions/logger.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_resend_order.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

DbWriteJournal main_db_write_journal;

namespace {

constexpr char HEADER_KIND = 'H';
constexpr char FRAME_KIND = 'F';
// Stands in the header record only. A file with another number fails db_journal_decode_header, so
// its replay stops with an error before any frame is run.
constexpr u32 JOURNAL_VERSION = 1;

void put_u8(std::string& out, u8 value) { out.push_back(static_cast<char>(value)); }

// Least significant byte first whatever the machine's own order: 0x01020304 goes out as 04 03 02
// 01, which Reader::le puts together again.
void put_u32(std::string& out, u32 value) {
    for (int byte = 0; byte < 4; ++byte) out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
}

void put_u64(std::string& out, u64 value) {
    for (int byte = 0; byte < 8; ++byte) out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
}

// The length in front lets a text hold any byte, NUL included. It is cut to 32 bits, so a text has
// to stay below 4 GiB.
void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<u32>(text.size()));
    out.append(text);
}

// Reads a record front to back; any read past its end leaves it failed.
struct Reader {
    // A reference, so the record must outlive its reader.
    const std::string& bytes;
    // Stays at or below bytes.size(), since it moves only after a successful take; the subtraction
    // in take relies on that, being unsigned.
    std::size_t at = 0;
    bool failed = false;

    // Only checks that the bytes are there; the caller moves `at`. A failure sticks, and later
    // reads return 0 or an empty text, so a decoder can read several fields and test `failed`
    // once.
    bool take(std::size_t count) {
        if (failed || bytes.size() - at < count) {
            failed = true;
            return false;
        }
        return true;
    }
    u64 le(int count) {
        if (!take(static_cast<std::size_t>(count))) return 0;
        u64 value = 0;
        for (int byte = 0; byte < count; ++byte) value |= static_cast<u64>(static_cast<u8>(bytes[at + byte])) << (8 * byte);
        at += static_cast<std::size_t>(count);
        return value;
    }
    u8 u8_() { return static_cast<u8>(le(1)); }
    u32 u32_() { return static_cast<u32>(le(4)); }
    u64 u64_() { return le(8); }
    std::string text() {
        u32 size = u32_();
        if (!take(size)) return {};
        std::string value = bytes.substr(at, size);
        at += size;
        return value;
    }
};

// An empty format list means that all parameters are text, as a null format array does for libpq.
bool binary_param(const DbStatementCopy& statement, std::size_t i) {
    return !statement.formats.empty() && statement.formats[i] != 0;
}

// Takes the single cell of a one-row result, copied before the result is cleared. `error` is not
// touched on success, so callers that test it must pass it in empty.
std::string single_value(PGconn* conn, const char* sql, std::string& error) {
    PGresult* result = PQexec(conn, sql);
    std::string value;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) value = PQgetvalue(result, 0, 0);
    else error = PQresultErrorMessage(result);
    PQclear(result);
    return value;
}

bool exec_command(PGconn* conn, const char* sql, std::string& error) {
    PGresult* result = PQexec(conn, sql);
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok) error = PQresultErrorMessage(result);
    PQclear(result);
    return ok;
}

// A plain INSERT that found its key stored: the record was replayed before (a crash during a replay, or a
// journal whose writes reached the database before the crash). The row is there; the write counts as stored.
bool create_already_stored(const DbJournalWrite& write, const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    // 23505 is PostgreSQL's unique_violation. Other errors remain failures of the replay.
    if (!state || std::string_view(state) != "23505") return false;
    if (write.operation == "create" || write.operation == "insert") return true;
    // The label may name the operation differently, so the text decides: leading blanks and
    // newlines are skipped, and "insert into" in either case counts, while a text starting with
    // WITH does not.
    std::string_view text = write.statement.text();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    return text.size() >= 6 && strncasecmp(text.data(), "INSERT", 6) == 0;
}

std::string trimmed(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// One write of a record inside the record's transaction, behind a savepoint so that a create found stored
// leaves the rest of the record going.
bool replay_write(PGconn* conn, const DbJournalWrite& write, DbJournalReplay& replay) {
    const DbStatementCopy& statement = write.statement;
    std::string error;
    // PostgreSQL refuses further statements in a transaction after an error until it is rolled
    // back, at least to a savepoint. Reusing the name for each write is fine, as the newest
    // savepoint of that name is the one rolled back to.
    if (!exec_command(conn, "SAVEPOINT journal_write", error)) {
        replay.error = error;
        return false;
    }
    std::size_t count = statement.offsets.size();
    std::vector<const char*> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A negative offset marks NULL, which libpq expects as a null pointer. The other pointers
        // lead into statement.bytes, which must not change until the call returns.
        values[i] = statement.offsets[i] < 0 ? nullptr : statement.bytes.data() + statement.offsets[i];
    }
    // With no types listed the server infers them from the statement.
    PGresult* result = PQexecParams(conn, statement.text().c_str(), static_cast<int>(count),
                                    statement.types.empty() ? nullptr : statement.types.data(), values.data(),
                                    statement.lengths.data(), statement.formats.empty() ? nullptr : statement.formats.data(), 0);
    ExecStatusType status = PQresultStatus(result);
    // A write with a RETURNING clause succeeds with PGRES_TUPLES_OK rather than PGRES_COMMAND_OK.
    bool ran = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    bool stored = !ran && create_already_stored(write, result);
    if (!ran && !stored) {
        // Built before PQclear, which frees the message the result holds.
        replay.error = write.operation + "." + write.table + " id=" + std::to_string(write.row_id) + ": " +
                       trimmed(PQresultErrorMessage(result));
    }
    PQclear(result);
    if (!ran && !stored) return false;
    if (stored) {
        replay.already_stored += 1;
        // Lifts the transaction out of its aborted state. Without it the next write of the record,
        // and with it the whole record, would fail.
        if (!exec_command(conn, "ROLLBACK TO SAVEPOINT journal_write", error)) {
            replay.error = error;
            return false;
        }
    }
    return true;
}

// Stores a record whole or not at all: the first failing write rolls back those before it, so a
// later replay can start the record from its beginning.
bool replay_record(PGconn* conn, const std::vector<DbJournalWrite>& writes, DbJournalReplay& replay) {
    std::string error;
    if (!exec_command(conn, "BEGIN", error)) {
        replay.error = error;
        return false;
    }
    for (const DbJournalWrite& write : writes) {
        if (!replay_write(conn, write, replay)) {
            // The rollback's own error goes to the local string, which leaves the failed write's
            // message in replay.error.
            exec_command(conn, "ROLLBACK", error);
            return false;
        }
    }
    // A commit can fail although every write ran, for example on a deferred constraint.
    if (!exec_command(conn, "COMMIT", error)) {
        replay.error = error;
        return false;
    }
    return true;
}

// The time in seconds keeps files set aside at different moments apart: path "j" at second 1000
// becomes "j.other-database-1000".
std::string set_aside_path(const std::string& path) {
    s64 seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return path + ".other-database-" + std::to_string(seconds);
}

DbWriteJournal* journal_of(const PostgresBackend& backend) { return backend.write_journal; }

}  // namespace

// db_journal_decode_frame reads these fields back in exactly this order and width. A change to the
// layout has to be made in both, and needs a new JOURNAL_VERSION so that older files are refused
// rather than misread.
void db_journal_encode_write(std::string& out, std::string_view operation, std::string_view table, s64 row_id,
                             bool tombstone, const DbStatementCopy& statement) {
    put_text(out, operation);
    put_text(out, table);
    put_u64(out, static_cast<u64>(row_id));
    put_u8(out, tombstone ? 1 : 0);
    put_u8(out, statement.varying_text ? 1 : 0);
    put_text(out, statement.text());
    std::size_t count = statement.offsets.size();
    put_u32(out, static_cast<u32>(count));
    // The flag byte tells whether a type list follows. A list that is present must have `count`
    // entries, because the reader takes one for each parameter; the format list works the same
    // way.
    put_u8(out, statement.types.empty() ? 0 : 1);
    for (Oid type : statement.types) put_u32(out, type);
    put_u8(out, statement.formats.empty() ? 0 : 1);
    for (int format : statement.formats) put_u32(out, static_cast<u32>(format));
    for (std::size_t i = 0; i < count; ++i) {
        // The length as the statement copy has it, which libpq ignores for text values. The size
        // written after it says how many bytes follow in the record.
        put_u32(out, static_cast<u32>(statement.lengths[i]));
        if (statement.offsets[i] < 0) {
            // This size stands for NULL and has no bytes after it, which keeps NULL distinct from
            // an empty value of size 0.
            put_u32(out, 0xFFFFFFFFu);
            continue;
        }
        const char* value = statement.bytes.data() + statement.offsets[i];
        // A text value is kept without its NUL, which the reader puts back.
        std::size_t size = binary_param(statement, i) ? static_cast<std::size_t>(statement.lengths[i]) : std::strlen(value);
        put_u32(out, static_cast<u32>(size));
        out.append(value, size);
    }
}

std::string db_journal_encode_header(const DbJournalIdentity& identity) {
    std::string out;
    out.push_back(HEADER_KIND);
    put_u32(out, JOURNAL_VERSION);
    put_text(out, identity.system_identifier);
    put_text(out, identity.database_name);
    return out;
}

std::string db_journal_encode_frame(s64 batch, s64 count, const std::string& writes) {
    std::string out;
    // 13 bytes go in front of the writes: 1 for the kind, 8 for the batch and 4 for the count.
    out.reserve(writes.size() + 13);
    out.push_back(FRAME_KIND);
    put_u64(out, static_cast<u64>(batch));
    put_u32(out, static_cast<u32>(count));
    out += writes;
    return out;
}

bool db_journal_decode_header(const std::string& record, DbJournalIdentity& identity) {
    Reader reader{record};
    // An empty record is refused here as well, since a failed read yields 0 and not the header
    // kind.
    if (static_cast<char>(reader.u8_()) != HEADER_KIND || reader.u32_() != JOURNAL_VERSION) return false;
    identity.system_identifier = reader.text();
    identity.database_name = reader.text();
    // Bytes left over count as damage just as missing ones do.
    return !reader.failed && reader.at == record.size();
}

// On false, `batch` and `writes` may already hold part of the record, so the caller must not use
// them.
bool db_journal_decode_frame(const std::string& record, s64& batch, std::vector<DbJournalWrite>& writes) {
    Reader reader{record};
    if (static_cast<char>(reader.u8_()) != FRAME_KIND) return false;
    batch = static_cast<s64>(reader.u64_());
    u32 count = reader.u32_();
    writes.clear();
    // Testing `failed` ends the loop at the first short read; a damaged count could otherwise add
    // billions of empty writes.
    for (u32 w = 0; w < count && !reader.failed; ++w) {
        DbJournalWrite& write = writes.emplace_back();
        write.operation = reader.text();
        write.table = reader.text();
        write.row_id = static_cast<s64>(reader.u64_());
        write.tombstone = reader.u8_() != 0;
        DbStatementCopy& statement = write.statement;
        statement.varying_text = reader.u8_() != 0;
        statement.sql = reader.text();
        u32 params = reader.u32_();
        // Each parameter takes at least 8 bytes, a length and a size, so a count above the
        // record's size is impossible. Rejecting it here bounds the two list loops below, which do
        // not test `failed` themselves.
        if (reader.failed || params > record.size()) return false;
        if (reader.u8_() != 0) {
            for (u32 i = 0; i < params; ++i) statement.types.push_back(reader.u32_());
        }
        if (reader.u8_() != 0) {
            for (u32 i = 0; i < params; ++i) statement.formats.push_back(static_cast<int>(reader.u32_()));
        }
        for (u32 i = 0; i < params && !reader.failed; ++i) {
            statement.lengths.push_back(static_cast<int>(reader.u32_()));
            u32 size = reader.u32_();
            if (size == 0xFFFFFFFFu) {
                statement.offsets.push_back(-1);
                continue;
            }
            if (!reader.take(size)) break;
            // An offset rather than a pointer, because `bytes` may move as it grows. The text
            // values "ab" and "c" get offsets 0 and 3, the NUL after "ab" taking offset 2.
            statement.offsets.push_back(static_cast<int>(statement.bytes.size()));
            statement.bytes.append(record, reader.at, size);
            if (!binary_param(statement, i)) statement.bytes.push_back('\0');
            reader.at += size;
        }
    }
    return !reader.failed && reader.at == record.size();
}

DbResult db_read_journal_identity(PostgresBackend& backend, DbJournalIdentity& identity) {
    DbResult result;
    if (!backend.conn) {
        result.error = "no connection";
        return result;
    }
    std::string error;
    identity.database_name = single_value(backend.conn, "SELECT current_database()", error);
    if (!error.empty()) {
        result.error = trimmed(error.c_str());
        return result;
    }
    // The cluster's identifier needs a right that a plain role may lack; the server's data folder then stands
    // in for it, which tells clusters on one machine apart as well.
    identity.system_identifier =
        single_value(backend.conn, "SELECT system_identifier::text FROM pg_control_system()", error);
    if (!error.empty()) {
        error.clear();
        std::string port = single_value(backend.conn, "SELECT current_setting('port')", error);
        identity.system_identifier = "port " + port;
    }
    result.ok = true;
    return result;
}

bool db_write_journal_open(PostgresBackend& backend, DbWriteJournal& journal, const std::string& path,
                           const DbJournalIdentity& identity, s64 max_bytes) {
    // Detaches the journal the backend had, so a failed opening leaves the backend with none
    // instead of an old one.
    db_write_journal_close(backend);
    journal.identity = identity;
    journal.max_bytes = max_bytes;
    // Kept in the journal because db_journal_empty_when_stored needs it again to restart the file.
    journal.header = db_journal_encode_header(identity);
    std::string error;
    if (!journal.log.open_empty(path, journal.header, error)) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db write journal % cannot be opened: %", path, error);
        return false;
    }
    journal.frame.clear();
    journal.frame_writes = 0;
    journal.from_held = false;
    journal.active = false;
    journal.requeued_since_flush = false;
    journal.covered_batch = 0;
    journal.frames = 0;
    journal.writes = 0;
    journal.full = false;
    journal.gap_sent = false;
    // Attached last, when the file is open and the state is reset, as the other functions find the
    // journal through this pointer.
    backend.write_journal = &journal;
    return true;
}

void db_write_journal_close(PostgresBackend& backend) {
    DbWriteJournal* journal = journal_of(backend);
    if (!journal) return;
    journal->log.close();
    // The backend only borrows the journal, so the object itself is left to its owner.
    backend.write_journal = nullptr;
}

DbJournalReplay db_replay_write_journal(PostgresBackend& backend, const std::string& path,
                                        const DbJournalIdentity& identity) {
    DbJournalReplay replay;
    Durable_Log_Contents contents = read_durable_log(path);
    if (!contents.ok) {
        replay.error = "the journal " + path + " cannot be read: " + contents.error;
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db write journal replay failed: %", replay.error);
        return replay;
    }
    // A torn end is no failure: the whole records before it are still replayed.
    if (contents.torn_tail) {
        replay.torn = true;
        log(LOG_WARNING, LOG_TOPIC_DATABASE,
            "db write journal % ends in a torn record (% bytes): it was being written when the server stopped and is "
            "dropped; its frame's packets had not been sent",
            path, static_cast<s64>(contents.torn_bytes));
    }
    // Without even a header there is nothing to replay, which counts as success.
    if (contents.records.empty()) {
        replay.ok = true;
        return replay;
    }
    DbJournalIdentity owner;
    if (!db_journal_decode_header(contents.records.front(), owner)) {
        replay.error = "the journal " + path + " does not begin with its database's name";
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db write journal replay failed: %", replay.error);
        return replay;
    }
    if (!(owner == identity)) {
        std::string aside = set_aside_path(path);
        std::error_code renamed;
        // Renaming preserves the other database's frames, which opening a journal at this path
        // would erase. If it fails, the replay reports an error.
        std::filesystem::rename(path, aside, renamed);
        if (renamed) {
            replay.error = "the journal " + path + " of another database cannot be set aside: " + renamed.message();
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "db write journal replay failed: %", replay.error);
            return replay;
        }
        replay.set_aside = true;
        replay.ok = true;
        log(LOG_WARNING, LOG_TOPIC_DATABASE,
            "db write journal belongs to database % of cluster %, not to % of cluster %: not replayed, set aside as %",
            owner.database_name, owner.system_identifier, identity.database_name, identity.system_identifier, aside);
        return replay;
    }
    std::vector<DbJournalWrite> writes;
    // Record 0 is the header, so frames count from 1: five records make four frames.
    for (std::size_t i = 1; i < contents.records.size(); ++i) {
        s64 batch = 0;
        if (!db_journal_decode_frame(contents.records[i], batch, writes)) {
            replay.error = "record " + std::to_string(i) + " of the journal " + path + " cannot be read";
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "db write journal replay failed: %", replay.error);
            return replay;
        }
        // Stops at the first failing frame, since later ones may build on it. Frames before it
        // stay committed: if frame 3 fails, 1 and 2 are stored, and the next replay runs them
        // again, passing over inserts it finds stored.
        if (!replay_record(backend.conn, writes, replay)) {
            log(LOG_ERROR, LOG_TOPIC_DATABASE,
                "db write journal replay failed at frame % of %: %; the journal is kept for the next start", i,
                contents.records.size() - 1, replay.error);
            return replay;
        }
        replay.frames += 1;
        replay.writes += static_cast<s64>(writes.size());
    }
    replay.ok = true;
    if (replay.frames > 0) {
        log(LOG_NONE, LOG_TOPIC_DATABASE, "db write journal replayed: % frames, % writes (% found stored already)",
            replay.frames, replay.writes, replay.already_stored);
    }
    return replay;
}

bool db_journal_usable(const PostgresBackend& backend) {
    const DbWriteJournal* journal = journal_of(backend);
    return journal && journal->log.is_open() && !journal->log.failed();
}

bool db_journal_recording(const PostgresBackend& backend) {
    const DbWriteJournal* journal = journal_of(backend);
    // After a loss, while from_held is set, db_journal_close_frame takes the writes from the held
    // list; noting them here too would record them twice.
    if (!journal || journal->full || journal->from_held || !journal->log.is_open()) return false;
    // Recording goes on after the connection is back while older frames remain in the file. A
    // replay of those frames alone could put old values over newer ones.
    return backend.connection_lost || journal->active;
}

bool db_journal_holds_writes(const PostgresBackend& backend) {
    const DbWriteJournal* journal = journal_of(backend);
    // True when the database is back but a full journal still has to be emptied. New writes cannot
    // be recorded then, and a replay of the older frames could overwrite them.
    return journal && journal->full && journal->active && !backend.connection_lost;
}

void db_journal_note_write(PostgresBackend& backend, std::string_view operation, std::string_view table, s64 row_id,
                           bool tombstone, const DbStatementCopy& statement) {
    // Dereferenced without a check, so a journal must be attached; a true db_journal_recording
    // guarantees that.
    DbWriteJournal& journal = *journal_of(backend);
    db_journal_encode_write(journal.frame, operation, table, row_id, tombstone, statement);
    journal.frame_writes += 1;
}

void db_journal_note_loss(PostgresBackend& backend) {
    DbWriteJournal* journal = journal_of(backend);
    if (!journal || !journal->log.is_open()) return;
    journal->gap_sent = false;
    // A full journal takes no more frames, so there is nothing to gather from the held list.
    if (journal->full) return;
    journal->from_held = true;
    // The writes noted so far are dropped because the held list supplies them when the frame is
    // closed.
    journal->frame.clear();
    journal->frame_writes = 0;
}

void db_journal_note_requeue(PostgresBackend& backend) {
    if (DbWriteJournal* journal = journal_of(backend)) journal->requeued_since_flush = true;
}

// Clears the mark for the flush now starting. A requeue after this point sets it again, and the
// next db_journal_close_frame then leaves covered_batch where it was.
void db_journal_note_flush_begins(PostgresBackend& backend) {
    if (DbWriteJournal* journal = journal_of(backend)) journal->requeued_since_flush = false;
}

void db_journal_close_frame(PostgresBackend& backend, s64 batch) {
    DbWriteJournal* journal = journal_of(backend);
    if (!journal || !journal->log.is_open() || journal->full) return;
    if (journal->from_held) {
        // Every write the loss sent back, and every one made since, is in the held list: the record is that
        // list in the order its resend would take, which its replay's one transaction needs as much.
        journal->frame.clear();
        journal->frame_writes = 0;
        for (std::size_t index : db_resend_order(backend, backend.held_writes)) {
            const DbHeldWrite& write = backend.held_writes[index];
            db_journal_encode_write(journal->frame, write.operation, write.table, write.row_id, write.tombstone,
                                    write.statement);
        }
        journal->frame_writes = static_cast<s64>(backend.held_writes.size());
        journal->from_held = false;
    }
    // A batch without writes adds no record and does not move covered_batch.
    if (journal->frame_writes == 0) return;
    std::string record = db_journal_encode_frame(batch, journal->frame_writes, journal->frame);
    // Reaching the limit exactly is allowed: with max_bytes 1000 and 900 in use, a record of 100
    // bytes with its framing fits and one of 101 does not.
    if (journal->log.size_bytes() + DURABLE_LOG_FRAME_BYTES + record.size() > static_cast<u64>(journal->max_bytes)) {
        // From here on the journal has a gap: nothing after it may be recorded, since a replay would then skip
        // the writes in between. The frames wait for the database.
        journal->full = true;
        // Needed even if no frame was recorded before, because db_journal_empty_when_stored, which
        // clears `full`, returns early while this is false.
        journal->active = true;
        journal->frame.clear();
        journal->frame_writes = 0;
        log(LOG_WARNING, LOG_TOPIC_DATABASE,
            "db write journal is full (% of % bytes): client packets wait until the database has taken the writes",
            static_cast<s64>(journal->log.size_bytes()), journal->max_bytes);
        return;
    }
    // A record made while writes went back to their retry paths may lack them: it does not let the packets
    // of the frames before it go.
    if (!journal->requeued_since_flush) journal->covered_batch = std::max(journal->covered_batch, batch);
    journal->log.append(std::move(record), journal->covered_batch);
    journal->frames += 1;
    journal->writes += journal->frame_writes;
    journal->active = true;
    journal->frame.clear();
    journal->frame_writes = 0;
}

void db_journal_empty_when_stored(PostgresBackend& backend) {
    DbWriteJournal* journal = journal_of(backend);
    if (!journal || !journal->active || backend.connection_lost || !journal->log.is_open()) return;
    // Writes still under way, or noted but not yet framed, keep the file as it is.
    if (backend.unsynced_entries > 0 || db_async_awaited_count(backend) > 0 || journal->frame_writes > 0) return;
    // A full journal waits for gap_sent and does not look at the held list; otherwise the held
    // list must be empty and no write owed.
    if (journal->full) {
        if (!journal->gap_sent) return;
        // A rollback sent writes back: they go out again before the journal may be emptied.
        if (backend.writes_owed) {
            journal->gap_sent = false;
            return;
        }
    } else if (!backend.held_writes.empty() || backend.writes_owed) {
        return;
    }
    // Everything the journal holds is stored, and nothing newer is: the file may be emptied.
    s64 frames = journal->frames;
    s64 writes = journal->writes;
    // On failure the counters and flags stay as they were, so a later call can try again.
    if (!journal->log.restart(journal->header)) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db write journal could not be emptied; it keeps its % frames", frames);
        return;
    }
    // covered_batch is not reset, so the tags of later records cannot go backwards.
    journal->active = false;
    journal->full = false;
    journal->gap_sent = false;
    journal->frames = 0;
    journal->writes = 0;
    log(LOG_NONE, LOG_TOPIC_DATABASE, "db write journal emptied: its % frames with % writes are stored", frames, writes);
}

s64 db_journal_durable_batch(const PostgresBackend& backend) {
    const DbWriteJournal* journal = journal_of(backend);
    // The tag is a covered_batch, which can lie below the batch of the record carrying it. Without
    // an open journal the answer is 0.
    return journal && journal->log.is_open() ? journal->log.durable_tag() : 0;
}
