#pragma once

// The frame's one batch of writes. While the pipeline runs, the row writers only mark their objects dirty
// and the order and transaction creators only report success; once a frame, the flush raises
// `frame_flush_active`, under which the same writers really send, takes the dirty-id queues and the
// delete-retry lists (swapped for empty ones under the persistence-queue mutex in one go), writes each
// object still dirty, writes the exchanges' marked orders and transactions, logs a summary, and closes the
// batch with one pipeline sync. Main thread.

#include "definitions/types.h"

struct Entity;
struct Exchange;

struct DbFlushCounts {
    s64 stockpiles = 0;
    s64 tasks = 0;
    s64 entities = 0;
    s64 items = 0;
    s64 blocks = 0;
    s64 asks = 0;
    s64 bids = 0;
    s64 transactions = 0;
    s64 deletes = 0;
    s64 never_submitted_deletes = 0;
    // Dirty objects whose row changed only in continuous values since their last write, left dirty for a
    // later flush. Not a write, so not part of the total or the summary line.
    s64 paced = 0;

    s64 total() const {
        return stockpiles + tasks + entities + items + blocks + asks + bids + transactions + deletes + never_submitted_deletes;
    }
};

// How a flush treats a creature or block whose row changed only in continuous values (a walk, growth,
// hunger; db_discrete_fingerprint.h): PACED writes it at most once a DB_CONTINUOUS_WRITE_INTERVAL of the
// runtime's elapsed seconds and leaves it dirty meanwhile; EVERYTHING writes every dirty object, for the
// shutdown. Any other change (state, owner, kind, creation) is written in the flush that finds it.
enum class FLUSH_PACE : u8 { PACED, EVERYTHING };

// A creature is stored when it has an owner or a generated id; an unowned creature with a counter id is
// made anew with its chunk and never stored.
bool entity_should_persist(const Entity* entity);

// Nothing without a connection in pipeline mode.
void db_flush_frame(FLUSH_PACE pace = FLUSH_PACE::PACED);
// The queues and retry lists, in the order: task deletes, entity deletes, creatures, stockpiles, tasks,
// items, blocks (a task row references its creature's), then the creatures and blocks the pace held back
// whose interval is over (all of them for EVERYTHING, those written after the clock's present when it
// went back). A write that fails goes back on its list, to be written from the object's state of the next
// flush. An object the pace leaves dirty waits off its queue (`PacedWait`) until its interval is over or a
// mark that may be more than a drift hands it back.
void db_flush_dirty_queues(DbFlushCounts& counts, FLUSH_PACE pace = FLUSH_PACE::PACED);

// The exchange rows marked since the last flush (exchange_adapter_state.h), by their persistence states:
// orders created, their volume updated, deleted, or dropped when their row was never written; new
// transactions. An order whose deletion went out leaves its exchange. A write that fails leaves its state
// as it was and marked, for the next flush to try again; so does a row whose exchange is not loaded or is
// destroyed. Nothing else is visited: a frame without market changes costs nothing here.
void db_flush_exchange_rows(DbFlushCounts& counts);
