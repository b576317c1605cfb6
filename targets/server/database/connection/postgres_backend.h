#pragma once

#include "engine/math/s128.h"

#include "definitions/types.h"
#include "targets/server/database/connection/db_row_caches.h"
#include "targets/server/database/connection/libpq_compat.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct TypeInfo;

// One kind registry: the registry table's row ids by kind name, and the kinds by row id.
struct DbTypeRegistry {
    std::unordered_map<std::string, s64> name_to_id;
    std::unordered_map<s64, const TypeInfo*> id_to_type;
    bool loaded = false;
};

// The text and parameters of one pipelined statement, kept until its batch has committed so that a
// rolled-back write can be sent again exactly as it was.
struct DbStatementCopy {
    // The text, shared: every write of one kind sends the same one, so the back end keeps a single copy of
    // each and the writes point at it (it lives as long as the back end). A varying text is not shared,
    // since keeping each one for good would grow without end: it is copied into `sql`.
    const std::string* shared_sql = nullptr;
    std::string sql;
    std::string bytes;          // every parameter value back to back; text values keep their NUL
    std::vector<Oid> types;     // empty when the caller let the server infer every type
    std::vector<int> offsets;   // into `bytes`; -1 for SQL NULL
    std::vector<int> lengths;
    std::vector<int> formats;   // empty when every parameter is text
    // The text carries values of its own (not only placeholders): every such text is a new statement, so
    // it is sent unprepared; prepared, each would stay on the connection for the connection's life.
    bool varying_text = false;

    const std::string& text() const { return shared_sql ? *shared_sql : sql; }
};

// Looks a text up by its view, without making a string for the search.
struct DbTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

enum DB_PENDING_KIND : u8 {
    DB_PENDING_STATEMENT = 0,
    DB_PENDING_SYNC = 1,
    // The answer to the preparation of a statement text on this connection, ahead of its first use.
    DB_PENDING_PREPARE = 2,
};

// What the server answered to one statement of a batch, known before the batch's own outcome.
enum DB_STATEMENT_OUTCOME : u8 {
    DB_STATEMENT_AWAITED = 0,
    DB_STATEMENT_SUCCEEDED = 1,
    DB_STATEMENT_FAILED = 2,
    DB_STATEMENT_SKIPPED = 3,
};

// One result the pipeline still awaits: a statement, the sync that closes a batch, or a preparation.
struct DbPendingResult {
    u8 kind = DB_PENDING_STATEMENT;
    s64 batch_id = 0;
    s64 sequence = 0;
    std::string operation;
    std::string table;
    s64 row_id = 0;
    ExecStatusType expected_status = ExecStatusType(0);
    f64 sent_time = 0.0;
    s64 statement_count = 0;
    f64 batch_start_time = 0.0;

    // Statement entries: the answer so far, the server's message when it failed, the copy to send again,
    // and whether the statement was sent in a batch of its own.
    u8 outcome = DB_STATEMENT_AWAITED;
    std::string error_message;
    DbStatementCopy statement;
    bool isolated = false;
    // Sync entries: the commit itself failed (a deferred constraint), reported ahead of the sync result.
    bool commit_failed = false;
    // Sync entries: every entry of the batch, preparations included (`statement_count` counts writes).
    s64 entry_count = 0;

    // Statement entries: the write's place in the order of all writes of this back end (a resend keeps
    // it), the order in which it was handed to libpq, its interned labels, and how it came to be sent.
    s64 serial = 0;
    s64 send_number = 0;
    u32 label = 0;
    bool tombstone = false;
    // Resent after its connection was lost with the batch's outcome unknown: it may have committed.
    bool maybe_committed = false;
    // Writes of one group are sent together in a batch of their own (0: no group).
    s64 group = 0;
    // Statement entries: the failure was the primary key of the write's own row (a resent create that
    // finds the row its first attempt stored). The digest of the prepared text the entry sent or ran (0:
    // sent unprepared).
    bool own_row_exists = false;
    u64 digest = 0;
    // The write's row in the row index (null without a row id); the write keeps it alive.
    struct DbRowTrack* track = nullptr;
};

// A write waiting to be sent with the next batch: a rolled-back write with no current state to read,
// a write made while the connection is lost, or one held behind an older write of its row. An isolated
// write goes in a batch of its own (with the other writes of its group, when it has one).
struct DbHeldWrite {
    std::string operation;
    std::string table;
    s64 row_id = 0;
    DbStatementCopy statement;
    bool isolated = false;
    s64 serial = 0;
    u32 label = 0;
    bool tombstone = false;
    bool maybe_committed = false;
    s64 group = 0;
    struct DbRowTrack* track = nullptr;
};

// A row as the write order sees it: its table family (the table label up to its first dot, a slot
// table folded into its owner's) and its id. Writes of one row reach the database in the order they
// were made.
struct DbRowKey {
    u32 family = 0;
    s64 id = 0;
    bool operator==(const DbRowKey&) const = default;
};

