/*
 * Ends whole task trees, or puts a single task back in the queue. A cancellation has two parts:
 * the tree is taken apart recursively inside one shared hold, which yields at most one fobble that
 * should seek, and the seek follows once the hold is gone, either here or through an effect sent
 * to the fobble's own group. Requeueing changes one task in place under a hold and releases its
 * fobble afterwards. Task changes are recorded under a journal fobble, and a change that cannot be
 * recorded is fatal.
 */
#include "game/task/task_cancel.h"

#include "definitions/logger.h"
#include "game/block/craft_order_release.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/creature_effects.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/object/type_info.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/task/task_claims.h"
#include "game/task/task_clock.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_release.h"
#include "game/task/task_removal.h"
#include "game/task/task_selection.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

// The fobble that seeks after a cancellation, and the task whose cancellation asked for it.
struct Final_Seek {
    // Needed only for the message when recording the fobble fails.
    task_id task = 0;
    entity_id fobble = 0;
};

// A withdrawal's custody reservation is given back when it stops, and a queued one would have none to
// take out; it is cancelled instead. The hauls keep their stack when queued again (`task_requeue_payload`).
bool never_requeued(const Task* task) { return task->task_type == type_of<ExchangeWithdrawTask>(); }

// Steps 1 to 10 of a cancellation, inside the hold; answers the seek the outermost call owes, if any.
std::optional<Final_Seek> cancel_tree_in_hold(Task* task, std::string_view reason, entity_id fobble_id,
                                              bool within_parent, entity_id fallback_fobble_id, bool no_seek,
                                              bool dying) {
    if (!task) return std::nullopt;
    // `acting` is the fobble released from this task, while `journal` is the one its changes are
    // filed under: the acting fobble, else the caller's fallback, else the first worker in the
    // subtree. It may stay 0, and then nobody seeks.
    const entity_id acting = fobble_id != 0 ? fobble_id : task->assigned_fobble_id;
    entity_id journal = acting != 0 ? acting : fallback_fobble_id;
    if (journal == 0) journal = task_tree_assigned_fobble(task);

    if (!within_parent && task->parent_id != 0) {
        // If the parent's id no longer resolves, this task is cancelled as the top of its own
        // tree.
        if (Task* parent = get_task(task->parent_id)) {
            log(LOG_WARNING, LOG_TOPIC_TASKS, "task.cancel dependency id=% parent=% reason=%", task->id, parent->id,
                reason);
            // The parent gets fobble 0 so that it releases its own worker, not this task's; the
            // journal travels on as the fallback. This task is reached again as a child on the way
            // down and lets its worker go there.
            return cancel_tree_in_hold(parent, reason, 0, false, journal, dying, dying);
        }
    }

    // A copy, because a cancelled child is unlinked from `task->children` while the loop runs.
    const std::vector<task_id> children = task->children;
    for (task_id child_id : children) {
        if (Task* child = get_task(child_id)) {
            // `within_parent` keeps the child from climbing back to this task, which would recurse
            // without end. Its seek is suppressed so that the tree owes one seek at most.
            cancel_tree_in_hold(child, reason, 0, true, journal, true, dying);
            continue;
        }
        log(LOG_WARNING, LOG_TOPIC_TASKS, "task.cancel missing child id=% parent=% reason=%", child_id, task->id,
            reason);
        // With no task behind the id there is no cancellation to unlink it, so the entry is erased
        // here.
        auto missing = std::find(task->children.begin(), task->children.end(), child_id);
        if (missing != task->children.end()) task->children.erase(missing);
    }

    log(LOG_WARNING, LOG_TOPIC_TASKS, "task.cancel id=% type=% owner=% reason=%", task->id,
        type_display_name(task->task_type), task->owner_id, reason);
    // Runs before the DESTROY is recorded, while the task still names the stack, tool or bed it
    // has to give back.
    task_cancel_payload(task);
    task_unlink_from_parent(task, journal);
    task->state = TASK_STATE::CANCELLED;
    // A craft tree that ends here would leave its order INPROGRESS with no task to close it.
    if (task->task_type == type_of<CraftTask>()) {
        const CraftTask* craft = task_as<CraftTask>(task);
        release_craft_order_of_cancelled_task(task->location, craft->workshopid, craft->craftorderid);
    }
    raise_task_work_generation_for(task);
    task_clear_fobble_assignment(task, acting, false, false);
    if (!record_task_committed_change(task, CommittedWorldOperation::DESTROY, journal))
        fatal_assertion("task cancellation publication failed task=%", task->id);
    if (no_seek || journal == 0) return std::nullopt;
    return Final_Seek{task->id, journal};
}

