#pragma once

// The write journal: a local file of the writes the database could not take yet. While the main
// connection is lost, every write the pipeline is handed (the frame flush's and the immediate ones, with
// their own text and parameters) goes into the journal as well, one record per frame, made durable by the
// journal's own thread. A frame's packets may go to the clients once its record is durable
// (`db_journal_durable_batch`), so that the game goes on during an outage and a crash cannot lose what a
// client was told: the next start replays the journal, in order, before it loads anything.
//
// Once the journal holds records, every later frame goes into it too (while also going to the database),
// so that its records always end with the newest write of every row they name: replaying them in order can
// never put back an older state over a newer stored one. When everything written is stored (the pipeline
// has caught up) the journal is emptied and stays idle until the next loss.
//
// The journal is bounded; a frame that does not fit is not recorded: its packets wait for the database,
// with one warning. The journal then has a gap, so after the reconnection the pipeline sends what it
// holds, holds every newer write until that is stored, and empties the journal before any newer write may
// be stored.
//
// The journal names the database it belongs to (the cluster's system identifier and the database name) in
// its first record; it is never replayed into another one.

#include "definitions/types.h"
#include "engine/platform/durable_log.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string>
#include <string_view>

// The journal's place under the game root.
inline constexpr std::string_view DB_WRITE_JOURNAL_PATH = "journal/database_writes.journal";
inline constexpr s64 DB_WRITE_JOURNAL_DEFAULT_MAX_BYTES = s64{1} << 30;

struct DbJournalIdentity {
    std::string system_identifier;
    std::string database_name;
    bool operator==(const DbJournalIdentity&) const = default;
};

struct DbWriteJournal {
    Durable_Log log;
    DbJournalIdentity identity;
    s64 max_bytes = DB_WRITE_JOURNAL_DEFAULT_MAX_BYTES;
    std::string header;

    // The record of the frame under way: its writes, encoded as they come.
    std::string frame;
    s64 frame_writes = 0;
    // The next record is the held list as a whole, not the frame's writes: the writes of the batches a loss
    // cut off went back to it without passing through the journal.
    bool from_held = false;
    // The file holds records whose writes are not all stored: every frame is recorded.
    bool active = false;
    // A write went back to its retry path since the frame's flush began: the frame's record may lack it.
    bool requeued_since_flush = false;
    // The batch up to which every write is stored or in a record queued (`log`'s tag once durable).
    s64 covered_batch = 0;
    // Records and writes in the file since it was last emptied.
    s64 frames = 0;
    s64 writes = 0;
    // A frame did not fit: nothing more is recorded until the journal is emptied.
    bool full = false;
    // With a gap: the held writes went out after the reconnection, newer ones wait for them.
    bool gap_sent = false;
};

// What the main back end's journal is when the start-up opened one.
extern DbWriteJournal main_db_write_journal;

// The database's identity, read over the back end's connection (blocking).
DbResult db_read_journal_identity(PostgresBackend& backend, DbJournalIdentity& identity);

// Empties the journal file at `path` with its first record naming `identity`, and attaches it to the back
// end. False (logged) when the file cannot be used.
bool db_write_journal_open(PostgresBackend& backend, DbWriteJournal& journal, const std::string& path,
                           const DbJournalIdentity& identity, s64 max_bytes);
// Makes everything recorded durable and detaches the journal. Its file stays as it is.
void db_write_journal_close(PostgresBackend& backend);

// What a replay did.
struct DbJournalReplay {
    bool ok = false;
    s64 frames = 0;
    s64 writes = 0;
    // Writes found stored already: a create whose key is there.
    s64 already_stored = 0;
    bool torn = false;
    bool set_aside = false;
    std::string error;
};

// Replays the journal at `path` into the back end's database (blocking, before the pipeline runs): each
// record in one transaction, in order. Logs one line for what it replayed, one warning for a torn last
// record, one line for a journal of another database (the file is then renamed aside). A write that fails
// for any other reason fails the replay and leaves the file as it is.
DbJournalReplay db_replay_write_journal(PostgresBackend& backend, const std::string& path,
                                        const DbJournalIdentity& identity);

// The pipeline's side (db_pipeline.cpp). Whether the journal takes the writes now.
bool db_journal_recording(const PostgresBackend& backend);
// A write handed to the pipeline, as it will be sent.
void db_journal_note_write(PostgresBackend& backend, std::string_view operation, std::string_view table, s64 row_id,
                           bool tombstone, const DbStatementCopy& statement);
// The connection was lost: the next record is the whole held list.
void db_journal_note_loss(PostgresBackend& backend);
// A write went back to its retry path; a flush begins.
void db_journal_note_requeue(PostgresBackend& backend);
void db_journal_note_flush_begins(PostgresBackend& backend);
// Closes the frame's record for `batch` (a batch the pipeline opened, or one the journal numbers itself while
// the connection is lost); nothing when the frame wrote nothing.
void db_journal_close_frame(PostgresBackend& backend, s64 batch);
// After the pipeline matched results: empties the journal once everything in it is stored.
void db_journal_empty_when_stored(PostgresBackend& backend);
// The batch up to which every write is durable in the journal (or stored), 0 without a journal.
s64 db_journal_durable_batch(const PostgresBackend& backend);
// A journal is attached and can take records.
bool db_journal_usable(const PostgresBackend& backend);
// The journal has a gap and the connection is back: writes wait until it is emptied.
bool db_journal_holds_writes(const PostgresBackend& backend);

// The record codec, for the tests and the benchmark.
struct DbJournalWrite {
    std::string operation;
    std::string table;
    s64 row_id = 0;
    bool tombstone = false;
    DbStatementCopy statement;
};
void db_journal_encode_write(std::string& out, std::string_view operation, std::string_view table, s64 row_id,
                             bool tombstone, const DbStatementCopy& statement);
std::string db_journal_encode_header(const DbJournalIdentity& identity);
std::string db_journal_encode_frame(s64 batch, s64 count, const std::string& writes);
// False when the record is damaged.
bool db_journal_decode_header(const std::string& record, DbJournalIdentity& identity);
bool db_journal_decode_frame(const std::string& record, s64& batch, std::vector<DbJournalWrite>& writes);
