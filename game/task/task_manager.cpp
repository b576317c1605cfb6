#include "game/task/task_manager.h"

#include "game/block/resource_blocks.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/entity_storage.h"
#include "game/object/kinds.h"
#include "game/object/records/fobble.h"
#include "game/object/records/task_kinds.h"
#include "game/player/authoritative_players.h"
#include "game/player/world_budgets.h"
#include "game/task/task_selection.h"

#include <algorithm>
#include <array>
#include "game/task/task_lookup.h"

void init_task_manager(TaskManager* manager) {
    require_off_group_threads("task manager set-up");
    manager->tasks = new TaskStorage();
}

void deinit_task_manager(TaskManager* manager) {
    if (!manager) return;
    require_off_group_threads("task manager teardown");
    if (TaskStorage* storage = manager->tasks) {
        for_each_type(Task_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(storage), [](Kind& task) {
                std::vector<task_id>().swap(family_base<Task>(task).children);
            });
        });
        reset_task_storage(storage);
        delete storage;
        manager->tasks = nullptr;
    }
    std::vector<task_id>().swap(manager->taskqueue);
}

void task_queue_append(TaskManager* manager, task_id id) {
    if (!manager) return;
    manager->taskqueue.push_back(id);
    raise_task_work_generation(manager);
}

void raise_task_work_generation(TaskManager* manager) {
    if (manager) manager->work_generation.fetch_add(1, std::memory_order_release);
}

void raise_task_work_generation_for(const Task* task) { raise_task_work_generation(task_manager_for_task(task)); }

namespace {

bool idle_and_free(const Fobble& fobble) { return !fobble.assigned && fobble.state == FOBBLE_STATE::IDLE; }

// The owners whose wake-ups wait: those asked on the main thread inside a `Gathered_Wakeups`, and those asked
// on each group's thread during its step (its own list, written by that thread alone and read by the main
// thread after the end barrier). In the order first asked, each once.
struct Waiting_Wakeups {
    s32 gathering = 0;
    std::vector<player_id> main_thread;
    std::array<std::vector<player_id>, CHUNK_GROUP_COUNT> groups;
};
Waiting_Wakeups waiting_wakeups;

void note_owner(std::vector<player_id>* owners, player_id owner) {
    if (std::find(owners->begin(), owners->end(), owner) == owners->end()) owners->push_back(owner);
}

}  // namespace

void notify_idle_fobble_of_new_task(Player* player) {
    if (!player) return;
    require_outside_shared_hold("waking idle fobbles");
    const chunk_group_id own = current_group_thread();
    if (own != 0) {
        // A group thread cannot read another group's fobbles, and the wake-ups of one step would otherwise cost
        // a seek each: the owner waits for the pass after the step.
        note_owner(&waiting_wakeups.groups[static_cast<std::size_t>(own - 1)], player->id);
        return;
    }
    if (waiting_wakeups.gathering > 0) {
        note_owner(&waiting_wakeups.main_thread, player->id);
        return;
    }
    // A seek never adds or removes a group, so the list may be walked while the seeks run.
    for (ChunkGroup* group : world_tilemap.active_groups) {
        bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](Fobble& fobble) {
            if (fobble.entity.owner_id == player->id && idle_and_free(fobble)) fobble_seek_task(&fobble);
        });
    }
}

void notify_idle_fobbles_of_every_player() {
    require_off_group_threads("waking every player's idle fobbles");
    // A wake-up reaches only the woken player's own fobbles, so the players who own none, most of the
    // accounts of an old world, would each cost a walk over every fobble for nothing: the owners met among
    // the fobbles are woken instead, in the players table's order, as a wake-up of every player would.
    std::vector<player_id> owners;
    for (ChunkGroup* group : world_tilemap.active_groups)
        bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](const Fobble& fobble) { owners.push_back(fobble.entity.owner_id); });
    order_players_as_table(owners);
    for (player_id owner : owners) notify_idle_fobble_of_new_task(get_player(owner));
}

Gathered_Wakeups::Gathered_Wakeups() {
    require_off_group_threads("gathering wake-ups");
    waiting_wakeups.gathering += 1;
}

Gathered_Wakeups::~Gathered_Wakeups() {
    waiting_wakeups.gathering -= 1;
    if (waiting_wakeups.gathering == 0) run_gathered_wakeups();
}

void run_gathered_wakeups() {
    require_off_group_threads("running gathered wake-ups");
    require_outside_shared_hold("running gathered wake-ups");
    std::vector<player_id> owners;
    owners.swap(waiting_wakeups.main_thread);
    for (std::vector<player_id>& noted : waiting_wakeups.groups) {
        for (player_id owner : noted) note_owner(&owners, owner);
        noted.clear();
    }
    if (owners.empty()) return;
    // A player's queue is seen by that player's fobbles alone, so one pass in the wake-up's order serves every
    // owner as a pass of its own would.
    std::sort(owners.begin(), owners.end());
    for (ChunkGroup* group : world_tilemap.active_groups) {
        bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](Fobble& fobble) {
            if (!idle_and_free(fobble)) return;
            if (std::binary_search(owners.begin(), owners.end(), fobble.entity.owner_id)) fobble_seek_task(&fobble);
        });
    }
}

