#include "targets/server/database/rows/db_frame_flush.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "game/object/records/block.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/economy/exchange_market.h"
#include "game/economy/exchange_orders.h"
#include "game/chunk/block_lookups.h"
#include "game/object/block_storage.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_store.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_lookup.h"
#include "game/object/records/entity.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_discrete_fingerprint.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/rows/db_exchange_reads.h"
#include "targets/server/database/rows/db_exchange_rows.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_write_journal.h"
#include "targets/server/database/rows/db_stockpile_rows.h"
#include "targets/server/database/rows/db_task_rows.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_accounts.h"
#include "targets/server/runtime_state.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace {

// The lists of one flush, taken from the back end at once under its lock: ids marked while the flush runs
// (a failed write puts its id back) land in the fresh lists and wait for the next flush.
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

// The storage of the lists a flush took goes back to the back end, emptied, for the next frame's marks: taken
// away for good, every frame's thousand creature marks would grow a fresh list, a large allocation that also
// sweeps the allocator's free lists. A list that gained ids meanwhile (a failed write puts its id back) keeps
// its own storage.
void give_back_queues(PostgresBackend& backend, Swapped_Queues& taken) {
    const auto give = [](std::vector<u64>& list, std::vector<u64>& storage) {
        if (!list.empty() || list.capacity() >= storage.capacity()) return;
        storage.clear();
        list.swap(storage);
    };
    std::lock_guard lock(backend.persistence_queue_mutex);
    give(task_delete_retry_ids, taken.task_deletes);
    give(entity_delete_retry_ids, taken.entity_deletes);
    give(backend.dirty_task_ids, taken.tasks);
    give(backend.dirty_stockpile_ids, taken.stockpiles);
    give(backend.dirty_entity_ids, taken.entities);
    give(backend.dirty_item_ids, taken.items);
    give(backend.dirty_block_ids, taken.blocks);
}

// The pace of one flush: its kind and the runtime's elapsed seconds when it began, and the process clock
// then, which stands for the time of every write the flush makes.
struct Flush_Pace {
    FLUSH_PACE pace = FLUSH_PACE::PACED;
    f64 now = 0.0;
    f64 clock = 0.0;
};

// Whether the interval of a write made at `written_at` still runs at `now`: not when it is over, nor when
// the clock went backwards past the write (a world reset).
bool within_interval(f64 written_at, f64 now) {
    f64 since = now - written_at;
    return since >= 0.0 && since < DB_CONTINUOUS_WRITE_INTERVAL;
}

// Whether a dirty object waits: its discrete values are those of its last write, made less than the
// interval ago. An object without a known write (never written, hydrated, or a write that came back
// failed) is written, and so is every object when the clock went backwards (a world reset).
bool pace_defers(const WrittenRowPace& written, u64 fingerprint, const Flush_Pace& pace) {
    if (pace.pace == FLUSH_PACE::EVERYTHING || written.fingerprint == 0 || written.fingerprint != fingerprint) return false;
    return within_interval(written.written_at, pace.now);
}

// The creatures and blocks the pace holds back, by the time of their last write: the flush takes each back
// when its interval is over, so that a walking animal or a growing crop costs nothing in the frames it
// waits. A mark that may be more than a drift hands an object back to its queue at once
// (persistence_state.h); its entry here is then stale, as are the entries of objects written or gone
// meanwhile, and is dropped when it comes up. Main thread.
struct Wait_Entry {
    f64 written_at = 0.0;
    u64 id = 0;
};

struct Wait_Order {
    // A heap whose top is the earliest write: the objects due first.
    std::vector<Wait_Entry> heap;
    // The latest write time entered: a clock below it went back past some write.
    f64 latest = -std::numeric_limits<f64>::infinity();
    // The state tables' resets: entries of an earlier table name nothing.
    u64 generation = 0;
};

Wait_Order waiting_entities;
Wait_Order waiting_blocks;

