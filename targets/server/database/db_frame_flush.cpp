/*
 * Once a frame, writes changed tasks, stockpiles and blocks to the database through the pipeline.
 * db_flush_frame takes the queued ids in one step, looks each object up again by id and upserts
 * its present state, so several changes to one object cost one write. An accepted write marks the
 * object saved, a refused one puts its id back for a later flush. The frame then ends with a
 * pipeline sync, which closes the batch, and a pump, which moves bytes and reads finished results.
 */
#include "targets/server/database/db_frame_flush.h"

#include "definitions/logger.h"
#include "game/block/block.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_lookup.h"
#include "targets/server/database/db_block_rows.h"
#include "targets/server/database/db_pipeline.h"
#include "targets/server/database/db_stockpile_rows.h"
#include "targets/server/database/db_task_rows.h"
#include "targets/server/database/persistence_state.h"
#include "targets/server/database/postgres_backend.h"

#include <mutex>
#include <vector>

namespace {

// The seven lists of one flush, taken from the back end at once.
struct Swapped_Queues {
    std::vector<u64> task_deletes;
    std::vector<u64> entity_deletes;
    std::vector<u64> tasks;
    std::vector<u64> stockpiles;
    std::vector<u64> entities;
    std::vector<u64> items;
    std::vector<u64> blocks;
};

Swapped_Queues take_queues(PostgresBackend& backend) {
    Swapped_Queues taken;
    // The lock covers only the swaps, so the database work runs without it. Ids added to these
    // lists during the flush land in the emptied ones and wait for the next flush.
    std::lock_guard lock(backend.persistence_queue_mutex);
    taken.task_deletes.swap(task_delete_retry_ids);
    taken.entity_deletes.swap(entity_delete_retry_ids);
    taken.tasks.swap(backend.dirty_task_ids);
    taken.stockpiles.swap(backend.dirty_stockpile_ids);
    taken.entities.swap(backend.dirty_entity_ids);
    taken.items.swap(backend.dirty_item_ids);
    taken.blocks.swap(backend.dirty_block_ids);
    return taken;
}

bool is_destroyed(const Block& block) {
    return (static_cast<u8>(block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) != 0;
}

void flush_task(PostgresBackend& backend, u64 id, DbFlushCounts& counts) {
    Task* task = get_task(id);
    if (!task) {
        remove_task_persistence_state(id);
        return;
    }
    if (!task_persistence_is_dirty(task)) return;
    // A finished task is left as its row stands: its destroy removes the row.
    if (task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED) return;
    if (db_upsert_task(backend, task).ok) {
        task_persistence_mark_saved(task);
        counts.tasks += 1;
    } else {
        queue_task_persistence_retry(id);
    }
}

void flush_stockpile(PostgresBackend& backend, u64 id, DbFlushCounts& counts) {
    Stockpile* stockpile = get_stockpile(id);
    if (!stockpile || !stockpile_persistence_is_dirty(stockpile)) return;
    // The slot rows are replaced only after the row itself was taken: slots without their stockpile's row
    // would break its key.
    if (db_upsert_stockpile(backend, stockpile).ok && db_replace_stockpile_slots(backend, stockpile).ok) {
        stockpile_persistence_mark_saved(stockpile);
        counts.stockpiles += 1;
    } else {
        // A failure in either step queues the whole stockpile again, so the retry repeats the row
        // as well as its slots.
        queue_stockpile_persistence_retry(id);
    }
}

void flush_block(PostgresBackend& backend, u64 id, DbFlushCounts& counts) {
    Block* block = get_block_raw(id);
    if (!block || is_destroyed(*block)) return;
    bool owned = block->owner_id != 0;
    // A block with neither an owner nor a generated id is not stored at all. Ownership is tested
    // first, so an owned block with a generated id is written as an ordinary row.
    if (!owned && !is_generated_block_id(block->id)) return;
    if (!block_persistence_is_dirty(block)) return;
    DbWriteResult written = owned ? db_upsert_block(backend, block) : db_upsert_generated_block_override(backend, block);
    if (written.ok) {
        block_persistence_mark_saved(block);
        counts.blocks += 1;
    } else {
        queue_block_persistence_retry(id);
    }
}

}  // namespace

// Task deletes go out before the upserts. With the pipeline active the caller must have set
// frame_flush_active, as db_flush_frame does.
void db_flush_dirty_queues(DbFlushCounts& counts) {
    PostgresBackend& backend = main_db_backend;
    Swapped_Queues queues = take_queues(backend);
    for (u64 id : queues.task_deletes) {
        if (db_delete_task(backend, id).ok) counts.deletes += 1;
        else queue_task_persistence_delete_retry(id);
    }
    for (u64 id : queues.tasks) flush_task(backend, id, counts);
    for (u64 id : queues.stockpiles) flush_stockpile(backend, id, counts);
    for (u64 id : queues.blocks) flush_block(backend, id, counts);
}

void db_flush_frame() {
    PostgresBackend& backend = main_db_backend;
    if (!backend.conn || !backend.pipeline_active) return;
    // Without this flag db_upsert_block_row would only mark each live block dirty and return ok,
    // and flush_block would then record it as saved although no row was sent.
    backend.frame_flush_active = true;
    DbFlushCounts counts;
    db_flush_dirty_queues(counts);
    if (counts.total() > 0) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE,
            "db frame flush stockpiles=% tasks=% entities=% items=% blocks=% asks=% bids=% transactions=% deletes=% "
            "never_submitted_deletes=%",
            counts.stockpiles, counts.tasks, counts.entities, counts.items, counts.blocks, counts.asks, counts.bids,
            counts.transactions, counts.deletes, counts.never_submitted_deletes);
    }
    if (!db_async_sync_frame(backend)) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db frame flush could not submit pipeline sync");
    }
    // The sync is only buffered by libpq until a flush; the pump pushes it out and takes in
    // whatever answers have already arrived, without waiting for the rest.
    db_async_pump(backend);
    backend.frame_flush_active = false;
}