struct DbRowKeyHash {
    std::size_t operator()(const DbRowKey& key) const {
        u64 mixed = static_cast<u64>(key.id) * 0x9E3779B97F4A7C15ull ^ (static_cast<u64>(key.family) << 1);
        return static_cast<std::size_t>(mixed ^ (mixed >> 29));
    }
};

// One row under one label: the key of the held-write index.
struct DbRowLabelKey {
    u32 label = 0;
    s64 id = 0;
    bool operator==(const DbRowLabelKey&) const = default;
};

struct DbRowLabelKeyHash {
    std::size_t operator()(const DbRowLabelKey& key) const {
        u64 mixed = static_cast<u64>(key.id) * 0x9E3779B97F4A7C15ull ^ (static_cast<u64>(key.label) << 1);
        return static_cast<std::size_t>(mixed ^ (mixed >> 29));
    }
};

struct DbRowLabelSerial {
    u32 label = 0;
    s64 serial = 0;
};

// The writes of one row that are open, in flight or held. Kept only while there is one.
struct DbRowTrack {
    DbRowKey key;
    s32 writes = 0;
    s32 held = 0;
    // The newest serial per label, and of a delete of the whole row.
    std::vector<DbRowLabelSerial> latest;
    s64 latest_row_delete = 0;
    // A write of this serial goes again: newer writes of the row handed to libpq before send number
    // `reorder_until_send` ran before it and are sent again after it.
    s64 reorder_after_serial = 0;
    s64 reorder_until_send = 0;
};

// One interned operation and table label pair.
struct DbLabel {
    std::string operation;
    std::string table;
    u32 family = 0;
    bool is_delete = false;
    // A delete under this label removes the whole row, its tied rows included.
    bool deletes_row = false;
    // A write under this label stores one of the many rows its id keys (a stockpile's slot): another
    // write of the label and id is another row, and neither makes the other stale.
    bool one_of_many = false;
};

// What the connection's batches did since the tally was last taken. A frame commits a batch or more, so
// a line per batch would be most of an operator's log; the heartbeat's one line sums them up.
struct DbBatchTally {
    s64 batches = 0;     // batches committed
    s64 statements = 0;  // statements of the batches committed
    s64 rows = 0;        // rows written by the frame flushes
    f64 slowest_ms = 0;  // the longest a committed batch took from its first statement to its commit
};

// One database connection with its pipeline bookkeeping, kind registries and dirty-id queues. The main
// connection's back end is `main_db_backend`; every chunk-generation worker has a blocking one of its own.
struct PostgresBackend {
    PGconn* conn = nullptr;
    bool pipeline_active = false;
    bool frame_flush_active = false;
    s64 unsynced_statements = 0;
    // Entries of the open batch, preparations included.
    s64 unsynced_entries = 0;
    bool batch_aborted = false;
    std::vector<DbPendingResult> pending_results;
    s64 next_pending_index = 0;
    s64 next_batch_id = 1;
    s64 current_batch_id = 0;
    f64 batch_start_time = 0.0;
    DbBatchTally batch_tally;
    bool backpressure = false;
    f64 backpressure_start_time = 0.0;
    u32 owner_thread = 0;
    bool owner_thread_set = false;

    // Writes of rolled-back batches waiting for the next sync, and the failure counts of writes (by
    // labels and row id) that made a batch fail: such a write is sent alone until it succeeds, so one bad
    // row cannot roll back everyone else's writes frame after frame.
    std::vector<DbHeldWrite> held_writes;
    // The place in `held_writes` of the held write of each row and label: a newer write of the same row and
    // label takes the older one's place, so a write repeated while the connection is lost (a camera saved
    // every frame) holds one copy, not one per repeat.
    std::unordered_map<DbRowLabelKey, std::size_t, DbRowLabelKeyHash> held_index;
    std::unordered_map<std::string, s32> suspect_writes;
    // The suspect keys of each row, so that a write or delete of the row forgets them all.
    std::unordered_map<DbRowKey, std::vector<std::string>, DbRowKeyHash> suspect_keys_by_row;
    // Keys whose next write joins a group of a commit-failure bisection.
    std::unordered_map<std::string, s64> write_groups;
    // Creates (by write key) that may have committed before the connection was lost, handed back to the
    // state of their object: the next create of the key carries the mark, so that the row it finds is
    // recognised as its own.
    std::unordered_map<std::string, bool> maybe_committed_creates;
    s64 next_group_id = 1;
    // A drain that has seen no result for this long gives up, so a server that stops answering cannot
    // hold the frame loop for ever.
    f64 drain_time_limit_seconds = 10.0;
    // Results matched so far: a drain measures its progress by them.
    s64 results_matched = 0;
    // Writes set aside after their last failed attempt, since the connection was opened.
    s64 writes_set_aside = 0;
    // Writes handed back to their retry paths, and connections reopened after a loss: a final drain counts
    // both as progress, since the next round of flush and drain writes what they handed back.
    s64 writes_requeued = 0;
    s64 reconnections = 0;
    // The stored mark: every write of every batch up to `stored_through_batch` is in the database, writes
    // that went again after a rollback or a lost connection included. A write handed back to its retry
    // path holds the mark where it is until a batch that carries its new attempt commits: the batches
    // from `owed_from_batch` (the first that can carry it) up to `owed_through_batch` (the last one the
    // next frame's flush opened; 0 until that flush). Batches answer in order, so the mark only rises.
    s64 stored_through_batch = 0;
    bool writes_owed = false;
    s64 owed_from_batch = 0;
    s64 owed_through_batch = 0;

