/*
 * Brings the tasks of unfinished blocks back in line with the blocks' state, for one block or a
 * whole chunk. A block still marked BUILDING is either finished on the spot, when progress and
 * materials are complete, or given the active task it lacks: a sowing for wheat, a build task for
 * other kinds, with a haul while materials are needed. Active tasks are looked for before new ones
 * are added, so repeated runs do not pile them up. New task trees are recorded under their root,
 * and the work is checked to run off the group threads.
 */
#include "game/task/build_task_repair.h"

#include "definitions/logger.h"
#include "game/object/block_storage.h"
#include "game/object/records/block.h"
#include "game/object/records/block_kinds.h"
#include "game/block/needed_materials.h"
#include "game/chunk/chunk.h"
#include "game/chunk/thread_roles.h"
#include "game/object/type_info.h"
#include "game/player/authoritative_players.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/task/task_cancel.h"
#include "game/task/task_header.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"

#include <algorithm>
#include <vector>

namespace {

bool has_state(const Block* block, BLOCK_STATE flag) {
    // True when any bit of `flag` is set, whatever other states the block has: state 5 with flag 4
    // gives 5 & 4 = 4, so true.
    return (static_cast<u8>(block->state) & static_cast<u8>(flag)) != 0;
}

// A haul serves the build task when it is active and brings material to the same block on the same tile.
BuildsiteHaulTask* matching_haul(Task* task, const BuildTask* build) {
    if (!task || task->task_type != type_of<BuildsiteHaulTask>() || !task_is_active(task)) return nullptr;
    BuildsiteHaulTask* haul = task_as<BuildsiteHaulTask>(task);
    if (haul->blockid != build->blockid || haul->task.location != build->task.location) return nullptr;
    return haul;
}

bool lists_child(const BuildTask* build, task_id id) {
    return std::find(build->task.children.begin(), build->task.children.end(), id) != build->task.children.end();
}

// The manager's hauls of the build task's block that name it as parent, in storage order, listed or not.
std::vector<BuildsiteHaulTask*> hauls_naming_parent(TaskManager* manager, const BuildTask* build) {
    std::vector<BuildsiteHaulTask*> hauls;
    for (Task* task : task_storage_buildsite_hauls_of_block(manager->tasks, build->blockid)) {
        BuildsiteHaulTask* haul = matching_haul(task, build);
        // A haul for the same block may belong to another build task, so the parent is compared as
        // well.
        if (haul && haul->task.parent_id == build->task.id) hauls.push_back(haul);
    }
    return hauls;
}

// A wheat field finished without being sown (an earlier run's build task built it) would never grow, and
// nothing could sow or reap it: it is set growing, as sowing would have left it.
bool restart_growth_of_unsown_field(Wheat* wheat) {
    // Leaves a field alone once it has any growth state, so a second call changes nothing and
    // reports false.
    if (has_state(&wheat->block, BLOCK_STATE::DESTROYED) || wheat->wheatstate != WHEAT_STATE::NONE) return false;
    require_off_group_threads("wheat field repair");
    wheat->wheatstate = WHEAT_STATE::GROWING;
    record_block_committed_change(&wheat->block, CommittedWorldOperation::UPDATE);
    log(LOG_WARNING, LOG_TOPIC_TASKS, "task.repair_build restarted growth of unsown finished wheat block=% owner=% location=%",
        wheat->block.id, wheat->block.owner_id, wheat->block.pos);
    return true;
}

// Sowing, not building, finishes a wheat field: building one would finish it without setting it growing. A
// build task of the field (left by an earlier run) is cancelled, and a field nobody is to sow gets a sowing.
bool repair_sow_task_for_wheat(Player* owner, Wheat* wheat) {
    TaskManager* manager = owner->task_manager;
    Block* block = &wheat->block;
    // Set by a cancellation and returned even if no sowing is added, so that the caller counts the
    // block as repaired.
    bool changed = false;
    for (Task* build : task_storage_build_tasks_of_block(manager->tasks, block->id)) {
        if (!task_is_active(build)) continue;
        log(LOG_WARNING, LOG_TOPIC_TASKS, "task.repair_build cancelling BuildTask of wheat id=% block=% owner=% location=%",
            build->id, block->id, block->owner_id, block->pos);
        task_cancel(build, "a wheat field is finished by sowing", 0);
        changed = true;
    }
    if (find_active_sow_task_for_wheat(manager, block)) return changed;

    SowTask* sow = add_sow_task(manager, block->pos, block->id, block->owner_id);
    if (!sow) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "task.repair_build failed to create SowTask block=% owner=% location=%",
            block->id, block->owner_id, block->pos);
        return changed;
    }
    log(LOG_NONE, LOG_TOPIC_TASKS, "task.repair_build created SowTask id=% block=% owner=% location=%", sow->task.id,
        block->id, block->owner_id, block->pos);
    if (!record_task_tree_committed_change(sow->task.id, CommittedWorldOperation::CREATE, 1)) {
        fatal_assertion("task repair publication failed root=% block=%", sow->task.id, block->id);
    }
    notify_idle_fobble_of_new_task(owner);
    return true;
}

}  // namespace

