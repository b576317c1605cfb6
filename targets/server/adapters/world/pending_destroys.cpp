/*
 * Takes destroyed blocks, creatures, items and tasks out of the game in three steps: tell the
 * clients, remove or tombstone the row, then free the object in memory. Each queued entry
 * remembers which of the first two steps are done, so an attempt that fails midway is resumed by a
 * later retry without repeating them. Memory comes last because the earlier steps read the object.
 * An object that is already gone skips the message and has only its row and persistence state
 * cleared.
 */
#include "targets/server/adapters/world/pending_destroys.h"

#include "definitions/logger.h"
#include "game/behaviour/fobble_behaviour.h"
#include "game/object/records/block.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_store.h"
#include "game/stockpile/stockpile_table.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/block/block_removal.h"
#include "game/task/task_lookup.h"
#include "game/task/task_removal.h"
#include "targets/server/adapters/replication/block_replication.h"
#include "targets/server/adapters/world/entity_persistence.h"
#include "targets/server/adapters/replication/entity_replication.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/adapters/replication/task_replication.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "targets/server/database/rows/db_task_rows.h"
#include "targets/server/database/connection/persistence_state.h"

#include <algorithm>

// In the order queued. An entry stays until its finalizer returns true.
std::vector<ServerPendingDestroy> pending_server_destroys;

namespace {

using enum CommittedWorldObjectKind;

bool database_connected() { return main_db_backend.conn != nullptr; }

// Phase 2's one write, with `frame_flush_active` raised for exactly that call while the pipeline runs, so
// that a writer which would only mark its object during the frame queues its statement now.
template <class Write>
bool write_with_flush_forced(Write&& write) {
    PostgresBackend& backend = main_db_backend;
    // The former value is put back rather than false, since the caller may itself be inside a
    // frame flush that still needs the flag.
    bool remembered = backend.frame_flush_active;
    if (backend.pipeline_active) backend.frame_flush_active = true;
    DbWriteResult result = write(backend);
    backend.frame_flush_active = remembered;
    return result.ok;
}

// An object that left memory before its entry ran still has the row its saved state tells of: the row goes
// by id, or it would come back at the next start. False keeps the entry for the next frame.
template <class Write>
bool remove_row_of_gone_object(ServerPendingDestroy& entry, Write&& write) {
    // With no connection there is no row to remove, so the entry may finish.
    if (!database_connected()) return true;
    u64 id = entry.id;
    if (!write_with_flush_forced([&](PostgresBackend& backend) { return write(backend, id); })) return false;
    entry.persisted = true;
    return true;
}

}  // namespace

void queue_server_pending_destroy(CommittedWorldObjectKind kind, u64 id) {
    // Must match the cases of `finalize_server_pending_destroy`, whose default returns true: a
    // kind let through here without a case there would be dropped with nothing destroyed.
    if (kind != BLOCK && kind != ITEM && kind != ENTITY && kind != TASK) {
        fatal_assertion("unsupported pending destroy kind=% id=%", kind, id);
    }
    // A repeated request keeps the first entry with the progress it has made. The kind counts too:
    // block 7 and item 7 are two entries.
    for (const ServerPendingDestroy& entry : pending_server_destroys) {
        if (entry.kind == kind && entry.id == id) return;
    }
    pending_server_destroys.push_back({kind, id, false, false});
}

void discard_buffered_replication_for_destroy(CommittedWorldObjectKind kind, u64 id) {
    remove_committed_world_changes_if(&server_replication_journal, [&](const CommittedWorldChange& change) {
        if (change.id != id) return false;
        // A task's tree is journalled under the task's own id, so destroying task 7 drops the
        // changes of TASK 7 and TASK_TREE 7 but leaves those of block 7.
        return change.kind == kind || (kind == TASK && change.kind == TASK_TREE);
    });
}

s64 retry_pending_server_destroys() {
    s64 finished = 0;
    std::size_t i = 0;
    while (i < pending_server_destroys.size()) {
        // The entry is passed by its address in the vector, which holds only while the vector
        // neither grows nor shrinks.
        if (finalize_server_pending_destroy(&pending_server_destroys[i])) {
            // Erasing moves the next entry to `i`, so `i` advances only past an entry that is
            // kept. Of A, B, C with B failing, A and C are erased, B stays for the next call and
            // the result is 2.
            pending_server_destroys.erase(pending_server_destroys.begin() + static_cast<std::ptrdiff_t>(i));
            finished += 1;
        } else {
            i += 1;
        }
    }
    return finished;
}

