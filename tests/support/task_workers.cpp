/*
 * Puts idle workers straight into a group's entity storage and, after a test has run, checks the
 * links between workers and tasks. The check walks the relation from both ends: from the given
 * workers to their tasks, counting each task id in a map, then from the owners' task managers back
 * to that map.
 */
#include "tests/support/task_workers.h"

#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/object/entity_storage.h"
#include "game/player/authoritative_players.h"
#include "game/object/kinds.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"

#include <gtest/gtest.h>

#include <map>

bool add_task_worker(ChunkGroup* group, entity_id id, player_id owner, world_tile at) {
    Fobble fobble{};
    fobble.entity.id = id;
    fobble.entity.owner_id = owner;
    fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
    fobble.entity.p = tile_to_world_center(at);
    fobble.state = FOBBLE_STATE::IDLE;
    const bool stored = entity_storage_add(&group->entities, fobble);
    EXPECT_TRUE(stored) << "worker " << id;
    // Registered only after the storage took it, so a refused worker leaves no registration
    // behind.
    if (stored) register_entity_in_group(id, group);
    return stored;
}

TASK_STATE task_state_under_hold(Task* task) {
    // The hold lives until the function returns, and the result is copied out before it is
    // released.
    World_Shared_Hold hold;
    return task->state;
}

void expect_each_active_task_held_once(const std::vector<entity_id>& workers, std::initializer_list<player_id> owners) {
    std::map<task_id, s64> named;
    for (entity_id id : workers) {
        const Fobble* fobble = get_fobble(id);
        ASSERT_NE(fobble, nullptr) << id;
        if (!fobble->assigned) {
            EXPECT_EQ(fobble->taskid, 0u) << id;
            continue;
        }
        named[fobble->taskid] += 1;
        const Task* task = get_task(fobble->taskid);
        ASSERT_NE(task, nullptr) << id;
        EXPECT_TRUE(task->state == TASK_STATE::ASSIGNED || task->state == TASK_STATE::RUNNING) << id;
        EXPECT_EQ(task->assigned_fobble_id, id);
    }
    s64 active = 0;
    for (player_id owner : owners) {
        TaskManager* manager = get_player(owner)->task_manager;
        for_each_type(Task_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(manager->tasks), [&](Kind& kind) {
                const Task& task = family_base<Task>(kind);
                if (task.state != TASK_STATE::ASSIGNED && task.state != TASK_STATE::RUNNING) return;
                active += 1;
                // For a task no worker named, the lookup inserts a zero, so the mismatch shows
                // here.
                EXPECT_EQ(named[task.id], 1) << task.id;
                EXPECT_NE(get_fobble(task.assigned_fobble_id), nullptr) << task.id;
            });
        });
    }
    // Catches a worker whose task belongs to none of the owners: workers naming tasks 7 and 9,
    // with only 7 active, give 2 against 1.
    EXPECT_EQ(static_cast<s64>(named.size()), active);
}
