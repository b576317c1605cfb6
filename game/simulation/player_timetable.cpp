#include "game/simulation/player_timetable.h"

#include "definitions/logger.h"
#include "engine/containers/flat_id_map.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/object/kinds.h"
#include "game/item/item_search.h"
#include "game/item/item_store.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_task_constructors.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/simulation/fobble_sleep.h"
#include "game/task/task_cancel.h"
#include "game/task/task_claims.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_release.h"
#include "game/task/task_selection.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace {

using enum FOBBLE_TIMETABLE_ACTIVITY;

// What a pass gathers once and reuses: the fobbles by owner and, for the player being reconciled, its eat
// and sleep tasks by the fobble they target. Main thread only; the storage is kept from pass to pass.
struct Owned_Fobble {
    player_id owner = 0;
    entity_id id = 0;
    // Where the gathering walk met it. Records never move while stored, and nothing in a pass removes or
    // moves a creature (removals and group changes happen in later stages), so at the fobble's turn this is
    // the record `get_fobble` would find, as long as it still holds a live fobble of that id.
    Fobble* met = nullptr;
    bool operator<(const Owned_Fobble& other) const {
        return owner != other.owner ? owner < other.owner : id < other.id;
    }
};

struct Personal_Task {
    u32 place = 0;  // of the target fobble in the player's fobbles
    task_id id = 0;
};

// A slot of the table from owner to the owner's run; owner 0 marks a free slot, so the unowned fobbles'
// run is kept beside the table.
struct Owner_Run {
    player_id owner = 0;
    u32 run = 0;
};

struct Timetable_Pass {
    std::vector<Owned_Fobble> fobbles;      // sorted by owner, then id
    // The last gathering of every owner's fobbles in the walk's own order, and whether `fobbles` and the
    // owners' runs are still its sorting: from frame to frame the walk mostly meets the same fobbles in the
    // same records, and a comparison costs far less than sorting a thousand of them again.
    std::vector<Owned_Fobble> walked;
    std::vector<Owned_Fobble> last_walked;
    bool sorted_from_last_walk = false;
    std::vector<u32> owner_starts;          // where each owner's run of `fobbles` begins; one more, the end
    std::vector<Owner_Run> runs_by_owner;   // open addressing on the owner id, a power of two long
    s64 unowned_run = -1;                   // the run of owner 0, if any
    std::vector<Personal_Task> gathered;    // the player's eat tasks, then its sleep tasks, in storage order
    std::vector<u32> starts;                // per fobble of the player, where its tasks begin in `by_fobble`
    std::vector<task_id> by_fobble;         // the gathered ids grouped by fobble, gathered order kept
    std::vector<u32> next;                  // the counting sort's next free place per fobble
    // Each sorted fobble's place, by id, built the first time a walk differs from the last: a fobble that
    // crosses into another group is met elsewhere in the walk and in another record, while the sorting
    // stays what it was. `matched` marks the places a walk met, by the walk's number.
    Flat_Id_Map<u32> sorted_place;
    bool sorted_place_current = false;
    std::vector<u32> matched;
    u32 walk_number = 0;
    std::vector<player_id> owners;          // the owners met by the gathering, in the players table's order
};

Timetable_Pass pass;

// Fibonacci hashing: player ids are often small and consecutive, which the multiplication spreads.
std::size_t owner_slot(player_id owner, std::size_t slots) {
    return static_cast<std::size_t>((owner * 0x9E3779B97F4A7C15ull) >> 32) & (slots - 1);
}

bool live_fobble_of_someone(const Fobble& fobble) { return !entity_is_destroyed(fobble.entity); }

// Every active group in the active list's order, each group's fobbles in storage order; then sorted, so
// that each owner's fobbles lie together in ascending id order.
bool same_walk(const std::vector<Owned_Fobble>& a, const std::vector<Owned_Fobble>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Owned_Fobble& x, const Owned_Fobble& y) {
               return x.owner == y.owner && x.id == y.id && x.met == y.met;
           });
}