bool later_write(const Wait_Entry& a, const Wait_Entry& b) { return a.written_at > b.written_at; }

// The object waits, off its queue, until its last write's interval is over. An entry already listed for
// that write serves: a woken object held again adds none.
template <class State>
void hold_back(Wait_Order& order, u64 id, State& state) {
    state.wait.waiting = true;
    const f64 at = state.written.written_at;
    if (state.wait.listed && state.wait.listed_at == at) return;
    state.wait.listed = true;
    state.wait.listed_at = at;
    order.heap.push_back({at, id});
    std::push_heap(order.heap.begin(), order.heap.end(), later_write);
    order.latest = std::max(order.latest, at);
}

// The waiting objects whose interval is over, or every one for a flush of everything, back at the end of
// the flush's queue. A clock that went back past a write looks at every entry once; otherwise only the due
// ones at the top are touched.
template <class State>
void release_waits(Wait_Order& order, State* (*state_of)(u64, bool), const Flush_Pace& pace, std::vector<u64>& queue) {
    if (order.generation != persistence_state_generation) {
        order.heap.clear();
        order.latest = -std::numeric_limits<f64>::infinity();
        order.generation = persistence_state_generation;
    }
    const auto release = [&](const Wait_Entry& entry) {
        State* state = state_of(entry.id, false);
        if (!state || !state->wait.listed || state->wait.listed_at != entry.written_at) return;
        state->wait.listed = false;
        if (!state->wait.waiting) return;
        state->wait.waiting = false;
        queue.push_back(entry.id);
    };
    const bool everything = pace.pace == FLUSH_PACE::EVERYTHING;
    if (everything || pace.now < order.latest) {
        std::vector<Wait_Entry> kept;
        order.latest = -std::numeric_limits<f64>::infinity();
        for (const Wait_Entry& entry : order.heap) {
            if (everything || !within_interval(entry.written_at, pace.now)) {
                release(entry);
            } else {
                kept.push_back(entry);
                order.latest = std::max(order.latest, entry.written_at);
            }
        }
        std::make_heap(kept.begin(), kept.end(), later_write);
        order.heap.swap(kept);
        return;
    }
    while (!order.heap.empty() && !within_interval(order.heap.front().written_at, pace.now)) {
        std::pop_heap(order.heap.begin(), order.heap.end(), later_write);
        release(order.heap.back());
        order.heap.pop_back();
    }
}

// A write that went out: its discrete values and time start the object's next interval.
template <class State>
void remember_write(State* (*state_of)(u64, bool), u64 id, u64 fingerprint, const Flush_Pace& pace) {
    if (State* state = state_of(id, false)) state->written = {fingerprint, pace.now};
}

