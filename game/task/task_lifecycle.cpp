#include "game/task/task_lifecycle.h"

#include "definitions/logger.h"
#include "game/object/records/block.h"
#include "game/block/needed_materials.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/chunk/block_lookups.h"
#include "game/object/type_info.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/task/task_cancel.h"
#include "game/task/task_claims.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_release.h"
#include "game/task/task_removal.h"

void task_start(Task* task) {
    if (!task) return;
    World_Shared_Hold hold;
    if (task->state != TASK_STATE::ASSIGNED) return;
    task->state = TASK_STATE::RUNNING;
    // The work generation stands: a start changes no piece of work another worker could take (a running
    // task is out of the queue, and a tree's next piece waits for it as it waited while it was assigned).
    log(LOG_NONE, LOG_TOPIC_TASKS, "task.start id=% type=% owner=% fobble=%", task->id,
        type_display_name(task->task_type), task->owner_id, task->assigned_fobble_id);
    const bool task_recorded = record_task_committed_change(task, CommittedWorldOperation::UPDATE, 0);
    bool fobble_recorded = true;
    if (Fobble* fobble = get_fobble(task->assigned_fobble_id))
        fobble_recorded = record_entity_committed_change(&fobble->entity, CommittedWorldOperation::UPDATE);
    if (!task_recorded || !fobble_recorded)
        fatal_assertion("task start publication failed task=% fobble=%", task->id, task->assigned_fobble_id);
}

bool repeat_buildsite_haul_if_needed(Task* task, entity_id fobble_id) {
    if (!task || task->task_type != type_of<BuildsiteHaulTask>()) return false;
    entity_id journal = 0;
    {
        World_Shared_Hold hold;
        auto* haul = task_as<BuildsiteHaulTask>(task);
        if (!needed_materials_remaining(get_block_from_chunk(task->location, haul->blockid))) return false;
        log(LOG_NONE, LOG_TOPIC_TASKS, "task.buildsite_haul repeat id=% block=% owner=%", task->id, haul->blockid,
            task->owner_id);
        journal = fobble_id != 0 ? fobble_id : task->assigned_fobble_id;
        task_finalize_success_payload(task);
        task->state = TASK_STATE::QUEUED;
        task->assigned_fobble_id = 0;
        raise_task_work_generation_for(task);
        if (!record_task_committed_change(task, CommittedWorldOperation::UPDATE, journal))
            fatal_assertion("requeued buildsite haul publication failed task=%", task->id);
    }
    task_clear_fobble_assignment(task, journal, true, true);
    return true;
}

void task_checkpoint_completed_block(Task* task) {
    if (!task) return;
    Block* block = nullptr;
    block_id id = 0;
    if (task->task_type == type_of<BuildTask>()) {
        id = task_as<BuildTask>(task)->blockid;
        block = get_block_from_chunk(task->location, id);
    } else if (task->task_type == type_of<SowTask>()) {
        id = task_as<SowTask>(task)->wheatid;
        if (Wheat* wheat = get_kind_from_chunk<Wheat>(task->location, id)) block = &wheat->block;
    } else {
        return;
    }
    if (!block) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "task.block_checkpoint missing block task=% block=% location=%", task->id, id,
            task->location);
        return;
    }
    // A block's fields belong to the group of its chunk. The work leaves act only on blocks of their
    // worker's own group, so a completion never meets another group's block; were it to, that group
    // publishes the block with its own changes, and this one leaves it alone.
    const Chunk* chunk = get_chunk(block->pos);
    if (on_group_thread() && chunk && chunk->chunk_group != current_group_thread()) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "task.block_checkpoint block of another group task=% block=% location=%",
            task->id, id, task->location);
        return;
    }
    (void)record_block_committed_change(block, CommittedWorldOperation::UPDATE);
}

void task_complete(Task* task, entity_id fobble_id) {
    if (!task) return;
    if (repeat_buildsite_haul_if_needed(task, fobble_id)) return;
    entity_id journal = 0;
    {
        World_Shared_Hold hold;
        log(LOG_NONE, LOG_TOPIC_TASKS, "task.complete id=% type=% owner=% fobble=%", task->id,
            type_display_name(task->task_type), task->owner_id, fobble_id);
        task_checkpoint_completed_block(task);
        task_finalize_success_payload(task);
        journal = fobble_id != 0 ? fobble_id : task->assigned_fobble_id;
        task_unlink_from_parent(task, journal);
        task->state = TASK_STATE::COMPLETED;
        // The parent's generation was raised by the unlink, where the tree's next piece may now be runnable.
        // A task of its own finished leaves the queue as it was: the seeks that found nothing to take there
        // still find nothing, and with thousands of completions a minute they would otherwise run again for
        // every idle worker of the owner at each.
    }
    task_clear_fobble_assignment(task, fobble_id, true, true);
    World_Shared_Hold hold;
    if (!record_task_committed_change(task, CommittedWorldOperation::DESTROY, journal))
        fatal_assertion("task completion publication failed task=%", task->id);
}

void finish_failed_task(Task* task, entity_id fobble_id, std::string_view reason) {
    if (!task) return;
    bool walk_failed = false;
    {
        World_Shared_Hold hold;
        walk_failed = task->walk_failed;
    }
    if (walk_failed && task_requeue_for_retry(task, fobble_id)) return;
    task_cancel(task, reason, fobble_id);
}