bool finalize_server_pending_destroy(ServerPendingDestroy* entry) {
    if (!entry) return true;
    switch (entry->kind) {
        case BLOCK: return finalize_server_pending_block_destroy(*entry);
        case ENTITY: return finalize_server_pending_entity_destroy(*entry);
        case ITEM: return finalize_server_pending_item_destroy(*entry);
        case TASK: return finalize_server_pending_task_destroy(*entry);
        default: return true;
    }
}

bool finalize_server_pending_block_destroy(ServerPendingDestroy& entry) {
    Block* block = get_block_raw(entry.id);
    if (!block) {
        const BlockPersistenceState* state = block_persistence_state(entry.id, false);
        // Only the id is left to choose by: a generated block gets a tombstone, since with no row
        // at all its chunk would bring it back when generated again, while another block's row is
        // simply deleted.
        if (!entry.persisted && state && state->saved && !remove_row_of_gone_object(entry, [](PostgresBackend& backend, u64 id) {
                return is_generated_block_id(id) ? db_tombstone_block_by_id(backend, id) : db_delete_block(backend, id);
            })) {
            return false;
        }
        // Dropped only once the row is dealt with, because its `saved` flag is what tells a retry
        // that a row exists.
        remove_block_persistence_state(entry.id);
        return true;
    }
    if (!entry.replicated) {
        // Unlike the other kinds, a block's message can be refused; the entry then waits with its
        // row and memory untouched.
        if (!send_replication_destroy_block_by_id(entry.id)) return false;
        entry.replicated = true;
    }
    if (!entry.persisted) {
        // A generated block needs the write even if it was never saved. A block with a counter id
        // that was never saved has no row, so it passes straight to `persisted`.
        bool needed = database_connected() && (block_persistence_is_saved(block) || is_generated_block_id(block->id));
        if (needed) {
            bool owned = block->owner_id != 0;
            bool written = write_with_flush_forced([&](PostgresBackend& backend) {
                return owned ? db_delete_block(backend, block->id) : db_tombstone_generated_block(backend, block);
            });
            if (!written) return false;
        }
        entry.persisted = true;
    }
    // Copied now, as the block must not be read once it is destroyed.
    world_tile tile = block->pos;
    // The exchange's subscribers and the states of its orders and transactions go with it.
    if (block->block_type == type_of<Exchange>()) release_server_exchange_adapter_state(block->id);
    destroy_block_from_chunk(tile, entry.id);
    // A fresh lookup decides whether the block is gone. If it is still there the entry stays, and
    // with both flags set only the part after the write runs again.
    if (get_block_raw(entry.id)) return false;
    remove_block_persistence_state(entry.id);
    return true;
}

bool finalize_server_pending_entity_destroy(ServerPendingDestroy& entry) {
    Entity* entity = get_entity_raw(entry.id);
    if (!entity) {
        const EntityPersistenceState* state = entity_persistence_state(entry.id, false);
        if (!entry.persisted && state && state->saved &&
            !remove_row_of_gone_object(entry, [](PostgresBackend& backend, u64 id) { return db_delete_entity(backend, id); })) {
            return false;
        }
        remove_entity_persistence_state(entry.id);
        return true;
    }
    if (!entry.replicated) {
        send_replication_destroy_entity(entity);
        entry.replicated = true;
    }
    if (!entry.persisted) {
        // An unowned creature with a counter id is never stored and needs no delete. One with a
        // generated id is sent for deletion even when it is not marked saved.
        bool needed = database_connected() && entity_should_persist(entity) &&
                      (entity_persistence_is_saved(entity) || is_generated_entity_id(entity->id));
        if (needed) {
            entity_id id = entity->id;
            if (!write_with_flush_forced([&](PostgresBackend& backend) { return db_delete_entity(backend, id); })) return false;
        }
        entry.persisted = true;
    }
    chunk_group_id group_id = 0;
    // If the group cannot be found the entry is kept, with the message and the delete already
    // behind it.
    if (!find_entity_chunk_group_id(entry.id, &group_id)) return false;
    ChunkGroup* group = find_active_chunk_group(group_id);
    if (!group) return false;
    // Kept for the log line, which is written after the creature has left storage.
    player_id owner = entity->owner_id;
    // Its tree leaves with it: the slot's bytes stay until the slot is taken again, but nothing frees a tree then.
    free_creature_behaviour(entity);
    // Storage goes before the index: were the index entry erased first and the removal refused,
    // the next try could no longer find the creature's group.
    if (!remove_entity_from_storage(&group->entities, entry.id)) return false;
    world_tilemap.entity_group_index.erase(entry.id);
    remove_entity_persistence_state(entry.id);
    log(LOG_NONE, LOG_TOPIC_DATABASE, "entity.destroy id=% owner=% group=%", entry.id, owner, group->id);
    return true;
}