bool is_destroyed(const Block& block) {
    return (static_cast<u8>(block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) != 0;
}

// The end of every row's write: saved and counted, or back on its queue to be written again next frame.
void settle_write(bool written, u64 id, s64& count, void (*mark_saved)(u64), void (*retry)(u64)) {
    if (written) {
        mark_saved(id);
        count += 1;
    } else {
        retry(id);
    }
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
    settle_write(db_upsert_task(backend, task).ok, id, counts.tasks, task_persistence_mark_saved_id,
                 queue_task_persistence_retry);
}

void flush_stockpile(PostgresBackend& backend, u64 id, DbFlushCounts& counts) {
    Stockpile* stockpile = get_stockpile(id);
    if (!stockpile || !stockpile_persistence_is_dirty(stockpile)) return;
    // The slot rows are replaced only after the row itself was taken: slots without their stockpile's row
    // would break its key.
    settle_write(db_upsert_stockpile(backend, stockpile).ok && db_replace_stockpile_slots(backend, stockpile).ok, id,
                 counts.stockpiles, stockpile_persistence_mark_saved_id, queue_stockpile_persistence_retry);
}

void flush_entity(PostgresBackend& backend, u64 id, DbFlushCounts& counts, const Flush_Pace& pace) {
    // The state first: the place it keeps leads to the creature without a lookup of its id.
    EntityPersistenceState* state = entity_persistence_state(id, false);
    Entity* entity = get_entity_raw_at(id, state ? state->place : 0);
    if (!entity) {
        remove_entity_persistence_state(id);
        return;
    }
    // A destroyed creature is left to its pending destroy, which deletes or tombstones its row.
    if (static_cast<u8>(entity->lifecycle_state) & static_cast<u8>(ENTITY_STATE::DESTROYED)) return;
    if (!entity_should_persist(entity)) {
        remove_entity_persistence_state(id);
        return;
    }
    if (!state) return;
    // Looked at now, whatever brought it here: a hold below starts its wait afresh.
    state->wait.waiting = false;
    if (!state->dirty) return;
    u64 fingerprint = db_entity_discrete_fingerprint(entity);
    if (pace_defers(state->written, fingerprint, pace)) {
        hold_back(waiting_entities, id, *state);
        counts.paced += 1;
        return;
    }
    // The state stays where it is while the row is queued: a write creates no state.
    if (!db_upsert_entity(backend, entity).ok) {
        queue_entity_persistence_retry(id);
        return;
    }
    entity_persistence_mark_saved_state(*state, pace.clock);
    state->written = {fingerprint, pace.now};
    counts.entities += 1;
}

void flush_item(PostgresBackend& backend, u64 id, DbFlushCounts& counts) {
    ItemStack* stack = get_item_raw(id);
    if (!stack || item_state_has(stack->state, ITEM_STATE::DESTROYED)) return;
    if (!item_persistence_is_dirty(stack)) return;
    settle_write(db_upsert_item(backend, stack).ok, id, counts.items, item_persistence_mark_saved_id,
                 queue_item_persistence_retry);
}

void flush_block(PostgresBackend& backend, u64 id, DbFlushCounts& counts, const Flush_Pace& pace) {
    Block* block = get_block_raw(id);
    if (!block || is_destroyed(*block)) return;
    bool owned = block->owner_id != 0;
    if (!owned && !is_generated_block_id(block->id)) return;
    BlockPersistenceState* state = block_persistence_state(id, false);
    if (!state) return;
    state->wait.waiting = false;
    if (!state->dirty) return;
    u64 fingerprint = db_block_discrete_fingerprint(block);
    if (pace_defers(state->written, fingerprint, pace)) {
        hold_back(waiting_blocks, id, *state);
        counts.paced += 1;
        return;
    }
    DbWriteResult written = owned ? db_upsert_block(backend, block) : db_upsert_generated_block_override(backend, block);
    settle_write(written.ok, id, counts.blocks, block_persistence_mark_saved_id, queue_block_persistence_retry);
    if (written.ok) remember_write(block_persistence_state, id, fingerprint, pace);
}

// The exchange of a marked row, looked up once for a run of marks of one exchange. Null for an exchange that
// is not in the loaded world or is destroyed: its rows wait, as they did before they were marked.
struct Exchange_Of_Marks {
    block_id id = 0;
    Exchange* exchange = nullptr;

    Exchange* find(block_id wanted) {
        if (wanted == 0) return nullptr;
        if (wanted != id) {
            id = wanted;
            exchange = get_kind_globally_raw<Exchange>(wanted);
            if (exchange && (static_cast<u8>(exchange->block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED))) {
                exchange = nullptr;
            }
        }
        return exchange;
    }
};

// The state of a mark still to be handled: its `queued` flag cleared. Null for a mark whose state is gone
// (an order dropped, an exchange released) or that is a stale copy of one already handled.
template <class State>
State* take_marked(State* (*state_of)(u64, block_id, bool), u64 id) {
    State* state = state_of(id, 0, false);
    if (!state || !state->queued) return nullptr;
    state->queued = false;
    return state;
}

// One marked order: created, its volume updated, deleted, or dropped when its row was never written. A
// write that fails, and an order whose exchange is away, stays marked for the next flush.
template <class Kind, class State, class Create, class Update, class Delete>
void flush_order(PostgresBackend& backend, Exchange_Of_Marks& exchanges, u64 id, std::unordered_map<u64, Kind*> Exchange::*orders,
                 State* (*state_of)(u64, block_id, bool), void (*remove_state)(u64), ORDER_TYPE code, Create&& create,
                 Update&& update, Delete&& remove, s64& written, DbFlushCounts& counts) {
    State* state = take_marked(state_of, id);
    if (!state) return;
    Exchange* exchange = exchanges.find(state->exchange_id);
    if (!exchange) {
        if (state->delete_requested) exchange_row_mark_delete(*state);
        if (state->dirty) exchange_row_mark_dirty(*state);
        return;
    }
    auto found = (exchange->*orders).find(id);
    Kind* order = found == (exchange->*orders).end() ? nullptr : found->second;
    if (!order) return;
    if (state->delete_requested) {
        if (!state->saved) {
            // Its create was rolled back after it went out: the row cache, which took the create when it
            // was queued, must not bring the order back at the next hydration.
            db_forget_cached_order(backend, code == ORDER_TYPE::BIDORDER, id);
            counts.never_submitted_deletes += 1;
        } else if (remove(backend, id).ok) {
            counts.deletes += 1;
        } else {
            exchange_row_mark_delete(*state);
            return;
        }
        remove_state(id);
        remove_projected_exchange_order(exchange, code, id);
        return;
    }
    if (!state->dirty) return;
    const Order& base = order->order;
    const block_id exchange_id = exchange->block.id;
    bool ok = state->saved ? update(backend, id, base.volume).ok
                           : create(backend, base.owner_id, exchange_id, base.item_type, base.price, base.volume, id).ok;
    if (!ok) {
        exchange_row_mark_dirty(*state);
        return;
    }
    state->dirty = false;
    state->saved = true;
    written += 1;
}

void flush_transaction(PostgresBackend& backend, Exchange_Of_Marks& exchanges, u64 id, DbFlushCounts& counts) {
    TransactionPersistenceState* state = take_marked(transaction_persistence_state, id);
    if (!state || !state->dirty) return;
    Exchange* exchange = exchanges.find(state->exchange_id);
    if (!exchange) {
        exchange_row_mark_dirty(*state);
        return;
    }
    const Transaction* transaction = get_exchange_fill(exchange, id);
    if (!transaction) return;
    if (!db_create_transaction(backend, transaction->price, transaction->volume, exchange->block.id,
                               transaction->item_type, transaction->buyer_id, transaction->seller_id,
                               transaction->game_created, transaction->id)
             .ok) {
        exchange_row_mark_dirty(*state);
        return;
    }
    state->dirty = false;
    state->saved = true;
    counts.transactions += 1;
}

}  // namespace