// Whether the walk met exactly the sorted fobbles, each with its owner, in whatever order and records;
// if so the sorted fobbles now name the records met. On false the caller sorts the walk afresh, which
// overwrites whatever this changed.
bool same_fobbles_elsewhere(const std::vector<Owned_Fobble>& walked) {
    std::vector<Owned_Fobble>& sorted = pass.fobbles;
    if (walked.size() != sorted.size()) return false;
    if (!pass.sorted_place_current) {
        pass.sorted_place = {};
        for (std::size_t i = 0; i < sorted.size(); ++i) pass.sorted_place.try_emplace(sorted[i].id).first->second = static_cast<u32>(i);
        pass.matched.assign(sorted.size(), 0);
        pass.walk_number = 0;
        pass.sorted_place_current = true;
    }
    if (++pass.walk_number == 0) {
        std::fill(pass.matched.begin(), pass.matched.end(), 0u);
        pass.walk_number = 1;
    }
    for (const Owned_Fobble& met : walked) {
        const auto found = pass.sorted_place.find(met.id);
        if (found == pass.sorted_place.end()) return false;
        const u32 place = found->second;
        if (sorted[place].owner != met.owner || pass.matched[place] == pass.walk_number) return false;
        pass.matched[place] = pass.walk_number;
        sorted[place].met = met.met;
    }
    return true;
}

void gather_fobbles(player_id only_owner) {
    std::vector<Owned_Fobble>& walked = pass.walked;
    walked.clear();
    for (ChunkGroup* group : world_tilemap.active_groups) {
        bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](Fobble& fobble) {
            if (!live_fobble_of_someone(fobble)) return;
            if (only_owner != 0 && fobble.entity.owner_id != only_owner) return;
            walked.push_back({fobble.entity.owner_id, fobble.entity.id, &fobble});
        });
    }
    // The sorting is a function of the walk alone: the same walk sorts to what the last one did.
    if (only_owner == 0 && pass.sorted_from_last_walk) {
        if (same_walk(walked, pass.last_walked)) return;
        if (same_fobbles_elsewhere(walked)) {
            pass.last_walked.swap(walked);
            return;
        }
    }
    pass.fobbles.assign(walked.begin(), walked.end());
    pass.sorted_place_current = false;
    std::sort(pass.fobbles.begin(), pass.fobbles.end());
    pass.sorted_from_last_walk = only_owner == 0;
    if (only_owner == 0) pass.last_walked.swap(walked);
    pass.owner_starts.clear();
    for (std::size_t i = 0; i < pass.fobbles.size(); ++i)
        if (i == 0 || pass.fobbles[i].owner != pass.fobbles[i - 1].owner) pass.owner_starts.push_back(static_cast<u32>(i));
    const std::size_t runs = pass.owner_starts.size();
    pass.owner_starts.push_back(static_cast<u32>(pass.fobbles.size()));
    std::size_t slots = 16;
    while (slots < runs * 2) slots *= 2;
    pass.runs_by_owner.assign(slots, Owner_Run{});
    pass.unowned_run = -1;
    for (std::size_t run = 0; run < runs; ++run) {
        const player_id owner = pass.fobbles[pass.owner_starts[run]].owner;
        if (owner == 0) {
            pass.unowned_run = static_cast<s64>(run);
            continue;
        }
        std::size_t at = owner_slot(owner, slots);
        while (pass.runs_by_owner[at].owner != 0) at = (at + 1) & (slots - 1);
        pass.runs_by_owner[at] = {owner, static_cast<u32>(run)};
    }
}

// Asked once for every player in the table, so with a thousand players a search over the fobbles, or over
// their owners, would cost more than the players' fobbles themselves: the owners' runs are hashed instead.
std::span<const Owned_Fobble> run_of_fobbles(std::size_t run) {
    const u32 first = pass.owner_starts[run];
    return std::span<const Owned_Fobble>(pass.fobbles).subspan(first, pass.owner_starts[run + 1] - first);
}

