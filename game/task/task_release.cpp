/*
 * Parts a fobble from its task, and sends an interrupted task back to the queue for a schedule
 * change. Release runs in layers: cargo goes to the ground, the fobble's own fields are cleared,
 * then a new seek and a publication follow if asked for. On a group thread, a fobble held by
 * another group is sent effects instead of being touched. The pause resets and publishes the task
 * first, then releases the fobble through the same path.
 */
#include "game/task/task_release.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/creature_effects.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/entity/fobble_tools.h"
#include "game/item/item_transfer.h"
#include "game/chunk/block_lookups.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/task/task_claims.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"

#include <algorithm>

namespace {

// An id that no group holds answers false, so the caller goes on to its own lookup and null check.
bool fobble_of_another_group(entity_id id) {
    if (!on_group_thread()) return false;
    chunk_group_id holder = 0;
    return find_entity_chunk_group_id(id, &holder) && holder != current_group_thread();
}

}  // namespace

// The behaviour hook must be set before a pause meets a fobble with a behaviour; that pause is
// fatal otherwise.
TaskReleaseHooks task_release_hooks;

s64 put_down_fobble_cargo(Fobble* fobble) {
    if (!fobble) return 0;
    World_Shared_Hold hold;
    const world_tile tile = world_to_tile(fobble->entity.p);
    s64 put_down = 0;
    item_id last = 0;
    while (ItemStack* cargo = fobble_first_cargo(fobble)) {
        // A drop that left the stack where it was would be met again forever.
        if (cargo->id == last || !drop_entity_item_to_world(cargo->id, tile)) break;
        // With stacks 5 and 8 the loop drops 5, then 8, and returns 2; were 5 met again after its
        // drop, it would stop and return 1.
        last = cargo->id;
        put_down += 1;
    }
    return put_down;
}

void release_fobble_from_task(Fobble* fobble) {
    if (!fobble) return;
    put_down_fobble_cargo(fobble);
    fobble->assigned = false;
    fobble->taskid = 0;
    fobble->state = FOBBLE_STATE::IDLE;
}

// An explicit fobble id wins over the task's own. The task's assigned_fobble_id is not cleared
// here.
void task_clear_fobble_assignment(Task* task, entity_id fobble_id, bool seek_again, bool publish) {
    const entity_id id = fobble_id != 0 ? fobble_id : (task ? task->assigned_fobble_id : 0);
    if (id == 0) return;
    if (fobble_of_another_group(id)) {
        send_creature_effect({.target = id, .kind = CREATURE_EFFECT::RELEASE_TASK, .task = task ? task->id : 0});
        if (seek_again) send_creature_effect({.target = id, .kind = CREATURE_EFFECT::SEEK_WORK});
        return;
    }
    Fobble* fobble = get_fobble(id);
    if (!fobble) return;
    release_fobble_from_task(fobble);
    if (seek_again) fobble_seek_task(fobble);
    // Recorded after the seek, so the change is taken from the fobble as the seek left it.
    if (publish && !record_entity_committed_change(&fobble->entity, CommittedWorldOperation::UPDATE))
        fatal_assertion("task fobble-clear publication failed task=% fobble=%", task ? task->id : 0, id);
}

// Null, or a kind without a branch below, may pause. The visitor only reads, despite the cast.
bool task_can_pause_for_schedule_transition(const Task* task) {
    if (!task) return true;
    bool can = true;
    visit_task_kind(const_cast<Task*>(task), [&]<class Kind>(Kind& kind) {
        if constexpr (std::is_same_v<Kind, CraftTask>) {
            const Workshop* shop = get_kind_from_chunk<Workshop>(kind.task.location, kind.workshopid);
            can = !(shop && shop->workshopstate == WORKSHOP_STATE::CRAFTING);
        } else if constexpr (std::is_same_v<Kind, ExchangeDepositTask> || std::is_same_v<Kind, ExchangeWithdrawTask>) {
            can = false;
        } else if constexpr (std::is_same_v<Kind, StockpileHaulTask> || std::is_same_v<Kind, BuildsiteHaulTask> ||
                             std::is_same_v<Kind, CraftHaulTask>) {
            can = kind.haul_state != HAUL_STATE::HAULING;
        }
    });
    return can;
}

bool task_pause_for_schedule_transition(Task* task, entity_id fobble_id) {
    require_off_group_threads("schedule transition pause");
    if (!task || !task_can_pause_for_schedule_transition(task)) return false;
    if (Fobble* fobble = get_fobble(fobble_id); fobble && fobble->behaviour) {
        if (!task_release_hooks.free_fobble_behaviour)
            fatal_assertion("task % paused with no release of its fobble's behaviour installed", task->id);
        task_release_hooks.free_fobble_behaviour(fobble);
        // Swapping with an empty vector gives the memory back, which clear() need not do.
        std::vector<world_tile>().swap(fobble->path);
    }
    task_cancel_payload(task);
    task->walk_failed = false;
    task->state = TASK_STATE::QUEUED;
    task->assigned_fobble_id = 0;
    task->next_assignment_attempt_time = 0;
    TaskManager* manager = task_manager_for_task(task);
    // Only roots are queued, and once each: with 4, 9 queued, pausing root 9 changes nothing,
    // while root 7 gives 4, 9, 7.
    if (task->parent_id == 0 && manager &&
        std::find(manager->taskqueue.begin(), manager->taskqueue.end(), task->id) == manager->taskqueue.end()) {
        task_queue_append(manager, task->id);
    }
    // Needed even without an append, since a child or an already queued root has become takeable
    // again.
    raise_task_work_generation(manager);
    if (!record_task_committed_change(task, CommittedWorldOperation::UPDATE, fobble_id))
        fatal_assertion("schedule transition task pause publication failed task=% fobble=%", task->id, fobble_id);
    // The id is passed explicitly because the task's own was zeroed above.
    task_clear_fobble_assignment(task, fobble_id, false, true);
    return true;
}