BuildsiteHaulTask* find_or_relink_active_buildsite_haul_task(TaskManager* manager, BuildTask* build) {
    if (!manager || !manager->tasks || !build) return nullptr;
    require_off_group_threads("build-site haul lookup");
    BuildsiteHaulTask* first = nullptr;
    for (task_id child_id : build->task.children) {
        BuildsiteHaulTask* haul = matching_haul(get_task(child_id), build);
        if (!haul) continue;
        // The first match in child order is the one used; further ones are logged and left active.
        if (!first) {
            first = haul;
            continue;
        }
        log(LOG_WARNING, LOG_TOPIC_TASKS,
            "task.repair_build duplicate active child BuildsiteHaulTask block=% parent=% first=% duplicate=%",
            build->blockid, build->task.id, first->task.id, haul->task.id);
    }
    if (first) return first;

    // Reached only with no usable child listed: the link may remain on the haul's side alone,
    // through its parent id.
    std::vector<BuildsiteHaulTask*> orphans = hauls_naming_parent(manager, build);
    if (orphans.empty()) return nullptr;
    BuildsiteHaulTask* haul = orphans.front();
    if (!lists_child(build, haul->task.id)) {
        build->task.children.push_back(haul->task.id);
        raise_task_work_generation(manager);
        // Recorded here because `repair_build_task_for_block` does not count a relink as a change
        // and so would not record it.
        if (!record_task_committed_change(&build->task, CommittedWorldOperation::UPDATE, 0)) {
            fatal_assertion("task repair parent relink publication failed parent=% child=%", build->task.id,
                            haul->task.id);
        }
        log(LOG_WARNING, LOG_TOPIC_TASKS, "task.repair_build relinked orphan BuildsiteHaulTask child=% parent=% block=%",
            haul->task.id, build->task.id, build->blockid);
    }
    return haul;
}

s64 cancel_redundant_buildsite_haul_tasks(TaskManager* manager, BuildTask* build) {
    if (!manager || !manager->tasks || !build) return 0;
    require_off_group_threads("redundant haul cancellation");
    // Collected whole before the first cancellation, which changes the children and the storage.
    std::vector<task_id> redundant;
    for (task_id child_id : build->task.children) {
        if (matching_haul(get_task(child_id), build)) redundant.push_back(child_id);
    }
    // Hauls come from both sides of the link. With children 11 and 12, and hauls 12 and 13 naming
    // this parent, the list becomes 11, 12, 13: this loop skips what the children already gave.
    for (BuildsiteHaulTask* haul : hauls_naming_parent(manager, build)) {
        if (!lists_child(build, haul->task.id)) redundant.push_back(haul->task.id);
    }
    s64 cancelled = 0;
    for (task_id id : redundant) {
        // Looked up again by id, since an earlier cancellation in this loop may have removed the
        // task; a pointer kept from above could be stale.
        Task* haul = get_task(id);
        if (!haul) continue;
        log(LOG_WARNING, LOG_TOPIC_TASKS,
            "task.repair_build cancelling redundant BuildsiteHaulTask child=% parent=% block=%", id, build->task.id,
            build->blockid);
        task_cancel_internal(haul, "build materials already delivered", 0, true, 0, false);
        cancelled += 1;
    }
    return cancelled;
}

