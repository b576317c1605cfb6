#pragma once

// The main connection's non-blocking pipeline: each frame's writes are queued, closed into one batch by a
// single sync and answered as one server transaction; the pump matches results oldest first without ever
// waiting, and a synchronous barrier drains the pipeline and leaves pipeline mode for blocking work.
//
// Nothing handed to the pipeline is lost: a write of a batch that rolled back, or whose outcome a lost
// connection hid, goes back to its retry path (the current state of its object where it has one, its
// copy otherwise); writes of one row reach the database in the order they were made; a lost connection
// is reopened with back-off while writes wait for it.

#include "definitions/types.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// How many times a write may make its batch fail before it is set aside: the first failure happens in the
// frame's batch, the later ones in batches of its own.
constexpr s32 DB_WRITE_FAILURE_LIMIT = 3;

// Seconds between two warnings while the connection stays lost, and the longest wait between two
// reconnection attempts.
constexpr f64 DB_LOST_WARNING_INTERVAL = 10.0;
constexpr f64 DB_RECONNECT_DELAY_MAX = 5.0;

// The awaited-results and held-writes lists keep their storage between frames up to this many bytes each:
// growing them anew for every batch costs more than the matching itself, while a burst far beyond a
// frame's usual size gives its storage back.
constexpr std::size_t DB_RETAINED_LIST_BYTES = std::size_t{16} << 20;

// The send queue asked of the kernel for a pipeline's connection: a frame's batch (a rolled-back batch sent
// again included) waits there while the server works through it. With the usual smaller queue full, libpq
// tries the send again, and reads the socket, after every further statement of the batch.
constexpr s64 DB_PIPELINE_SEND_QUEUE_BYTES = s64{4} << 20;

// Room for `extra` more elements in one step; at least doubling, so that repeated calls stay amortised.
template <class T>
void db_reserve_more(std::vector<T>& list, std::size_t extra) {
    std::size_t needed = list.size() + extra;
    if (needed > list.capacity()) list.reserve(std::max(needed, 2 * list.capacity()));
}

// A small index that tells the threads of the process apart; the pipeline's owner test compares it.
u32 db_current_thread_index();

bool db_async_on_owner_thread(PostgresBackend& backend, std::string_view operation);
bool db_async_start(PostgresBackend& backend);
// Queues one write (ok means the pipeline has taken it over: sent, or held for the next batch while the
// connection is lost or an older write of its row waits). `tombstone` marks a write that records the
// removal of an object gone from memory under an upsert's labels: it is resent from its copy. A writer
// whose statement text carries values (not only placeholders) sets `varying_text`: such a text is sent
// unprepared, since a prepared one lives as long as the connection.
bool db_async_send_params(PostgresBackend& backend, std::string_view operation, std::string_view table, s64 row_id,
                          std::string_view sql, s32 param_count, const Oid* param_types,
                          const char* const* param_values, const int* param_lengths, const int* param_formats,
                          s32 result_format, ExecStatusType expected_status, bool tombstone = false,
                          bool varying_text = false);
bool db_async_sync_frame(PostgresBackend& backend);
// A write is done with its copy (its batch committed): the copy's buffers go to the spare ones that the
// next writes take, and `copy` is left empty.
void db_recycle_statement(PostgresBackend& backend, DbStatementCopy& copy);
void db_async_pump(PostgresBackend& backend);
void db_async_handle_result(PostgresBackend& backend, const PGresult* result);
void db_async_compact_results(PostgresBackend& backend);
// Waits until everything queued is answered. Fails at once while the connection is lost, and when no
// result has arrived for `drain_time_limit_seconds`.
bool db_async_drain(PostgresBackend& backend);
bool db_sync_barrier_begin(PostgresBackend& backend, std::string_view reason);
bool db_sync_barrier_end(PostgresBackend& backend, std::string_view reason);
// The final drain and barrier: unlike the others it waits for a lost connection to come back, up to the
// drain limit without progress.
bool db_async_shutdown(PostgresBackend& backend);
bool db_async_has_pending_work();

// Results sent for and not yet matched.
s64 db_async_awaited_count(const PostgresBackend& backend);
// The connection's socket while results are awaited on a live pipeline, for a wait that should end when
// they arrive; -1 otherwise.
int db_async_awaited_socket(const PostgresBackend& backend);
// Writes the batch tally since the last call as one verbose line and starts it again: the heartbeat's
// summary of the lines written per batch, which are debug lines.
void db_log_batch_tally(PostgresBackend& backend);
// The batch opened last (0 before the first), and the oldest batch whose outcome is still awaited (0 when
// none is): batches are answered in the order they were opened, so every batch below the oldest awaited
// one has committed or rolled back.
s64 db_async_last_batch_id(const PostgresBackend& backend);
s64 db_async_oldest_awaited_batch_id(const PostgresBackend& backend);
// The highest batch up to which every write is stored, retried writes included (0 before the first): a
// batch that rolled back, or whose writes went back to their retry paths, holds it until the batches that
// carry those writes again have committed.
s64 db_async_stored_through_batch_id(const PostgresBackend& backend);
// The stored mark's bookkeeping: a write went back to its retry path; a batch committed with every write
// in it stored.
void db_note_write_owed(PostgresBackend& backend);
void db_note_batch_stored(PostgresBackend& backend, s64 batch_id);
// Whether a held write will go in a batch of its own (a retry of a write that made its batch fail, a half
// of a failed commit, a create that may be stored): it commits after the frame batch that is open now, not
// with it.
bool db_async_isolated_writes_owed(const PostgresBackend& backend);

