#include "targets/server/database/connection/persistence_state.h"

#include "engine/platform/clock.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <algorithm>
#include <mutex>

std::unordered_map<u64, BlockPersistenceState> block_persistence_states;
std::unordered_map<u64, StockpilePersistenceState> stockpile_persistence_states;
std::unordered_map<u64, ItemPersistenceState> item_persistence_states;
// Every walking or grazing creature is marked, and its state looked up by the flush, every frame.
Flat_Id_Map<EntityPersistenceState> entity_persistence_states;
std::unordered_map<u64, TaskPersistenceState> task_persistence_states;

u64 persistence_state_generation = 0;

std::vector<u64> task_delete_retry_ids;
std::vector<u64> entity_delete_retry_ids;

namespace {

template <class Table, class State = typename Table::mapped_type>
State* persistence_state_lookup(Table& table, u64 id, bool create) {
    // A creating lookup hashes once: every generated block of a finalised chunk creates its state here.
    if (create && id != 0) return &table.try_emplace(id).first->second;
    auto found = table.find(id);
    return found == table.end() ? nullptr : &found->second;
}

template <class State>
concept Paced_State = requires(State& state) { state.wait.waiting; };

// Marking an object ten times in a frame queues it once: the id is appended only when its flag turns
// from clean to dirty, or when the flush's pace held it back off the queue and the change may be more than
// a drift, which the next flush must then compare with its last write. The caller holds the
// persistence-queue mutex.
template <class State>
void persistence_mark_dirty_locked(State* state, std::vector<u64>& queue, u64 id, bool continuous_only) {
    if (!state) return;
    if (state->dirty) {
        if constexpr (Paced_State<State>) {
            if (state->wait.waiting && !continuous_only) {
                state->wait.waiting = false;
                queue.push_back(id);
            }
        }
        return;
    }
    state->dirty = true;
    queue.push_back(id);
}

template <class Table>
void persistence_mark_dirty(Table& table, std::vector<u64>& queue, u64 id, bool continuous_only = false) {
    std::lock_guard lock(main_db_backend.persistence_queue_mutex);
    persistence_mark_dirty_locked(persistence_state_lookup(table, id, true), queue, id, continuous_only);
}

template <class State>
void persistence_mark_state_saved(State& state) {
    state.saved = true;
    state.dirty = false;
    if constexpr (Paced_State<State>) state.wait.waiting = false;
}

template <class Table, class State = typename Table::mapped_type>
State* persistence_mark_saved(Table& table, u64 id) {
    State* state = persistence_state_lookup(table, id, true);
    if (state) persistence_mark_state_saved(*state);
    return state;
}

void queue_retry(std::vector<u64>& queue, u64 id) {
    if (id == 0) return;
    std::lock_guard lock(main_db_backend.persistence_queue_mutex);
    queue.push_back(id);
}

void queue_delete_retry(std::vector<u64>& list, u64 id) {
    if (id == 0) return;
    std::lock_guard lock(main_db_backend.persistence_queue_mutex);
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

BlockPersistenceState* block_persistence_state(u64 id, bool create) {
    return persistence_state_lookup(block_persistence_states, id, create);
}
StockpilePersistenceState* stockpile_persistence_state(u64 id, bool create) {
    return persistence_state_lookup(stockpile_persistence_states, id, create);
}
ItemPersistenceState* item_persistence_state(u64 id, bool create) {
    return persistence_state_lookup(item_persistence_states, id, create);
}
EntityPersistenceState* entity_persistence_state(u64 id, bool create) {
    return persistence_state_lookup(entity_persistence_states, id, create);
}
TaskPersistenceState* task_persistence_state(u64 id, bool create) {
    return persistence_state_lookup(task_persistence_states, id, create);
}

void block_mark_persist_dirty_id(u64 id) {
    persistence_mark_dirty(block_persistence_states, main_db_backend.dirty_block_ids, id);
}
void block_mark_persist_dirty_change(u64 id, bool continuous_only) {
    persistence_mark_dirty(block_persistence_states, main_db_backend.dirty_block_ids, id, continuous_only);
}
void stockpile_mark_db_dirty_id(u64 id) {
    persistence_mark_dirty(stockpile_persistence_states, main_db_backend.dirty_stockpile_ids, id);
}
void item_mark_persist_dirty_id(u64 id) {
    persistence_mark_dirty(item_persistence_states, main_db_backend.dirty_item_ids, id);
}
void entity_mark_persist_dirty_id(u64 id) {
    persistence_mark_dirty(entity_persistence_states, main_db_backend.dirty_entity_ids, id);
}
void entity_mark_persist_dirty_marks(const std::vector<Entity_Persist_Mark>& marks) {
    if (marks.empty()) return;
    std::lock_guard lock(main_db_backend.persistence_queue_mutex);
    std::vector<u64>& queue = main_db_backend.dirty_entity_ids;
    // One growth at most for the whole commit, rather than a doubling now and then along it; a growth at
    // least doubles, since a reserve of the exact need would copy the queue again at every commit that finds
    // it full.
    const std::size_t needed = queue.size() + marks.size();
    if (needed > queue.capacity()) queue.reserve(std::max(needed, 2 * queue.capacity()));
    // Most marks are of creatures that walked this frame, spread over the whole table: the states of the
    // marks a few ahead are asked for while this one is looked at.
    constexpr std::size_t AHEAD = 8;
    for (std::size_t i = 0; i < std::min(AHEAD, marks.size()); ++i) entity_persistence_states.prefetch(marks[i].id);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (i + AHEAD < marks.size()) entity_persistence_states.prefetch(marks[i + AHEAD].id);
        const Entity_Persist_Mark& mark = marks[i];
        EntityPersistenceState* state = persistence_state_lookup(entity_persistence_states, mark.id, true);
        if (!state) continue;
        if (mark.place != 0) state->place = mark.place;
        persistence_mark_dirty_locked(state, queue, mark.id, mark.continuous_only);
    }
}
void task_mark_db_dirty_id(u64 id) {
    persistence_mark_dirty(task_persistence_states, main_db_backend.dirty_task_ids, id);
}

void block_persistence_mark_saved_id(u64 id) { persistence_mark_saved(block_persistence_states, id); }
void stockpile_persistence_mark_saved_id(u64 id) { persistence_mark_saved(stockpile_persistence_states, id); }
void item_persistence_mark_saved_id(u64 id) { persistence_mark_saved(item_persistence_states, id); }
void entity_persistence_mark_saved_id(u64 id) {
    EntityPersistenceState* state = persistence_mark_saved(entity_persistence_states, id);
    if (state) state->last_persist_time = clock_seconds();
}
void entity_persistence_mark_saved_state(EntityPersistenceState& state, f64 clock_now) {
    persistence_mark_state_saved(state);
    state.last_persist_time = clock_now;
}
void task_persistence_mark_saved_id(u64 id) { persistence_mark_saved(task_persistence_states, id); }

void remove_block_persistence_state(u64 id) { block_persistence_states.erase(id); }
void remove_item_persistence_state(u64 id) { item_persistence_states.erase(id); }
void remove_entity_persistence_state(u64 id) { entity_persistence_states.erase(id); }
void remove_task_persistence_state(u64 id) { task_persistence_states.erase(id); }

void queue_task_persistence_retry(u64 task_id) { queue_retry(main_db_backend.dirty_task_ids, task_id); }
void queue_entity_persistence_retry(u64 entity_id) { queue_retry(main_db_backend.dirty_entity_ids, entity_id); }
void queue_stockpile_persistence_retry(u64 stockpile_id) { queue_retry(main_db_backend.dirty_stockpile_ids, stockpile_id); }
void queue_item_persistence_retry(u64 item_id) { queue_retry(main_db_backend.dirty_item_ids, item_id); }
void queue_block_persistence_retry(u64 block_id) { queue_retry(main_db_backend.dirty_block_ids, block_id); }
void queue_task_persistence_delete_retry(u64 task_id) { queue_delete_retry(task_delete_retry_ids, task_id); }
void queue_entity_persistence_delete_retry(u64 entity_id) { queue_delete_retry(entity_delete_retry_ids, entity_id); }

void reset_server_persistence_state() {
    persistence_state_generation += 1;
    block_persistence_states.clear();
    stockpile_persistence_states.clear();
    item_persistence_states.clear();
    entity_persistence_states.clear();
    task_persistence_states.clear();
    main_db_backend.dirty_block_ids.clear();
    main_db_backend.dirty_stockpile_ids.clear();
    main_db_backend.dirty_item_ids.clear();
    main_db_backend.dirty_entity_ids.clear();
    main_db_backend.dirty_task_ids.clear();
    entity_delete_retry_ids.clear();
    task_delete_retry_ids.clear();
    reset_server_exchange_adapter_state();
}