bool repair_build_task_for_block(Block* block) {
    if (!block || block->owner_id == 0) return false;
    Wheat* wheat = block->block_type == type_of<Wheat>() ? block_as<Wheat>(block) : nullptr;
    // Must come before the plain BUILDING test, which would turn away a finished field that was
    // never sown.
    if (wheat && !has_state(block, BLOCK_STATE::BUILDING)) return restart_growth_of_unsown_field(wheat);
    if (!has_state(block, BLOCK_STATE::BUILDING)) return false;
    require_off_group_threads("build task repair");
    Player* owner = get_player(block->owner_id);
    if (!owner || !owner->task_manager) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "task.repair_build missing owner/task_manager block=% owner=% location=%",
            block->id, block->owner_id, block->pos);
        return false;
    }
    TaskManager* manager = owner->task_manager;
    // Read once and used for the decisions below: whether the block can be finished, how a new
    // build task is set up and whether a haul is wanted.
    const bool needs = needed_materials_remaining(block);

    // A field whose sowing is still to run is finished by it, which also sets it growing.
    if (block->build_progress >= 1.0f && !needs && !(wheat && find_active_sow_task_for_wheat(manager, block))) {
        // Full progress with materials still missing does not get here and goes on to the haul.
        // Progress may have run past 1: 1.02 becomes 1.0.
        block->build_progress = 1.0f;
        // Takes out the BUILDING bit alone; were it 4, a state of 5 would become 1. Left set, the
        // block would be taken up again by the next repair.
        block->state = static_cast<BLOCK_STATE>(static_cast<u8>(block->state) & ~static_cast<u8>(BLOCK_STATE::BUILDING));
        // A field finished is a field sown: it grows from here, as sowing leaves it.
        if (wheat && wheat->wheatstate == WHEAT_STATE::NONE) wheat->wheatstate = WHEAT_STATE::GROWING;
        record_block_committed_change(block, CommittedWorldOperation::UPDATE);
        log(LOG_NONE, LOG_TOPIC_TASKS, "task.repair_build completed stale BUILDING block=% type=% owner=% location=%",
            block->id, type_display_name(block->block_type), block->owner_id, block->pos);
        return true;
    }

    // Wheat still BUILDING ends here whatever the outcome, so no build task is added for a field.
    if (wheat) return repair_sow_task_for_wheat(owner, wheat);

    BuildTask* build = find_active_build_task_for_block(manager, block);
    bool changed = false;
    if (!build) {
        build = add_build_task(manager, block->pos, block->id, block->owner_id, needs);
        if (!build) {
            log(LOG_WARNING, LOG_TOPIC_TASKS, "task.repair_build failed to create BuildTask block=% owner=% location=%",
                block->id, block->owner_id, block->pos);
            return false;
        }
        log(LOG_NONE, LOG_TOPIC_TASKS,
            "task.repair_build created BuildTask id=% block=% owner=% location=% needs_materials=%", build->task.id,
            block->id, block->owner_id, block->pos, needs);
        notify_idle_fobble_of_new_task(owner);
        changed = true;
    }

    if (needs) {
        // A haul that is found counts as no change. If adding one fails, the build task stays, and
        // a later repair can try again.
        if (!find_or_relink_active_buildsite_haul_task(manager, build)) {
            if (BuildsiteHaulTask* haul = add_buildsite_haul_task(manager, build)) {
                log(LOG_NONE, LOG_TOPIC_TASKS,
                    "task.repair_build created BuildsiteHaulTask id=% parent=% block=% owner=% location=%", haul->task.id,
                    build->task.id, block->id, block->owner_id, block->pos);
                changed = true;
            } else {
                log(LOG_WARNING, LOG_TOPIC_TASKS,
                    "task.repair_build failed to create BuildsiteHaulTask parent=% block=% owner=% location=%",
                    build->task.id, block->id, block->owner_id, block->pos);
            }
        }
    } else if (cancel_redundant_buildsite_haul_tasks(manager, build) > 0) {
        // Nothing is left to bring, so hauls still active would carry material the block has no
        // use for.
        changed = true;
    }

    // Recorded once at the end, so that a new build task and its haul go out as one tree under the
    // build task's id. CREATE is also used when the build task existed before and only its hauls
    // changed.
    if (changed && !record_task_tree_committed_change(build->task.id, CommittedWorldOperation::CREATE, 1)) {
        fatal_assertion("task repair publication failed root=% block=%", build->task.id, block->id);
    }
    return changed;
}

s64 repair_build_tasks_for_chunk(Chunk* chunk) {
    if (!chunk) return 0;
    require_off_group_threads("chunk build task repair");
    // Counts blocks, not tasks: a field with two build tasks cancelled and a sowing added is 1.
    s64 repaired = 0;
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(&chunk->blocks), [&](Kind& record) {
            Block& block = family_base<Block>(record);
            // The repair of a block marked BUILDING does not look at DESTROYED itself, so
            // destroyed blocks are kept out here.
            if (has_state(&block, BLOCK_STATE::DESTROYED)) return;
            if (repair_build_task_for_block(&block)) repaired += 1;
        });
    });
    if (repaired > 0) log(LOG_NONE, LOG_TOPIC_TASKS, "task.repair_build chunk=% repaired=%", chunk->key, repaired);
    return repaired;
}