namespace {

// Only a haul still looking for its goods waits for an item, and a leaf of a queued root lies in the root's
// storage: a player whose storage holds no haul of a kind that could wait for this item has nothing to
// wake. Every felled tree announces its logs from a group's thread under the shared hold, and a walk of every
// player's whole queue, a lookup per queued piece of work, for hauls that most players do not have, held
// the other groups up at the hold.
bool may_hold_haul_waiting_for(const TaskManager* manager, const TypeInfo* item_type) {
    const TaskStorage* storage = manager->tasks;
    if (!storage) return false;
    if (item_type == type_of<Log>() && !bucket_array_empty(&kind_array<BuildsiteHaulTask>(storage))) return true;
    return !bucket_array_empty(&kind_array<CraftHaulTask>(storage));
}

// Ends the deferral of every queued leaf of the manager's queue that waits for the item; true when any did,
// and then the manager's work generation is raised. Under the shared-state hold.
bool end_waits_for_item(TaskManager* manager, const TypeInfo* item_type) {
    bool woken = false;
    for (task_id root : manager->taskqueue) {
        Task* leaf = get_next_subtask(root);
        if (!leaf || leaf->state != TASK_STATE::QUEUED) continue;
        bool waits = false;
        if (leaf->task_type == type_of<BuildsiteHaulTask>()) {
            waits = item_type == type_of<Log>() && !task_as<BuildsiteHaulTask>(leaf)->has_found_item;
        } else if (leaf->task_type == type_of<CraftHaulTask>()) {
            const auto* haul = task_as<CraftHaulTask>(leaf);
            waits = haul->item_type == item_type && !haul->has_found_item;
        }
        if (!waits) continue;
        leaf->next_assignment_attempt_time = 0;
        woken = true;
    }
    if (woken) raise_task_work_generation(manager);
    return woken;
}

// The id of the player that owns a storage listed as holding hauls: the owner its first such haul names,
// when that player's manager holds the storage; 0 otherwise (a storage no player holds, or another
// player's).
player_id owner_of_listed_storage(TaskStorage* storage) {
    const Task* haul = nullptr;
    const auto any = [](const auto&) { return true; };
    if (const BuildsiteHaulTask* build = bucket_array_find(&kind_array<BuildsiteHaulTask>(storage), any).record)
        haul = &build->task;
    else if (const CraftHaulTask* craft = bucket_array_find(&kind_array<CraftHaulTask>(storage), any).record)
        haul = &craft->task;
    if (!haul || haul->owner_id == 0) return 0;
    const Player* owner = get_player(haul->owner_id);
    if (!owner || !owner->task_manager || owner->task_manager->tasks != storage) return 0;
    return haul->owner_id;
}

}  // namespace

void notify_idle_fobbles_of_available_item(const TypeInfo* item_type) {
    require_outside_shared_hold("waking fobbles for an available item");
    // The players whose waits ended, by their key in the table.
    std::vector<player_id> marked;
    bool walked = false;
    {
        World_Shared_Hold hold;
        // The storages that hold such hauls lead to their players, so the accounts without one cost nothing.
        // Every storage is placed before any wait ends: one that its owner does not hold (which only a walk
        // of the table places rightly) sends the whole announcement down the walk instead.
        const std::vector<TaskStorage*>& listed = task_storages_holding_item_hauls();
        std::vector<player_id> holders;
        holders.reserve(listed.size());
        for (TaskStorage* storage : listed) {
            const player_id owner = owner_of_listed_storage(storage);
            if (owner == 0) {
                walked = true;
                break;
            }
            holders.push_back(owner);
        }
        if (walked) {
            for (auto& [id, player] : authoritative_players) {
                TaskManager* manager = player.task_manager;
                if (manager && may_hold_haul_waiting_for(manager, item_type) && end_waits_for_item(manager, item_type))
                    marked.push_back(id);
            }
        } else {
            for (player_id holder : holders) {
                TaskManager* manager = get_player(holder)->task_manager;
                if (may_hold_haul_waiting_for(manager, item_type) && end_waits_for_item(manager, item_type))
                    marked.push_back(holder);
            }
        }
    }
    // A group thread's wake-ups, and those gathered on the main thread, are put in order when they run; a
    // wake-up that runs at once runs in the table's order, as the walk meets the players.
    if (!walked && marked.size() > 1 && !on_group_thread()) order_players_as_table(marked);
    for (player_id id : marked) notify_idle_fobble_of_new_task(get_player(id));
}

void deinit_authoritative_players() {
    for (auto& [id, player] : authoritative_players) {
        if (player.task_manager) {
            deinit_task_manager(player.task_manager);
            delete player.task_manager;
            player.task_manager = nullptr;
        }
        std::vector<entity_id>().swap(player.selected_fobbles);
    }
    std::unordered_map<player_id, Player>().swap(authoritative_players);
    note_authoritative_players_changed();
    // The accounts' ties to their addresses go with the accounts; a load makes them again.
    reset_player_addresses();
    reset_world_budget_refusals();
}

void install_item_announcement_hook() {
    resource_block_hooks.announce_available_item = notify_idle_fobbles_of_available_item;
}
