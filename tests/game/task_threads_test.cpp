// Tasks under the eight group threads: each group's fobble, through the update table, looks a shared
// player's tasks up by id, unlinks children of parents that two groups share (inside the shared-state
// hold), gives back claims on stacks lying on another group's ground, and marks its own haul's deliveries.
// Afterwards every parent lists exactly the children no group unlinked, in their order, with one revision
// per unlink, and every stack was released once with one ITEM UPDATE. A sanitized run reports any race.

#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/world_shared_hold.h"
#include "game/item/item_spawn.h"
#include "game/task/task_claims.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "tests/game/task_test_world.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::size_t THREAD_GROUPS = CHUNK_GROUP_COUNT;
constexpr player_id SHARED_PLAYER = 1;
constexpr std::size_t PARENTS = 16;
constexpr std::size_t CHILDREN = 12;  // per parent; each of its two groups unlinks 4 of its 6
constexpr std::size_t STACKS = 40;    // per group, lying reserved on the next group's ground

// Per group, written only by that group's thread while the groups step.
struct Group_Work {
    entity_id fobble = 0;
    std::vector<task_id> to_unlink;
    std::size_t unlinked = 0;
    std::vector<std::pair<item_id, world_tile>> to_release;
    std::size_t released = 0;
    task_id cutter = 0;   // its own wood-cutting task, whose tool claims it gives back
    task_id hauler = 0;   // its own craft haul, whose deliveries it marks
    s64 deliveries = 0;
    s64 lookups = 0;
    s64 steps = 0;
};
std::array<Group_Work, THREAD_GROUPS + 1> work;  // by group id
std::vector<task_id> every_task;           // read-only while the groups step

void check(bool ok) {
    if (!ok) std::abort();
}

void work_with_tasks(Entity* fobble, f32) {
    const chunk_group_id own = current_group_thread();
    Group_Work& mine = work[own];
    const s64 n = mine.steps++;

    // Lookups by id take no hold: the index changes only while the groups are parked.
    for (int i = 0; i < 4; ++i) {
        const task_id id = every_task[static_cast<std::size_t>(n * 7 + i * 13 + own) % every_task.size()];
        const Task* task = get_task(id);
        check(task && task->id == id && task_manager_contains(task_manager_for_task(task), id));
        mine.lookups += 1;
    }

    if (mine.unlinked < mine.to_unlink.size()) {
        World_Shared_Hold hold;
        Task* child = get_task(mine.to_unlink[mine.unlinked++]);
        check(child && child->parent_id != 0);
        task_unlink_from_parent(child, fobble->id);
        check(child->parent_id == 0);
    }

    if (mine.released < mine.to_release.size()) {
        const auto [stack, tile] = mine.to_release[mine.released++];
        if (n % 2 == 0) {
            task_release_carried_or_reserved_item(stack, tile);
        } else {
            Task* cutter = get_task(mine.cutter);
            cutter->claimed_tool_id = stack;
            task_release_tool_claim(cutter);
            check(cutter->claimed_tool_id == 0);
        }
    }

    auto* haul = task_as<CraftHaulTask>(get_task(mine.hauler));
    haul->has_found_item = true;
    haul->itemid = static_cast<item_id>(n + 1);
    haul->haul_state = HAUL_STATE::HAULING;
    task_mark_delivered_item(&haul->task);
    check(!haul->has_found_item && haul->itemid == 0 && haul->haul_state == HAUL_STATE::START);
    mine.deliveries += 1;
}

struct TaskThreads : testing::Test {
    Test_World world;
    void SetUp() override {
        world.start();
        chunk_group_update_table = {};
        Test_World::add_player_with_task_manager(SHARED_PLAYER);
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        deinit_authoritative_players();
        reset_authoritative_host();
        every_task.clear();
    }
    static TaskManager* manager() { return get_player(SHARED_PLAYER)->task_manager; }
    static world_tile tile_in(chunk_key key, s64 n) { return {key.x * 32 + n % 32, key.y * 32 + (n / 32) % 32}; }
};

