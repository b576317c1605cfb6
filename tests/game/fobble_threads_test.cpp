// The fobble step on the eight group threads: fobbles of three players, spread over eight groups on one
// strip of chunks, pick their tasks up, tick their trees (scripted leaves that run, succeed and fail, some
// walks among the failures), complete and fail them, seek again, and some starve carrying a load, all in the
// same frames, while the cows of every group announce logs as a felled tree does and wake the players' idle
// fobbles. Afterwards the dead are dead and hold nothing, every active task is held by one live fobble that
// names it, and every fobble's record lies in the journal of the group that holds it. A group that wrote
// another group's fobble, a path search under the hold or a lock taken out of order stops the process (the
// thread checks); a sanitized run (thread) reports the races the rule would let through.

#include "game/behaviour/behaviour_tick.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/entity_lookups.h"
#include "game/behaviour/fobble_update.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/item/item_transfer.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "game/task/task_trees.h"
#include "game/task/task_header.h"
#include "tests/game/task_test_world.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>

namespace {

constexpr std::size_t GROUPS = CHUNK_GROUP_COUNT;
constexpr std::size_t WORKERS_PER_GROUP = 6;
constexpr std::array<player_id, 3> PLAYERS{1, 2, 3};

struct Outcomes {
    std::atomic<s64> ticks{0};
    std::atomic<s64> successes{0};
    std::atomic<s64> failures{0};
    std::atomic<s64> failed_walks{0};
    std::atomic<s64> announcements{0};
};
Outcomes outcomes;

thread_local std::mt19937 draw{4242};

// Every leaf: mostly running, now and then done or failed (half of the failures failed walks).
BehaviourReturnType scripted_leaf(Fobble*, BehaviourNode*, Task* task, f32) {
    outcomes.ticks += 1;
    const u32 roll = draw() % 64;
    if (roll == 0) {
        outcomes.failures += 1;
        if (task && draw() % 2 == 0) {
            task->walk_failed = true;  // a work member of the own fobble's running task: no hold
            outcomes.failed_walks += 1;
        }
        return BehaviourReturnType::FAILURE;
    }
    if (roll < 5) {
        outcomes.successes += 1;
        return BehaviourReturnType::SUCCESS;
    }
    return BehaviourReturnType::RUNNING;
}

// A cow now and then does what a felled tree does: logs put down in one hold, then its announcement, and a
// player's idle fobbles woken, outside any hold.
void announce_like_a_felled_tree(Entity* cow, f32) {
    if (draw() % 40 != 0) return;
    {
        World_Shared_Hold hold;
        const ItemSpawnResult logs = spawn_log(world_to_tile(cow->p), 1, PLAYERS[draw() % PLAYERS.size()]);
        if (!logs.ok || !record_item_spawn_committed_change(logs)) std::abort();
    }
    notify_idle_fobbles_of_available_item(type_of<Log>());
    notify_idle_fobble_of_new_task(get_player(PLAYERS[draw() % PLAYERS.size()]));
    outcomes.announcements += 1;
}

struct Fobble_Threads : testing::Test {
    Test_World world;
    std::array<Chunk*, GROUPS> chunks{};
    std::vector<entity_id> workers;
    std::vector<entity_id> starving;