// What is not stored yet: writes the pipeline holds or awaits, and the dirty queues and delete retries.
struct DbUnsavedCounts {
    s64 pipeline_writes = 0;
    s64 dirty_blocks = 0;
    s64 dirty_entities = 0;
    s64 dirty_items = 0;
    s64 dirty_stockpiles = 0;
    s64 dirty_tasks = 0;
    s64 entity_delete_retries = 0;
    s64 task_delete_retries = 0;
    // Main back end only: the retry lists and states the requeue feeds besides the dirty queues.
    s64 starting_bundle_markers = 0;
    s64 timetables = 0;
    s64 orders = 0;
    s64 transactions = 0;
    s64 economy = 0;  // production events, closed days and the open day still owed
    s64 total() const {
        return pipeline_writes + dirty_blocks + dirty_entities + dirty_items + dirty_stockpiles + dirty_tasks +
               entity_delete_retries + task_delete_retries + starting_bundle_markers + timetables + orders + transactions +
               economy;
    }
};
DbUnsavedCounts db_unsaved_counts(PostgresBackend& backend);

// Rounds of the final drain at most: each round that makes progress is followed by another, and a
// database that drops every connection it gives would otherwise keep the shutdown going for ever.
constexpr s32 DB_FINAL_DRAIN_ROUND_LIMIT = 64;

// Repeats `flush` (which writes the dirty queues and retry lists), sync and drain until nothing unsaved is
// left, or a round makes no progress (nothing stored, requeued or reconnected), or a drain sees no result
// for its limit. True when everything is stored. The pipeline stays on.
bool db_drain_until_stored(PostgresBackend& backend, const std::function<void()>& flush);

// Connection loss (db_connection.cpp). `db_connection_broken` logs the loss once, hands every write of
// every unfinished batch to its retry path and schedules the reconnection; `db_connection_recover` makes
// one non-blocking step of it and reports whether the connection is back.
bool db_connection_is_lost(const PostgresBackend& backend);
void db_connection_broken(PostgresBackend& backend, std::string_view reason);
bool db_connection_recover(PostgresBackend& backend);

// Batch outcome and retries (db_requeue.cpp). The statements of a batch stay in `pending_results` until
// its sync result arrives; then a committed batch releases them and a rolled-back one hands every one of
// them to its retry path.
void db_async_finish_batch(PostgresBackend& backend, s64 sync_index);
// Routes one write of a rolled-back batch: dropped when a newer write of its row makes it stale; else to
// the dirty mark or retry list of its kind, so that its current state is written; else (no current state
// to read) kept to be sent again from its copy at the head of the next batch.
void db_requeue_pending_write(PostgresBackend& backend, DbPendingResult& entry);
std::string db_write_key(std::string_view operation, std::string_view table, s64 row_id);

// The write order (db_requeue.cpp): the family a table label belongs to, the interned label of a pair,
// and the bookkeeping of a row's writes.
std::string_view db_row_family_name(std::string_view table);
u32 db_intern_label(PostgresBackend& backend, std::string_view operation, std::string_view table);
DbRowKey db_row_key(const PostgresBackend& backend, u32 label, s64 row_id);
// Counts a new write of its row; the row's track, valid until the next insertion into the index (null
// for a write without a row).
DbRowTrack* db_track_write(PostgresBackend& backend, u32 label, s64 row_id, s64 serial, bool held);
// One write of the row is done (`held`: it was held); the row leaves the index with its last write.
void db_release_row_track(PostgresBackend& backend, DbRowTrack* track, bool held);
bool db_write_superseded(const PostgresBackend& backend, u32 label, s64 row_id, s64 serial);
bool db_track_supersedes(const PostgresBackend& backend, const DbRowTrack* track, u32 label, s64 serial);
// Appends a write to the held list, or puts it in the place of the held write of the same row and label,
// which it makes stale: a row holds one copy per label however often it is written while held.
void db_hold_write(PostgresBackend& backend, DbHeldWrite&& write);
// Indexes the held list anew after it was reordered or rebuilt.
void db_rebuild_held_index(PostgresBackend& backend);
