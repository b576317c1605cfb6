#pragma once

// Which world objects must be written and which already have a row. Game code asks for a write only by
// marking an object dirty; the mark queues the id on the main back end once, and the frame flush writes
// the queued objects and marks them saved. The state tables are main-thread data; the five dirty-id queues
// and the two delete-retry lists are guarded by the main back end's persistence-queue mutex.

#include "definitions/types.h"
#include "engine/containers/flat_id_map.h"

#include <concepts>
#include <unordered_map>
#include <vector>

// What the frame flush's pacing of continuous changes keeps of an object's last row write: the
// fingerprint of its discrete values (db_discrete_fingerprint.h), 0 while no write is known, and the
// runtime's elapsed seconds of that write.
struct WrittenRowPace {
    u64 fingerprint = 0;
    f64 written_at = 0.0;
};

// Where the flush's pace holds a dirty object back. A held object is off its dirty queue: the flush's wait
// order, by the time of its last write, gives it back when its interval is over, and a mark of a change
// that may be more than a drift gives it back at once. A mark of a drift alone leaves it waiting, so a
// walking animal costs nothing while it waits.
struct PacedWait {
    bool waiting = false;
    // The wait order holds an entry of the object for the write time `listed_at`; entries of other times
    // are stale and dropped when they come up.
    bool listed = false;
    f64 listed_at = 0.0;
};

struct BlockPersistenceState {
    bool dirty = false;
    bool saved = false;
    f64 last_generated_checkpoint_time = 0.0;
    WrittenRowPace written{};
    PacedWait wait{};
};

struct StockpilePersistenceState {
    bool dirty = false;
    bool saved = false;
};

struct ItemPersistenceState {
    bool dirty = false;
    bool saved = false;
};

struct EntityPersistenceState {
    bool dirty = false;
    bool saved = false;
    f64 last_persist_time = 0.0;
    WrittenRowPace written{};
    PacedWait wait{};
    // Where the creature was when its last change was marked (game/entity/entity_lookups.h), so the flush
    // reaches it without looking its id up; a hint checked on use, 0 when not known.
    u32 place = 0;
};

// A creature's dirty mark with the place its change carried, and whether the change altered only values
// that drift with every step (`CommittedWorldChange::continuous_only`).
struct Entity_Persist_Mark {
    u64 id = 0;
    u32 place = 0;
    bool continuous_only = false;
};

struct TaskPersistenceState {
    bool dirty = false;
    bool saved = false;
};

extern std::unordered_map<u64, BlockPersistenceState> block_persistence_states;
extern std::unordered_map<u64, StockpilePersistenceState> stockpile_persistence_states;
extern std::unordered_map<u64, ItemPersistenceState> item_persistence_states;
extern Flat_Id_Map<EntityPersistenceState> entity_persistence_states;
extern std::unordered_map<u64, TaskPersistenceState> task_persistence_states;

// Counts the resets of the state tables, so a cache of what the tables held can tell it is stale.
extern u64 persistence_state_generation;

// Ids whose row delete failed and must be sent again; no id twice.
extern std::vector<u64> task_delete_retry_ids;
extern std::vector<u64> entity_delete_retry_ids;

// The state of an id, created zeroed when `create` is set; null for id 0 or a missing state without
// `create`. The pointer is valid until the next insertion into or removal from that table.
BlockPersistenceState* block_persistence_state(u64 id, bool create);
StockpilePersistenceState* stockpile_persistence_state(u64 id, bool create);
ItemPersistenceState* item_persistence_state(u64 id, bool create);
EntityPersistenceState* entity_persistence_state(u64 id, bool create);
TaskPersistenceState* task_persistence_state(u64 id, bool create);

// The dirty marks by id: the state turns dirty and the id joins its queue, only when it was clean or is
// held back by the flush's pace (`PacedWait`), which it then no longer is.
void block_mark_persist_dirty_id(u64 id);
// A block's mark for one committed change: as `block_mark_persist_dirty_id`, but a change that altered only
// the block's growth leaves a block the pace holds back waiting.
void block_mark_persist_dirty_change(u64 id, bool continuous_only);
void stockpile_mark_db_dirty_id(u64 id);
void item_mark_persist_dirty_id(u64 id);
void entity_mark_persist_dirty_id(u64 id);
void task_mark_db_dirty_id(u64 id);
// The creatures' dirty marks of a whole batch of changes under one hold of the queue lock, in the order given,
// each as `entity_mark_persist_dirty_id`: a frame's commit marks every walking and grazing creature. A mark's
// place, when it has one, replaces the one its state kept, for the flush. A mark of a drift alone leaves a
// creature the pace holds back waiting.
void entity_mark_persist_dirty_marks(const std::vector<Entity_Persist_Mark>& marks);

// Mark saved by id: the state is found or created, saved and clean, and no longer held back.
void block_persistence_mark_saved_id(u64 id);
void stockpile_persistence_mark_saved_id(u64 id);
void item_persistence_mark_saved_id(u64 id);
void entity_persistence_mark_saved_id(u64 id);
void task_persistence_mark_saved_id(u64 id);
// A creature's state the caller already holds, saved at `clock_now` (the process clock's seconds): the
// flush reads the clock once for all the rows it writes.
void entity_persistence_mark_saved_state(EntityPersistenceState& state, f64 clock_now);