void db_flush_exchange_rows(DbFlushCounts& counts) {
    PostgresBackend& backend = main_db_backend;
    Exchange_Of_Marks exchanges;
    // In the order of their first marks, that is of the market's changes: a frame's rows go out the same way
    // every run. A mark made meanwhile (a write that failed, an exchange away) waits for the next flush.
    for (const ExchangeRowMark& mark : take_exchange_row_marks()) {
        switch (mark.row) {
            case EXCHANGE_ROW::ASK_ORDER:
                flush_order<AskOrder>(backend, exchanges, mark.id, &Exchange::ask_orders, ask_order_persistence_state,
                                      remove_ask_order_persistence_state, ORDER_TYPE::ASKORDER, db_create_ask_order,
                                      db_update_ask_order_volume, db_delete_ask_order, counts.asks, counts);
                break;
            case EXCHANGE_ROW::BID_ORDER:
                flush_order<BidOrder>(backend, exchanges, mark.id, &Exchange::bid_orders, bid_order_persistence_state,
                                      remove_bid_order_persistence_state, ORDER_TYPE::BIDORDER, db_create_bid_order,
                                      db_update_bid_order_volume, db_delete_bid_order, counts.bids, counts);
                break;
            case EXCHANGE_ROW::TRANSACTION: flush_transaction(backend, exchanges, mark.id, counts); break;
        }
    }
}