bool finalize_server_pending_item_destroy(ServerPendingDestroy& entry) {
    ItemStack* stack = get_item_raw(entry.id);
    if (!stack) {
        const ItemPersistenceState* state = item_persistence_state(entry.id, false);
        if (!entry.persisted && state && state->saved &&
            !remove_row_of_gone_object(entry, [](PostgresBackend& backend, u64 id) { return db_delete_item(backend, id); })) {
            return false;
        }
        remove_item_persistence_state(entry.id);
        return true;
    }
    ItemOwner holder;
    // Asked before the removal, which ends the link between stack and holder that the stockpile
    // update below depends on.
    bool held = get_item_owner(entry.id, &holder);
    if (!entry.replicated) {
        send_replication_destroy_item(stack);
        entry.replicated = true;
    }
    if (!entry.persisted) {
        if (database_connected() && item_persistence_is_saved(stack)) {
            item_id id = stack->id;
            if (!write_with_flush_forced([&](PostgresBackend& backend) { return db_delete_item(backend, id); })) return false;
        }
        entry.persisted = true;
    }
    if (!remove_item_from_owner(entry.id)) return false;
    remove_item_persistence_state(entry.id);
    // A stockpile that held the stack has one slot more to offer: its row and its clients must hear of it.
    Stockpile* stockpile = held && holder.kind == OWNER_KIND::STOCKPILE ? get_stockpile(holder.key) : nullptr;
    // Null when the stack had no holder, when the holder is of another kind, or when the stockpile
    // itself is gone. The revision is raised first because the recorded change carries it.
    if (stockpile) {
        bump_stockpile_revision(stockpile);
        stockpile_mark_db_dirty(stockpile);
        record_committed_world_change(&server_replication_journal, {CommittedWorldObjectKind::STOCKPILE,
                                                                    CommittedWorldOperation::UPDATE, stockpile->id,
                                                                    stockpile->revision, 0});
    }
    return true;
}

bool finalize_server_pending_task_destroy(ServerPendingDestroy& entry) {
    Task* task = get_task(entry.id);
    if (!task) {
        const TaskPersistenceState* state = task_persistence_state(entry.id, false);
        if (!entry.persisted && state && state->saved &&
            !remove_row_of_gone_object(entry, [](PostgresBackend& backend, u64 id) { return db_delete_task(backend, id); })) {
            return false;
        }
        remove_task_persistence_state(entry.id);
        return true;
    }
    if (!entry.replicated) {
        // The message needs the fobble and the task type, which only the record holds, so it is
        // sent while the task is still in memory.
        send_replication_destroy_task(task->assigned_fobble_id, task->task_type, task->id);
        entry.replicated = true;
    }
    if (!entry.persisted) {
        // A task never saved has no row and goes on without a write.
        if (database_connected() && task_persistence_is_saved(task)) {
            task_id id = task->id;
            if (!write_with_flush_forced([&](PostgresBackend& backend) { return db_delete_task(backend, id); })) return false;
        }
        entry.persisted = true;
    }
    // From here on only `entry.id` is used, since the task's record may no longer be read.
    if (!task_remove_from_storage(task)) return false;
    remove_task_persistence_state(entry.id);
    return true;
}