    // The write order: serials, send numbers, the row index and the interned labels and families.
    s64 next_write_serial = 1;
    s64 next_send_number = 1;
    std::unordered_map<DbRowKey, DbRowTrack, DbRowKeyHash> row_index;
    std::vector<DbLabel> labels;
    std::unordered_map<std::string, u32> label_ids;
    std::unordered_map<std::string, u32> family_ids;
    // A preparation failed: its error belongs to the write that follows it.
    std::string prepare_error;

    // Statement texts prepared on the current connection, by digest; a new connection starts empty.
    std::unordered_map<u64, bool> prepared_statements;
    // Preparations sent and not yet answered: they are not counted among the awaited results.
    s64 awaited_prepares = 0;
    bool prepare_statements = true;
    // The digest of the text last sent, with its types: a frame sends one text many times over, and
    // hashing it byte by byte for every write costs more than comparing it.
    std::string last_digest_sql;
    std::vector<Oid> last_digest_types;
    u64 last_digest = 0;
    std::string last_digest_name;
    const std::string* last_digest_text = nullptr;

    // The shared statement texts (never a varying one): a node set, so that a text stays where it is for
    // the writes that point at it. The text shared last is compared first: a frame's writes of one kind
    // come one after another.
    std::unordered_set<std::string, DbTextHash, std::equal_to<>> statement_texts;
    const std::string* last_statement_text = nullptr;
    // Parameter buffers of writes that are done with them (their batch committed), taken again by the
    // next writes: once a frame's worth is here, queueing a write allocates nothing. Kept up to
    // `DB_RETAINED_LIST_BYTES` in all, so that a burst gives its storage back.
    std::vector<DbStatementCopy> spare_statements;
    std::size_t spare_statement_bytes = 0;
    // The parameter pointers handed to libpq for one statement.
    std::vector<const char*> send_values;

    // Connection loss and recovery. While lost the back end still counts as connected: writes are held,
    // and the pump reconnects with back-off and resends them.
    std::string conninfo;
    bool connection_lost = false;
    // The write journal (db_write_journal.h) that takes the writes the database cannot take yet; null
    // without one.
    struct DbWriteJournal* write_journal = nullptr;
    PGconn* reconnect_conn = nullptr;
    f64 lost_since = 0.0;
    f64 next_reconnect_time = 0.0;
    f64 reconnect_delay = 0.0;
    f64 last_lost_warning_time = 0.0;
    // When the attempt under way began, and how long one may take: an attempt whose server takes the
    // connection and never answers would otherwise stay the only attempt for good.
    f64 reconnect_attempt_start = 0.0;
    f64 reconnect_attempt_limit_seconds = 30.0;
    // The reopened connection has been asked for the server lock (db_server_lock.h), and its answer so far
    // (a DB_SERVER_LOCK_POLL). The refusal is logged once per loss.
    bool reconnect_lock_sent = false;
    u8 reconnect_lock_answer = 0;
    bool reconnect_lock_refusal_logged = false;
    // A final drain already waited its limit for this loss: later ones do not wait again.
    bool gave_up_on_connection = false;

    DbTypeRegistry entity_types;
    DbTypeRegistry block_types;
    DbTypeRegistry item_types;
    DbTypeRegistry task_types;

    DbOrderCache bid_order_cache;
    DbOrderCache ask_order_cache;
    DbTransactionCache transaction_cache;
    bool caches_loaded = false;

    std::vector<u64> dirty_task_ids;
    std::vector<u64> dirty_stockpile_ids;
    std::vector<u64> dirty_entity_ids;
    std::vector<u64> dirty_item_ids;
    std::vector<u64> dirty_block_ids;
    std::mutex persistence_queue_mutex;
};

// The main connection: opened at start-up, owned by the main thread.
extern PostgresBackend main_db_backend;

struct DbResult {
    bool ok = false;
    std::string error;
};

// What a row write reports. `ok`: written, queued on the pipeline, or accepted without sending. `deferred`:
// `ok` without a confirmed write (turned into a dirty mark, skipped by rule, or queued with its outcome
// still to come). `error` is empty on success.
struct DbWriteResult {
    bool ok = false;
    bool deferred = false;
    std::string error;
};

DbResult db_connect(PostgresBackend& backend, std::string_view url);
// Routes the server's notices of a connection to the project logger.
void db_install_notice_processor(PGconn* conn);
void db_disconnect(PostgresBackend& backend);
// Ends the record and makes it anew with its compiled initial values. The connection must be closed and no
// other thread may use the record.
void db_reset_backend_record(PostgresBackend& backend);
void db_reset_runtime_caches(PostgresBackend& backend);