bool entity_should_persist(const Entity* entity) {
    return entity && (entity->owner_id != 0 || is_generated_entity_id(entity->id));
}

void db_flush_dirty_queues(DbFlushCounts& counts, FLUSH_PACE pace) {
    PostgresBackend& backend = main_db_backend;
    Flush_Pace flush_pace{pace, server_runtime_state.elapsed_seconds, clock_seconds()};
    Swapped_Queues queues = take_queues(backend);
    release_waits(waiting_entities, entity_persistence_state, flush_pace, queues.entities);
    release_waits(waiting_blocks, block_persistence_state, flush_pace, queues.blocks);
    for (u64 id : queues.task_deletes) {
        if (db_delete_task(backend, id).ok) counts.deletes += 1;
        else queue_task_persistence_delete_retry(id);
    }
    for (u64 id : queues.entity_deletes) {
        if (db_delete_entity(backend, id).ok) counts.deletes += 1;
        else queue_entity_persistence_delete_retry(id);
    }
    // Creatures before tasks: `tasks.assigned_fobble_id` references the creature's row, so a task given to
    // a creature made in the same frame would otherwise break the frame's batch once.
    // The creatures' states lie all over their table: the next one's is asked for while a row is written.
    for (std::size_t i = 0; i < queues.entities.size(); ++i) {
        if (i + 1 < queues.entities.size()) entity_persistence_states.prefetch(queues.entities[i + 1]);
        flush_entity(backend, queues.entities[i], counts, flush_pace);
    }
    for (u64 id : queues.stockpiles) flush_stockpile(backend, id, counts);
    for (u64 id : queues.tasks) flush_task(backend, id, counts);
    for (u64 id : queues.items) flush_item(backend, id, counts);
    for (u64 id : queues.blocks) flush_block(backend, id, counts, flush_pace);
    give_back_queues(backend, queues);
}

void db_flush_frame(FLUSH_PACE pace) {
    PostgresBackend& backend = main_db_backend;
    if (!backend.conn || !backend.pipeline_active) return;
    // While the connection is lost without a journal nothing is written: the dirty marks, retry lists and
    // order states stay as they are, and the first flush after the reconnection writes each object once as it
    // stands then. With a journal the flush goes on: its writes go into the journal, so that what the clients
    // are told survives a crash, and wait in the held list, which keeps one copy per row.
    if (db_connection_is_lost(backend) && !db_journal_usable(backend)) {
        db_async_pump(backend);
        return;
    }
    db_journal_note_flush_begins(backend);
    backend.frame_flush_active = true;
    DbFlushCounts counts;
    db_flush_dirty_queues(counts, pace);
    db_flush_exchange_rows(counts);
    // After the rows: a start's marker commits in the batch of the start's Fobble and stacks.
    db_write_starting_bundle_markers(backend);
    backend.batch_tally.rows += counts.total();
    if (counts.total() > 0) {
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE,
            "db frame flush stockpiles=% tasks=% entities=% items=% blocks=% asks=% bids=% transactions=% deletes=% "
            "never_submitted_deletes=%",
            counts.stockpiles, counts.tasks, counts.entities, counts.items, counts.blocks, counts.asks, counts.bids,
            counts.transactions, counts.deletes, counts.never_submitted_deletes);
    }
    if (!db_async_sync_frame(backend)) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db frame flush could not submit pipeline sync");
    }
    db_async_pump(backend);
    backend.frame_flush_active = false;
}
