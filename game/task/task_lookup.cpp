#include "game/task/task_lookup.h"

#include "definitions/logger.h"
#include "game/object/records/block.h"
#include "game/chunk/thread_roles.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"

Task* task_stored_by_any_player(task_id id) {
    // One probe finds the task and its storage; the storage must still be a player's of the table (a task
    // manager that no player owns is not searched), which compares addresses only.
    const Task_Id_Entry entry = find_task_in_any_storage(id);
    if (!entry.task) return nullptr;
    // A task lives in its owner's storage: asked of the owner first, one lookup where the walk over the
    // table (a node per player) costs a miss per player, and every fobble asks for its task every step.
    if (const Player* owner = entry.task->owner_id != 0 ? get_player(entry.task->owner_id) : nullptr;
        owner && owner->task_manager && owner->task_manager->tasks == entry.storage)
        return entry.task;
    // Otherwise every player is compared, with no early exit: which player holds a task is as good as
    // random, and a branch on it would be mispredicted on most lookups.
    bool listed = false;
    for (const auto& [player_id_key, player] : authoritative_players) {
        (void)player_id_key;
        const TaskManager* manager = player.task_manager;
        listed |= manager != nullptr && manager->tasks == entry.storage;
    }
    return listed ? entry.task : nullptr;
}

Task* get_task(task_id id) {
    if (id == 0) return nullptr;
    return task_stored_by_any_player(id);
}

bool task_manager_contains(const TaskManager* manager, task_id id) {
    if (!manager || !manager->tasks) return false;
    return task_storage_find(manager->tasks, id) != nullptr;
}

TaskManager* task_manager_for_task(const Task* task) {
    if (!task) return nullptr;
    if (task->owner_id != 0) {
        Player* owner = get_player(task->owner_id);
        if (owner && owner->task_manager) return owner->task_manager;
    }
    for (auto& [player_id_key, player] : authoritative_players) {
        (void)player_id_key;
        if (task_manager_contains(player.task_manager, task->id)) return player.task_manager;
    }
    return nullptr;
}

std::vector<player_id> players_holding_tasks() {
    require_off_group_threads("finding the players who hold tasks");
    std::vector<player_id> holders;
    for (const Task_Id_Entry& entry : one_task_of_each_storage()) {
        // A task lies in its owner's storage; a storage that its task's owner does not hold is looked for
        // among every player instead, as the walk would find it.
        const Player* owner = get_player(entry.task->owner_id);
        if (!owner || !owner->task_manager || owner->task_manager->tasks != entry.storage) {
            holders.clear();
            for (const auto& [id, player] : authoritative_players)
                if (player.task_manager && player.task_manager->tasks && player.task_manager->tasks->count > 0) holders.push_back(id);
            return holders;
        }
        holders.push_back(entry.task->owner_id);
    }
    order_players_as_table(holders);
    return holders;
}

namespace {

// The first active task of the kind in the manager's storage order whose target member holds the target.
template <Task_Kind Kind, class Target>
Kind* find_active_task_in_manager(TaskManager* manager, Target Kind::*member, Target target) {
    if (!manager || !manager->tasks) return nullptr;
    return bucket_array_find(&kind_array<Kind>(manager->tasks), [&](const Kind& task) {
               return task.*member == target && task_is_active(&task.task);
           }).record;
}

// The same over the players in table order; null for target 0.
template <Task_Kind Kind, class Target>
Kind* find_active_task_of_any_player(Target Kind::*member, Target target) {
    if (target == 0) return nullptr;
    require_off_group_threads("active task lookup");
    // A player without a task has no active one.
    for (player_id holder : players_holding_tasks()) {
        if (Kind* found = find_active_task_in_manager(get_player(holder)->task_manager, member, target)) return found;
    }
    return nullptr;
}

// Every target, other than 0, of the active tasks of the kind of all players.
template <Task_Kind Kind, class Target>
std::unordered_set<Target> active_task_targets_of_all_players(Target Kind::*member) {
    require_off_group_threads("active task lookup");
    std::unordered_set<Target> targets;
    for (player_id holder : players_holding_tasks()) {
        const Player* player = get_player(holder);
        bucket_array_for_each(&kind_array<Kind>(player->task_manager->tasks), [&](const Kind& task) {
            if (task.*member != 0 && task_is_active(&task.task)) targets.insert(task.*member);
        });
    }
    return targets;
}

}  // namespace

HuntTask* find_active_hunt_task_for_target(entity_id target) {
    return find_active_task_of_any_player(&HuntTask::target, target);
}

GatherTask* find_active_gather_task_for_bush(block_id bush) {
    return find_active_task_of_any_player(&GatherTask::bushid, bush);
}

ReapTask* find_active_reap_task_for_wheat(block_id wheat) {
    return find_active_task_of_any_player(&ReapTask::wheatid, wheat);
}

WoodCutTask* find_active_woodcut_task_for_tree(block_id tree) {
    return find_active_task_of_any_player(&WoodCutTask::treeid, tree);
}

MineOreTask* find_active_mine_ore_task_of_manager(TaskManager* manager, block_id ore) {
    require_off_group_threads("active task lookup");
    return find_active_task_in_manager(manager, &MineOreTask::oreid, ore);
}

std::unordered_set<block_id> active_gather_task_bushes() { return active_task_targets_of_all_players(&GatherTask::bushid); }

std::unordered_set<block_id> active_reap_task_wheats() { return active_task_targets_of_all_players(&ReapTask::wheatid); }

BuildTask* find_active_build_task_for_block(TaskManager* manager, const Block* block) {
    if (!manager || !manager->tasks || !block) return nullptr;
    require_off_group_threads("build task lookup");
    BuildTask* first = nullptr;
    // The block's own build tasks, in the order a walk of the manager's build tasks would meet them.
    for (Task* candidate : task_storage_build_tasks_of_block(manager->tasks, block->id)) {
        BuildTask& task = *task_as<BuildTask>(candidate);
        if (!task_is_active(&task.task) || task.task.owner_id != block->owner_id || task.blockid != block->id ||
            task.task.location != block->pos)
            continue;
        if (!first) {
            first = &task;
            continue;
        }
        log(LOG_WARNING, LOG_TOPIC_TASKS,
            "task.repair_build duplicate active BuildTask block=% first=% duplicate=% owner=% location=%", block->id,
            first->task.id, task.task.id, block->owner_id, block->pos);
    }
    return first;
}

SowTask* find_active_sow_task_for_wheat(TaskManager* manager, const Block* wheat) {
    if (!manager || !manager->tasks || !wheat) return nullptr;
    require_off_group_threads("sow task lookup");
    for (Task* candidate : task_storage_sow_tasks_of_wheat(manager->tasks, wheat->id)) {
        SowTask& task = *task_as<SowTask>(candidate);
        if (task_is_active(&task.task) && task.task.owner_id == wheat->owner_id && task.wheatid == wheat->id &&
            task.task.location == wheat->pos)
            return &task;
    }
    return nullptr;
}
