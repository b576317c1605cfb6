#pragma once

#include "definitions/types.h"
#include "targets/server/database/libpq_compat.h"

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct TypeInfo;

// One kind registry: the registry table's row ids by kind name, and the kinds by row id.
struct DbTypeRegistry {
    std::unordered_map<std::string, s64> name_to_id;
    std::unordered_map<s64, const TypeInfo*> id_to_type;
    bool loaded = false;
};

// One stored exchange order, as the start-up cache holds it.
struct DbCachedOrder {
    s64 id = 0;
    s64 owner_id = 0;
    s64 exchange_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 price = 0;
    s64 volume = 0;
};

// One stored trade, as the start-up cache holds it.
struct DbCachedTransaction {
    s64 id = 0;
    s64 price = 0;
    s64 volume = 0;
    s64 exchange_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 buyer = 0;
    s64 seller = 0;
    std::string created;
    f64 game_created = 0.0;
};

// The text and parameters of one pipelined statement, kept until its batch has committed so that a
// rolled-back write can be sent again exactly as it was.
struct DbStatementCopy {
    std::string sql;
    std::string bytes;          // every parameter value back to back; text values keep their NUL
    std::vector<Oid> types;     // empty when the caller let the server infer every type
    std::vector<int> offsets;   // into `bytes`; -1 for SQL NULL
    std::vector<int> lengths;
    std::vector<int> formats;   // empty when every parameter is text
};

enum DB_PENDING_KIND : u8 {
    DB_PENDING_STATEMENT = 0,
    DB_PENDING_SYNC = 1,
};

// What the server answered to one statement of a batch, known before the batch's own outcome.
enum DB_STATEMENT_OUTCOME : u8 {
    DB_STATEMENT_AWAITED = 0,
    DB_STATEMENT_SUCCEEDED = 1,
    DB_STATEMENT_FAILED = 2,
    DB_STATEMENT_SKIPPED = 3,
};

// One result the pipeline still awaits: a statement, or the sync that closes a batch.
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
};

// A write of a rolled-back batch waiting to be sent again with the next sync. An isolated write goes in a
// batch of its own, after the batch that the sync closes.
struct DbHeldWrite {
    std::string operation;
    std::string table;
    s64 row_id = 0;
    DbStatementCopy statement;
    bool isolated = false;
};

// One database connection with its pipeline bookkeeping, kind registries and dirty-id queues. The main
// connection's back end is `main_db_backend`; every chunk-generation worker has a blocking one of its own.
struct PostgresBackend {
    PGconn* conn = nullptr;
    bool pipeline_active = false;
    bool frame_flush_active = false;
    s64 unsynced_statements = 0;
    bool batch_aborted = false;
    std::vector<DbPendingResult> pending_results;
    s64 next_pending_index = 0;
    s64 next_batch_id = 1;
    s64 current_batch_id = 0;
    f64 batch_start_time = 0.0;
    bool backpressure = false;
    f64 backpressure_start_time = 0.0;
    u32 owner_thread = 0;
    bool owner_thread_set = false;

    // Writes of rolled-back batches waiting for the next sync, and the failure counts of writes (by
    // labels and row id) that made a batch fail: such a write is sent alone until it succeeds, so one bad
    // row cannot roll back everyone else's writes frame after frame.
    std::vector<DbHeldWrite> held_writes;
    std::unordered_map<std::string, s32> suspect_writes;
    // A drain that has not finished after this long gives up, so a server that stops answering cannot
    // hold the frame loop for ever.
    f64 drain_time_limit_seconds = 10.0;

    DbTypeRegistry entity_types;
    DbTypeRegistry block_types;
    DbTypeRegistry item_types;
    DbTypeRegistry task_types;

    std::vector<DbCachedOrder> bid_order_cache;
    std::vector<DbCachedOrder> ask_order_cache;
    std::vector<DbCachedTransaction> transaction_cache;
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
void db_disconnect(PostgresBackend& backend);
void db_reset_runtime_caches(PostgresBackend& backend);
