#include "game/task/task_manager.h"

#include "game/block/resource_blocks.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/creature_effects.h"
#include "game/entity/creature_view.h"
#include "game/object/records/fobble.h"
#include "game/object/entity_storage.h"
#include "game/object/kinds.h"
#include "game/object/records/task_kinds.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_selection.h"

#include <unordered_set>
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

// The fobbles of other groups a group thread has sent SEEK_WORK this frame (the creature view's build
// tells the frames apart), so that repeated wake-ups of one owner in a frame send each fobble one effect.
struct Sent_Wakeups {
    u64 view_build = ~u64{0};
    std::unordered_set<entity_id> fobbles;
};
thread_local Sent_Wakeups sent_wakeups;

bool idle_and_free(const Fobble& fobble) { return !fobble.assigned && fobble.state == FOBBLE_STATE::IDLE; }

void seek_for_idle_fobbles_of(ChunkGroup* group, player_id owner) {
    bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](Fobble& fobble) {
        if (fobble.entity.owner_id == owner && idle_and_free(fobble)) fobble_seek_task(&fobble);
    });
}

// A group thread cannot read another group's fobbles: it wakes those the frame's creature view saw idle.
// One that turned idle since then sought work when it was released.
void send_wakeups_to_other_groups(player_id owner, chunk_group_id own) {
    if (sent_wakeups.view_build != creature_view.builds) {
        sent_wakeups.view_build = creature_view.builds;
        sent_wakeups.fobbles.clear();
    }
    for (const CreatureViewEntry& entry : creature_view.entries) {
        if (entry.kind != type_of<Fobble>() || entry.owner_id != owner || entry.group_id == own) continue;
        if (entity_is_destroyed(Entity{.lifecycle_state = entry.lifecycle_state})) continue;
        if (entry.task != 0 || entry.state != static_cast<u8>(FOBBLE_STATE::IDLE)) continue;
        if (!sent_wakeups.fobbles.insert(entry.id).second) continue;
        send_creature_effect({.target = entry.id, .kind = CREATURE_EFFECT::SEEK_WORK});
    }
}

}  // namespace

void notify_idle_fobble_of_new_task(Player* player) {
    if (!player) return;
    require_outside_shared_hold("waking idle fobbles");
    const chunk_group_id own = current_group_thread();
    if (own == 0) {
        // A seek never adds or removes a group, so the list may be walked while the seeks run.
        for (ChunkGroup* group : world_tilemap.active_groups) seek_for_idle_fobbles_of(group, player->id);
        return;
    }
    seek_for_idle_fobbles_of(&world_tilemap.chunk_groups[static_cast<std::size_t>(own - 1)], player->id);
    send_wakeups_to_other_groups(player->id, own);
}

void notify_idle_fobbles_of_available_item(const TypeInfo* item_type) {
    require_outside_shared_hold("waking fobbles for an available item");
    std::vector<Player*> marked;
    {
        World_Shared_Hold hold;
        for (auto& [id, player] : authoritative_players) {
            (void)id;
            TaskManager* manager = player.task_manager;
            if (!manager) continue;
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
            if (woken) {
                raise_task_work_generation(manager);
                marked.push_back(&player);
            }
        }
    }
    for (Player* player : marked) notify_idle_fobble_of_new_task(player);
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
}

void install_item_announcement_hook() {
    resource_block_hooks.announce_available_item = notify_idle_fobbles_of_available_item;
}