void cancel(Task* task, std::string_view reason, entity_id fobble_id, bool within_parent, entity_id fallback_fobble_id,
            bool no_seek, bool dying) {
    if (!task) return;
    std::optional<Final_Seek> owed;
    {
        World_Shared_Hold hold;
        owed = cancel_tree_in_hold(task, reason, fobble_id, within_parent, fallback_fobble_id, no_seek || dying, dying);
    }
    if (!owed) return;
    chunk_group_id holder = 0;
    // Off the group threads no groups are compared, and the seek runs directly below.
    if (on_group_thread() && find_entity_chunk_group_id(owed->fobble, &holder) && holder != current_group_thread()) {
        // Its own group seeks for it; its release was sent already and is recorded there.
        send_creature_effect({.target = owed->fobble, .kind = CREATURE_EFFECT::SEEK_WORK});
        return;
    }
    Fobble* fobble = get_fobble(owed->fobble);
    if (!fobble) return;
    fobble_seek_task(fobble);
    World_Shared_Hold hold;
    if (!record_entity_committed_change(&fobble->entity, CommittedWorldOperation::UPDATE))
        fatal_assertion("task cancellation fobble publication failed task=% fobble=%", owed->task, owed->fobble);
}

}  // namespace

void task_cancel_internal(Task* task, std::string_view reason, entity_id fobble_id, bool within_parent,
                          entity_id fallback_fobble_id, bool no_seek) {
    cancel(task, reason, fobble_id, within_parent, fallback_fobble_id, no_seek, false);
}

void task_cancel(Task* task, std::string_view reason, entity_id fobble_id) {
    cancel(task, reason, fobble_id, false, 0, false, false);
}

void task_cancel_for_dying_fobble(Task* task, std::string_view reason, entity_id fobble_id) {
    cancel(task, reason, fobble_id, false, 0, false, true);
}

entity_id task_tree_assigned_fobble(const Task* task) {
    if (!task) return 0;
    if (task->assigned_fobble_id != 0) return task->assigned_fobble_id;
    // A child id without a task gives 0 through the null test above, and the search goes on to the
    // next child.
    for (task_id child : task->children)
        if (const entity_id found = task_tree_assigned_fobble(get_task(child)); found != 0) return found;
    return 0;
}

bool task_requeue_for_retry(Task* task, entity_id fobble_id) {
    if (!task || never_requeued(task)) return false;
    entity_id journal = 0;
    {
        World_Shared_Hold hold;
        // Saved before `assigned_fobble_id` is zeroed below: the retry slot, the recorded change
        // and the release after the hold all need it.
        journal = fobble_id != 0 ? fobble_id : task->assigned_fobble_id;
        task_requeue_payload(task);
        task->walk_failed = false;
        task->state = TASK_STATE::QUEUED;
        task->assigned_fobble_id = 0;
        record_task_assignment_retry(task, journal, task_clock_now(), TASK_WALK_RETRY_SECONDS);
        TaskManager* manager = task_manager_for_task(task);
        if (task->parent_id == 0) task_queue_append(manager, task->id);
        raise_task_work_generation(manager);
        if (!record_task_committed_change(task, CommittedWorldOperation::UPDATE, journal))
            fatal_assertion("task requeue publication failed task=%", task->id);
    }
    // Stands outside the braces because this release lets the fobble seek, which must not happen
    // inside the hold. The retry slot is on the task by now, so that seek does not take the same
    // task straight back.
    task_clear_fobble_assignment(task, journal, true, true);
    return true;
}