    void SetUp() override {
        world.start();
        chunk_group_update_table = {};
        reset_behaviour_tick_table();
        for (player_id id : PLAYERS) Test_World::add_player_with_task_manager(id);
        for (std::size_t g = 0; g < GROUPS; ++g)
            chunks[g] = Test_World::grass_chunk_in_its_own_group(chunk_key(static_cast<s64>(g), 0));
        outcomes.ticks = outcomes.successes = outcomes.failures = outcomes.failed_walks = outcomes.announcements = 0;
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        reset_behaviour_tick_table();
        deinit_authoritative_players();
        reset_authoritative_host();
    }
    static TaskManager* manager(player_id id) { return get_player(id)->task_manager; }
    static world_tile tile_in(std::size_t g, s64 n) { return {static_cast<s64>(g) * 32 + n % 32, (n / 32) % 32}; }
};

TEST_F(Fobble_Threads, EightGroupsStepWorkingAndStarvingFobblesWhileOthersWakeThem) {
    entity_id next = 100;
    for (std::size_t g = 0; g < GROUPS; ++g) {
        for (std::size_t w = 0; w < WORKERS_PER_GROUP; ++w) {
            Fobble fobble{};
            fobble.entity.id = next++;
            fobble.entity.owner_id = PLAYERS[(g + w) % PLAYERS.size()];
            fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
            fobble.entity.health = 100;
            fobble.entity.p = tile_to_world_center(tile_in(g, static_cast<s64>(w * 37 + 5)));
            // One in each group is starving: it dies within the first frames, whatever it is doing.
            if (w == 0) {
                fobble.hunger = 0.0f;
                fobble.entity.health = 1 + static_cast<s32>(g % 3);
                fobble.starvation_accum = 0.5f;
                starving.push_back(fobble.entity.id);
            }
            ASSERT_TRUE(entity_storage_add(&chunks[g]->group->entities, fobble));
            register_entity_in_group(fobble.entity.id, chunks[g]->group);
            workers.push_back(fobble.entity.id);
        }
        // The starving one carries a log and an axe it holds.
        const entity_id doomed = starving.back();
        const world_tile under = world_to_tile(get_fobble(doomed)->entity.p);
        const ItemSpawnResult logs = spawn_log(under, 2, PLAYERS[0]);
        const ItemSpawnResult axe = spawn_axe(PLAYERS[0], under);
        ASSERT_TRUE(logs.ok && axe.ok);
        ASSERT_TRUE(transfer_item_between_owners(logs.id, make_entity_item_owner(doomed), under));
        ASSERT_TRUE(transfer_item_between_owners(axe.id, make_entity_item_owner(doomed), under));
        get_fobble(doomed)->equipped_tool_id = axe.id;
        for (s64 n = 0; n < 2; ++n) ASSERT_TRUE(spawn_axe(PLAYERS[n], tile_in(g, 300 + n)).ok);
        Cow cow{};
        cow.entity.id = 900 + g;
        cow.entity.lifecycle_state = ENTITY_STATE::NONE;
        cow.entity.p = tile_to_world_center(tile_in(g, 500));
        ASSERT_TRUE(entity_storage_add(&chunks[g]->group->entities, cow));
        register_entity_in_group(cow.entity.id, chunks[g]->group);
    }
    std::mt19937 layout(7);
    for (s64 n = 0; n < 240; ++n) {
        const player_id owner = PLAYERS[static_cast<std::size_t>(n) % PLAYERS.size()];
        const world_tile tile = tile_in(layout() % GROUPS, static_cast<s64>(layout() % 1024));
        switch (n % 4) {
            case 0: {
                WoodCutTask cut{};
                init_task_header(&cut.task, manager(owner), owner, 0);
                cut.task.location = tile;
                ASSERT_NE(task_add_root(manager(owner), cut), nullptr);
                break;
            }
            case 1: {
                GatherTask gather{};
                init_task_header(&gather.task, manager(owner), owner, 0);
                gather.task.location = tile;
                ASSERT_NE(task_add_root(manager(owner), gather), nullptr);
                break;
            }
            default: {
                BuildTask* build = add_build_task(manager(owner), tile, 5000 + static_cast<block_id>(n), owner, n % 8 == 2);
                ASSERT_NE(build, nullptr);
                break;
            }
        }
    }
    // The starving ones start on a task of their own, so that their deaths cancel trees.
    for (entity_id id : starving) {
        Fobble* fobble = get_fobble(id);
        MineOreTask mine{};
        init_task_header(&mine.task, manager(fobble->entity.owner_id), fobble->entity.owner_id, 0);
        mine.task.location = world_to_tile(fobble->entity.p);
        Task* task = &task_add_root(manager(fobble->entity.owner_id), mine)->task;
        ASSERT_TRUE(task_assign(task, fobble));
    }
    for (std::size_t code = static_cast<std::size_t>(BEHAVIOUR_NODE_TYPE::WALK);
         code < static_cast<std::size_t>(BEHAVIOUR_NODE_TYPE::HAUL); ++code)
        set_behaviour_tick(static_cast<BEHAVIOUR_NODE_TYPE>(code), scripted_leaf);
    install_fobble_update(&chunk_group_update_table);
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::COW) - 1] = announce_like_a_felled_tree;

    for (int frame = 0; frame < 60; ++frame) {
        run_chunk_groups(0.05);
        // Every creature's record lies in the journal of the group that holds it (recording another group's
        // creature would have stopped the process).
        for (ChunkGroup* group : world_tilemap.active_groups) {
            for (const CommittedWorldChange& change : group->committed_changes.changes) {
                if (change.kind != CommittedWorldObjectKind::ENTITY) continue;
                chunk_group_id holder = 0;
                ASSERT_TRUE(find_entity_chunk_group_id(change.id, &holder)) << change.id;
                EXPECT_EQ(holder, group->id) << "fobble " << change.id << " in frame " << frame;
            }
            reset_committed_change_journal(&group->committed_changes);
        }
    }

    EXPECT_GT(outcomes.ticks.load(), 1000);
    EXPECT_GT(outcomes.successes.load(), 30);
    EXPECT_GT(outcomes.failures.load(), 10);
    EXPECT_GT(outcomes.failed_walks.load(), 3);
    EXPECT_GT(outcomes.announcements.load(), 10);

    for (entity_id id : starving) {
        const Fobble* dead = get_fobble_raw(id);
        ASSERT_NE(dead, nullptr) << id;
        EXPECT_TRUE(entity_is_destroyed(dead->entity)) << id;
        EXPECT_EQ(dead->behaviour, nullptr) << id;
        EXPECT_EQ(dead->taskid, 0u) << id;
        EXPECT_TRUE(dead->entity.item_slots.slots.empty()) << id;
    }
    // Every active task is held by exactly one live fobble, which names it.
    std::map<task_id, s64> named;
    for (entity_id id : workers) {
        const Fobble* fobble = get_fobble(id);
        if (!fobble) continue;  // dead
        if (!fobble->assigned) continue;
        named[fobble->taskid] += 1;
        const Task* task = get_task(fobble->taskid);
        ASSERT_NE(task, nullptr) << id;
        EXPECT_TRUE(task->state == TASK_STATE::ASSIGNED || task->state == TASK_STATE::RUNNING) << id;
        EXPECT_EQ(task->assigned_fobble_id, id);
    }
    for (player_id owner : PLAYERS) {
        for_each_type(Task_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(manager(owner)->tasks), [&](Kind& kind) {
                const Task& task = family_base<Task>(kind);
                if (task.state != TASK_STATE::ASSIGNED && task.state != TASK_STATE::RUNNING) return;
                EXPECT_EQ(named[task.id], 1) << task.id;
                EXPECT_NE(get_fobble(task.assigned_fobble_id), nullptr) << "task " << task.id << " held by the dead";
            });
        });
    }
}

}  // namespace