std::span<const Owned_Fobble> fobbles_of(player_id owner) {
    if (owner == 0) return pass.unowned_run < 0 ? std::span<const Owned_Fobble>{} : run_of_fobbles(static_cast<std::size_t>(pass.unowned_run));
    const std::size_t slots = pass.runs_by_owner.size();
    for (std::size_t at = owner_slot(owner, slots);; at = (at + 1) & (slots - 1)) {
        const Owner_Run& slot = pass.runs_by_owner[at];
        if (slot.owner == 0) return {};
        if (slot.owner == owner) return run_of_fobbles(slot.run);
    }
}

// The fobble as `get_fobble` finds it, without the two id lookups while the record met is still it.
Fobble* fobble_at_its_turn(const Owned_Fobble& gathered) {
    Fobble* met = gathered.met;
    if (met->entity.id == gathered.id && met->entity.entity_type == type_of<Fobble>() && !entity_is_destroyed(met->entity))
        return met;
    return get_fobble(gathered.id);
}

// Calls `visit(target fobble, task id)` for the player's eat tasks, then its sleep tasks, each kind in
// storage order.
template <class Visit>
void for_each_personal_task(const Player* player, Visit&& visit) {
    if (!player || !player->task_manager || !player->task_manager->tasks) return;
    TaskStorage* storage = player->task_manager->tasks;
    bucket_array_for_each(&kind_array<EatTask>(storage),
                          [&](const EatTask& eat) { visit(eat.target_fobble_id, eat.task.id); });
    bucket_array_for_each(&kind_array<SleepTask>(storage),
                          [&](const SleepTask& sleep) { visit(sleep.target_fobble_id, sleep.task.id); });
}

// The player's personal tasks grouped by the place of their target in `fobbles` (ascending ids), a
// counting sort that keeps the gathered order within each fobble. Tasks of fobbles outside the list are
// nobody's to sweep in this pass.
void bucket_personal_tasks(const Player* player, std::span<const Owned_Fobble> fobbles) {
    pass.gathered.clear();
    pass.starts.assign(fobbles.size() + 1, 0);
    pass.by_fobble.clear();
    if (fobbles.empty()) return;
    auto place_of = [&](entity_id target) -> s64 {
        auto it = std::lower_bound(fobbles.begin(), fobbles.end(), target,
                                   [](const Owned_Fobble& f, entity_id id) { return f.id < id; });
        return it != fobbles.end() && it->id == target ? it - fobbles.begin() : -1;
    };
    for_each_personal_task(player, [&](entity_id target, task_id id) {
        const s64 place = place_of(target);
        if (place < 0) return;
        pass.gathered.push_back({static_cast<u32>(place), id});
        pass.starts[static_cast<std::size_t>(place) + 1] += 1;
    });
    for (std::size_t i = 1; i < pass.starts.size(); ++i) pass.starts[i] += pass.starts[i - 1];
    pass.by_fobble.resize(pass.gathered.size());
    pass.next.assign(pass.starts.begin(), pass.starts.end() - 1);
    for (const Personal_Task& task : pass.gathered) pass.by_fobble[pass.next[task.place]++] = task.id;
}

// The sweep of one fobble over the ids gathered for it: the state and the current task are tested now.
void cancel_stale_personal_tasks(Fobble* fobble, std::span<const task_id> ids) {
    for (task_id id : ids) {
        if (id == fobble->taskid) continue;
        Task* task = get_task(id);
        if (!task || task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED) continue;
        task_cancel(task, "stale timetable personal task", 0);
    }
}

void undo_reservation(item_id id) {
    ItemStack* stack = get_item(id);
    if (!stack || !item_state_has(stack->state, ITEM_STATE::RESERVED)) return;
    item_state_clear(&stack->state, ITEM_STATE::RESERVED);
    publish_item_state_update(stack);
}

