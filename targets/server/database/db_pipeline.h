#pragma once

// The main connection's non-blocking pipeline: each frame's writes are queued, closed into one batch by a
// single sync and answered as one server transaction; the pump matches results oldest first without ever
// waiting, and a synchronous barrier drains the pipeline and leaves pipeline mode for blocking work.

#include "definitions/types.h"
#include "targets/server/database/postgres_backend.h"

#include <string>
#include <string_view>

// How many times a write may make its batch fail before it is set aside: the first failure happens in the
// frame's batch, the later ones in batches of its own.
constexpr s32 DB_WRITE_FAILURE_LIMIT = 3;

// A small index that tells the threads of the process apart; the pipeline's owner test compares it.
u32 db_current_thread_index();

bool db_async_on_owner_thread(PostgresBackend& backend, std::string_view operation);
bool db_async_start(PostgresBackend& backend);
bool db_async_send_params(PostgresBackend& backend, std::string_view operation, std::string_view table, s64 row_id,
                          std::string_view sql, s32 param_count, const Oid* param_types,
                          const char* const* param_values, const int* param_lengths, const int* param_formats,
                          s32 result_format, ExecStatusType expected_status);
bool db_async_sync_frame(PostgresBackend& backend);
void db_async_pump(PostgresBackend& backend);
void db_async_handle_result(PostgresBackend& backend, const PGresult* result);
void db_async_compact_results(PostgresBackend& backend);
bool db_async_drain(PostgresBackend& backend);
bool db_sync_barrier_begin(PostgresBackend& backend, std::string_view reason);
bool db_sync_barrier_end(PostgresBackend& backend, std::string_view reason);
bool db_async_shutdown(PostgresBackend& backend);
bool db_async_has_pending_work();

// Results sent for and not yet matched.
s64 db_async_awaited_count(const PostgresBackend& backend);

// Batch outcome and retries (db_requeue.cpp). The statements of a batch stay in `pending_results` until
// its sync result arrives; then a committed batch releases them and a rolled-back one hands every one of
// them to its retry path.
void db_async_finish_batch(PostgresBackend& backend, s64 sync_index);
// Routes one write of a rolled-back batch to the dirty mark or retry list of its kind, or, where its kind
// has none, keeps it to be sent again with the next sync.
void db_requeue_pending_write(PostgresBackend& backend, DbPendingResult& entry);
std::string db_write_key(std::string_view operation, std::string_view table, s64 row_id);
// Whether a later write makes an earlier one of the same row stale, so that sending the earlier one again
// after it would put old state back: a write with the same labels, or a delete of the same table. Writes
// without a row id are never compared.
bool db_write_supersedes(std::string_view later_operation, std::string_view later_table, s64 later_row_id,
                         std::string_view operation, std::string_view table, s64 row_id);