TEST_F(TaskThreads, EightGroupsLookUpUnlinkReleaseAndDeliverSideBySide) {
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = work_with_tasks;
    std::array<chunk_key, THREAD_GROUPS + 1> keys{};
    for (std::size_t g = 1; g <= THREAD_GROUPS; ++g) {
        Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(static_cast<s64>(g) * 3, 0));
        ASSERT_EQ(chunk->group->id, g);
        keys[g] = chunk->key;
        work[g] = {};
        work[g].fobble = 100 + g;
        Fobble fobble{};
        fobble.entity.id = work[g].fobble;
        fobble.entity.owner_id = SHARED_PLAYER;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        fobble.entity.p = tile_to_world_center(tile_in(chunk->key, 0));
        ASSERT_TRUE(entity_storage_add(&chunk->group->entities, fobble));
        register_entity_in_group(work[g].fobble, chunk->group);
    }

    // Parent k is shared by groups k mod 8 + 1 and (k + 1) mod 8 + 1, which take its children in turn.
    std::vector<BuildTask*> parents;
    std::vector<std::vector<task_id>> kept(PARENTS);
    for (std::size_t k = 0; k < PARENTS; ++k) {
        BuildTask* parent = add_build_task(manager(), world_tile(1, 1), 500 + k, SHARED_PLAYER, false);
        ASSERT_NE(parent, nullptr);
        parents.push_back(parent);
        const chunk_group_id sharers[2] = {static_cast<chunk_group_id>(k % THREAD_GROUPS + 1),
                                           static_cast<chunk_group_id>((k + 1) % THREAD_GROUPS + 1)};
        for (std::size_t c = 0; c < CHILDREN; ++c) {
            BuildsiteHaulTask* child = add_buildsite_haul_task(manager(), parent);
            ASSERT_NE(child, nullptr);
            if (c % 3 == 2) {
                kept[k].push_back(child->task.id);
            } else {
                work[sharers[c % 2]].to_unlink.push_back(child->task.id);
            }
        }
    }
    for (std::size_t g = 1; g <= THREAD_GROUPS; ++g) {
        WoodCutTask cutter{};
        init_task_header(&cutter.task, manager(), SHARED_PLAYER, 0);
        cutter.task.assigned_fobble_id = work[g].fobble;
        work[g].cutter = task_add_root(manager(), cutter)->task.id;
        CraftHaulTask haul{};
        init_task_header(&haul.task, manager(), SHARED_PLAYER, 0);
        haul.task.assigned_fobble_id = work[g].fobble;
        work[g].hauler = task_add_to_storage(manager(), haul)->task.id;

        const std::size_t next = g % THREAD_GROUPS + 1;
        for (std::size_t s = 0; s < STACKS; ++s) {
            ItemStack stack = create_item_stack(type_of<Log>(), 1, 0, SHARED_PLAYER);
            stack.state = ITEM_STATE::RESERVED;
            ItemSlot slot;
            slot.owner = make_chunk_group_item_owner(static_cast<chunk_group_id>(next));
            slot.pos = tile_in(keys[next], static_cast<s64>(g * STACKS + s));
            ASSERT_TRUE(item_pool_add(static_cast<chunk_group_id>(next), stack, slot));
            work[g].to_release.push_back({stack.id, slot.pos});
        }
    }
    for (std::size_t k = 0; k < PARENTS; ++k) {
        every_task.push_back(parents[k]->task.id);
        for (task_id child : parents[k]->task.children) every_task.push_back(child);
    }
    std::vector<u64> stack_revisions;
    for (std::size_t g = 1; g <= THREAD_GROUPS; ++g)
        for (const auto& [id, tile] : work[g].to_release) stack_revisions.push_back(get_item(id)->revision);

    for (int frame = 0; frame < 40; ++frame) run_chunk_groups(0.05);

    std::size_t r = 0;
    for (std::size_t g = 1; g <= THREAD_GROUPS; ++g) {
        ASSERT_EQ(work[g].unlinked, work[g].to_unlink.size()) << g;
        ASSERT_EQ(work[g].released, work[g].to_release.size()) << g;
        EXPECT_GT(work[g].deliveries, 300) << g;
        EXPECT_GT(work[g].lookups, 1000) << g;
        for (const auto& [id, tile] : work[g].to_release) {
            const ItemStack* stack = get_item(id);
            ASSERT_NE(stack, nullptr) << id;
            EXPECT_EQ(stack->state, ITEM_STATE::NONE) << id;
            EXPECT_EQ(stack->revision, stack_revisions[r++] + 1) << id << ": released once";
            s64 updates = 0;
            for (ChunkGroup& group : world_tilemap.chunk_groups)
                for (const CommittedWorldChange& change : group.committed_changes.changes)
                    if (change.kind == CommittedWorldObjectKind::ITEM && change.id == id) updates += 1;
            EXPECT_EQ(updates, 1) << id;
            ItemLocator locator;
            ASSERT_TRUE(get_item_locator(id, &locator));
            EXPECT_EQ(locator.pool_id, g % THREAD_GROUPS + 1) << "a lying stack stays where it lies";
        }
        for (task_id id : work[g].to_unlink) EXPECT_EQ(get_task(id)->parent_id, 0u) << id;
    }
    for (std::size_t k = 0; k < PARENTS; ++k) {
        EXPECT_EQ(parents[k]->task.children, kept[k]) << k;
        const u64 unlinked = CHILDREN - kept[k].size();
        EXPECT_EQ(parents[k]->task.revision, 1 + unlinked) << k;
        u64 journal_revision = 0;
        for (ChunkGroup& group : world_tilemap.chunk_groups)
            for (const CommittedWorldChange& change : group.committed_changes.changes)
                if (change.kind == CommittedWorldObjectKind::TASK && change.id == parents[k]->task.id)
                    journal_revision = std::max(journal_revision, change.revision);
        EXPECT_EQ(journal_revision, parents[k]->task.revision) << k;
    }
}

}  // namespace