void start_activity(Player* player, Fobble* fobble, FOBBLE_TIMETABLE_ACTIVITY activity, f64 t) {
    switch (activity) {
    case WORK:
        fobble_timetable_set_idle_state(fobble, FOBBLE_STATE::IDLE);
        fobble_seek_task(fobble);
        break;
    case FREE_TIME: fobble_timetable_set_idle_state(fobble, FOBBLE_STATE::FREE_TIME); break;
    case EAT: fobble_timetable_start_eating(player, fobble, t); break;
    case SLEEP: fobble_timetable_request_sleep(fobble, t); break;
    default: fobble_timetable_set_idle_state(fobble, FOBBLE_STATE::IDLE); break;
    }
}

// The activity applied once the stale personal tasks are gone.
void apply_after_sweep(Player* player, Fobble* fobble, FOBBLE_TIMETABLE_ACTIVITY activity, f64 t) {
    FOBBLE_TIMETABLE_ACTIVITY current = fobble->active_timetable_activity;
    if (current == NONE && fobble->taskid != 0) {
        // First seen at work on something: its own eat or sleep task counts as the hour's activity, anything
        // else as work.
        current = task_is_personal(get_task(fobble->taskid)) ? activity : WORK;
        // Kept, so that later passes need not look the task up again: the activity it is in is now known.
        fobble->active_timetable_activity = current;
    }
    if (current == activity) {
        fobble->pending_timetable_activity = NONE;
    } else {
        if (fobble->taskid != 0) {
            Task* task = get_task(fobble->taskid);
            if (task_is_personal(task)) {
                task_cancel(task, "timetable activity changed", fobble->entity.id);
            } else if (task && !task_pause_for_schedule_transition(task, fobble->entity.id)) {
                fobble->pending_timetable_activity = activity;
                return;
            }
        }
        fobble->active_timetable_activity = activity;
        fobble->pending_timetable_activity = NONE;
        fobble->timetable_retry_at = 0;
    }
    if (fobble->taskid != 0) return;
    start_activity(player, fobble, activity, t);
}

// The parts of a fobble record its turn reads: its header, its task and timetable members, its seek memo.
// The turns go by owner and id, and the records lie wherever their groups keep them, so each turn would
// otherwise wait on a miss or three of its own.
void prefetch_turn(const Fobble* fobble) {
    __builtin_prefetch(&fobble->entity);
    __builtin_prefetch(&fobble->taskid);
    __builtin_prefetch(&fobble->seek_memo);
}

// `hour` is the hour of t, worked out once for the whole pass.
s64 reconcile_gathered(Player* player, std::span<const Owned_Fobble> fobbles, s32 hour, f64 t) {
    const FOBBLE_TIMETABLE_ACTIVITY activity = player_timetable_activity_in_hour(player->timetable, hour);
    bucket_personal_tasks(player, fobbles);
    constexpr std::size_t AHEAD = 4;
    for (std::size_t i = 0; i < std::min(AHEAD, fobbles.size()); ++i) prefetch_turn(fobbles[i].met);
    for (std::size_t i = 0; i < fobbles.size(); ++i) {
        if (i + AHEAD < fobbles.size()) prefetch_turn(fobbles[i + AHEAD].met);
        Fobble* fobble = fobble_at_its_turn(fobbles[i]);
        if (!fobble) continue;
        const std::span<const task_id> stale(pass.by_fobble.data() + pass.starts[i], pass.starts[i + 1] - pass.starts[i]);
        cancel_stale_personal_tasks(fobble, stale);
        apply_after_sweep(player, fobble, activity, t);
    }
    return static_cast<s64>(fobbles.size());
}

}  // namespace