void remove_block_persistence_state(u64 id);
void remove_item_persistence_state(u64 id);
void remove_entity_persistence_state(u64 id);
void remove_task_persistence_state(u64 id);

// Put an id back on its dirty queue after a refused write, whatever its flags say.
void queue_task_persistence_retry(u64 task_id);
void queue_entity_persistence_retry(u64 entity_id);
// The same for the kinds whose failed flush writes would otherwise stay dirty outside every queue: a mark
// queues an id only when it turns dirty, so nothing would ever queue them again.
void queue_stockpile_persistence_retry(u64 stockpile_id);
void queue_item_persistence_retry(u64 item_id);
void queue_block_persistence_retry(u64 block_id);
void queue_task_persistence_delete_retry(u64 task_id);
void queue_entity_persistence_delete_retry(u64 entity_id);

// Empties the state tables, the dirty-id queues of the main back end, the delete-retry lists and the
// exchange adapter state (exchange_adapter_state.h). Runs only
// while nothing else uses the bookkeeping (start-up, shutdown, world reset), so it takes no lock.
void reset_server_persistence_state();

// The object-taking forms read the object's own `id`; a null object is ignored.
template <class T>
concept Persistent_Object = requires(const T& object) {
    { object.id } -> std::convertible_to<u64>;
};

template <Persistent_Object T> bool block_persistence_is_dirty(const T* block) {
    const BlockPersistenceState* state = block ? block_persistence_state(block->id, false) : nullptr;
    return state && state->dirty;
}
template <Persistent_Object T> bool stockpile_persistence_is_dirty(const T* stockpile) {
    const StockpilePersistenceState* state = stockpile ? stockpile_persistence_state(stockpile->id, false) : nullptr;
    return state && state->dirty;
}
template <Persistent_Object T> bool item_persistence_is_dirty(const T* item) {
    const ItemPersistenceState* state = item ? item_persistence_state(item->id, false) : nullptr;
    return state && state->dirty;
}
template <Persistent_Object T> bool entity_persistence_is_dirty(const T* entity) {
    const EntityPersistenceState* state = entity ? entity_persistence_state(entity->id, false) : nullptr;
    return state && state->dirty;
}
template <Persistent_Object T> bool task_persistence_is_dirty(const T* task) {
    const TaskPersistenceState* state = task ? task_persistence_state(task->id, false) : nullptr;
    return state && state->dirty;
}

template <Persistent_Object T> bool block_persistence_is_saved(const T* block) {
    const BlockPersistenceState* state = block ? block_persistence_state(block->id, false) : nullptr;
    return state && state->saved;
}
template <Persistent_Object T> bool item_persistence_is_saved(const T* item) {
    const ItemPersistenceState* state = item ? item_persistence_state(item->id, false) : nullptr;
    return state && state->saved;
}
template <Persistent_Object T> bool entity_persistence_is_saved(const T* entity) {
    const EntityPersistenceState* state = entity ? entity_persistence_state(entity->id, false) : nullptr;
    return state && state->saved;
}
template <Persistent_Object T> bool task_persistence_is_saved(const T* task) {
    const TaskPersistenceState* state = task ? task_persistence_state(task->id, false) : nullptr;
    return state && state->saved;
}

template <Persistent_Object T> void block_persistence_mark_saved(const T* block) {
    if (block) block_persistence_mark_saved_id(block->id);
}
template <Persistent_Object T> void stockpile_persistence_mark_saved(const T* stockpile) {
    if (stockpile) stockpile_persistence_mark_saved_id(stockpile->id);
}
template <Persistent_Object T> void item_persistence_mark_saved(const T* item) {
    if (item) item_persistence_mark_saved_id(item->id);
}
template <Persistent_Object T> void entity_persistence_mark_saved(const T* entity) {
    if (entity) entity_persistence_mark_saved_id(entity->id);
}
template <Persistent_Object T> void task_persistence_mark_saved(const T* task) {
    if (task) task_persistence_mark_saved_id(task->id);
}

template <Persistent_Object T> void block_mark_persist_dirty(const T* block) {
    if (block) block_mark_persist_dirty_id(block->id);
}
template <Persistent_Object T> void stockpile_mark_db_dirty(const T* stockpile) {
    if (stockpile) stockpile_mark_db_dirty_id(stockpile->id);
}
template <Persistent_Object T> void item_mark_persist_dirty(const T* item) {
    if (item) item_mark_persist_dirty_id(item->id);
}
template <Persistent_Object T> void entity_mark_persist_dirty(const T* entity) {
    if (entity) entity_mark_persist_dirty_id(entity->id);
}
template <Persistent_Object T> void task_mark_db_dirty(const T* task) {
    if (task) task_mark_db_dirty_id(task->id);
}

template <Persistent_Object T> void block_persistence_clear_dirty(const T* block) {
    BlockPersistenceState* state = block ? block_persistence_state(block->id, false) : nullptr;
    if (state) state->dirty = false;
}
template <Persistent_Object T> f64 block_persistence_checkpoint_time(const T* block) {
    const BlockPersistenceState* state = block ? block_persistence_state(block->id, false) : nullptr;
    return state ? state->last_generated_checkpoint_time : 0.0;
}
template <Persistent_Object T> void block_persistence_set_checkpoint_time(const T* block, f64 seconds) {
    BlockPersistenceState* state = block ? block_persistence_state(block->id, true) : nullptr;
    if (state) state->last_generated_checkpoint_time = seconds;
}