s64 reconcile_all_player_timetables(f64 t) {
    require_off_group_threads("timetable reconciliation");
    gather_fobbles(0);
    // The fobbles were gathered once for every player: the span of each player stays valid, since a
    // player's pass does not gather again.
    // Only a player with a fobble has anything to reconcile: for one without, the pass would gather no
    // personal task and apply nothing. So the owners met by the gathering are visited, in the players
    // table's order, and the accounts that never had a fobble (most of a world's, in time) cost nothing.
    pass.owners.clear();
    for (std::size_t run = 0; run + 1 < pass.owner_starts.size(); ++run) {
        const player_id owner = pass.fobbles[pass.owner_starts[run]].owner;
        if (owner != 0) pass.owners.push_back(owner);
    }
    order_players_as_table(pass.owners);
    const s32 hour = player_timetable_hour(t);
    s64 total = 0;
    for (player_id owner : pass.owners) {
        Player* player = get_player(owner);
        if (!player || player->id == 0 || !player_timetable_valid(player->timetable)) continue;
        total += reconcile_gathered(player, fobbles_of(owner), hour, t);
    }
    return total;
}

s64 reconcile_player_timetable(Player* player, f64 t) {
    require_off_group_threads("timetable reconciliation");
    if (!player || !player_timetable_valid(player->timetable)) return 0;
    // Gathered anew: a fobble spawned earlier in this frame's commands must be reached.
    gather_fobbles(player->id);
    return reconcile_gathered(player, fobbles_of(player->id), player_timetable_hour(t), t);
}

void fobble_timetable_apply_activity(Player* player, Fobble* fobble, FOBBLE_TIMETABLE_ACTIVITY activity, f64 t) {
    if (!player || !fobble) return;
    fobble_timetable_remove_stale_personal_tasks(player, fobble);
    apply_after_sweep(player, fobble, activity, t);
}

void fobble_timetable_remove_stale_personal_tasks(Player* player, Fobble* fobble) {
    if (!player || !fobble) return;
    std::vector<task_id> ids;
    for_each_personal_task(player, [&](entity_id target, task_id id) {
        if (target == fobble->entity.id) ids.push_back(id);
    });
    cancel_stale_personal_tasks(fobble, ids);
}

void fobble_timetable_set_idle_state(Fobble* fobble, FOBBLE_STATE state) {
    if (!fobble || fobble->taskid != 0 || fobble->state == state) return;
    fobble->state = state;
    fobble->entity.v = {};
    fobble->entity.a = {};
    if (!record_entity_committed_change(&fobble->entity, CommittedWorldOperation::UPDATE))
        fatal_assertion("timetable idle state publication failed fobble=%", fobble->entity.id);
}

void fobble_timetable_start_eating(Player* player, Fobble* fobble, f64 t) {
    if (!player || !fobble || fobble->taskid != 0) return;
    fobble_timetable_set_idle_state(fobble, FOBBLE_STATE::IDLE);
    if (fobble->hunger >= 100.0f || fobble->timetable_retry_at > t) return;
    item_id bread = 0;
    if (!find_best_owned_item(type_of<Bread>(), player->id, world_to_tile(fobble->entity.p, 0), 1, &bread)) {
        fobble->timetable_retry_at = t + TIMETABLE_RETRY_GAME_SECONDS;
        return;
    }
    const ItemSlot* slot = get_item_slot(bread);
    EatTask* eat = slot ? create_authoritative_eat_task(player, fobble, bread, slot->pos) : nullptr;
    if (!eat) {
        undo_reservation(bread);
        fobble->timetable_retry_at = t + TIMETABLE_RETRY_GAME_SECONDS;
        return;
    }
    const task_id id = eat->task.id;
    if (!record_task_tree_committed_change(id, CommittedWorldOperation::CREATE, 1) || !task_assign(&eat->task, fobble))
        fatal_assertion("scheduled EatTask publication failed task=% fobble=%", id, fobble->entity.id);
    fobble->timetable_retry_at = 0;
}

void fobble_timetable_request_sleep(Fobble* fobble, f64 t) {
    if (!fobble || fobble->taskid != 0) return;
    fobble_timetable_set_idle_state(fobble, FOBBLE_STATE::IDLE);
    if (fobble->timetable_retry_at > t) return;
    fobble->timetable_retry_at = fobble_start_sleep(fobble) ? 0 : t + TIMETABLE_RETRY_GAME_SECONDS;
}
