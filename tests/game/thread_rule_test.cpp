// The rule for state that chunk groups share, on real group threads: a group reads the tiles of another
// group's chunk while that group changes its blocks' fields; a group thread that would change a chunk's
// structure, look an item up outside the hold or record another group's creature is stopped; effects on
// another group's creatures wait for the main thread and are applied once, in group order, before the
// journal merge; another group's creature is read from the per-frame view. Sanitized runs (thread) report
// any race the rule lets through.

#include "game/object/records/block_kinds.h"
#include "game/chunk/block_occupancy.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/item/item_hold.h"
#include "game/object/records/animals.h"
#include "game/entity/creature_effects.h"
#include "game/entity/creature_view.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/kind_codes.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_effects.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "definitions/logger.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

constexpr entity_id FOBBLE_ONE = 11;  // lives in group 1
constexpr entity_id COW_ONE = 12;     // lives in group 1
constexpr entity_id COW_TWO = 21;     // lives in group 2
constexpr entity_id PIG_TWO = 22;     // lives in group 2, the sender of group 2

std::size_t entity_slot(ENTITY_TYPE kind) { return static_cast<std::size_t>(kind) - 1; }
std::size_t block_slot(BLOCK_TYPE kind) { return static_cast<std::size_t>(kind) - 1; }

struct Thread_Rule : testing::Test {
    Test_World world;
    Chunk* chunk_one = nullptr;
    Chunk* chunk_two = nullptr;

    void SetUp() override {
        reset_creature_effect_rules();
        world.start();
        chunk_group_update_table = {};
        // Far apart, so each starts a group of its own.
        chunk_one = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
        chunk_two = Test_World::grass_chunk_in_a_group(chunk_key(6, 0));
        ASSERT_EQ(chunk_one->group->id, 1u);
        ASSERT_EQ(chunk_two->group->id, 2u);
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        reset_creature_effect_rules();
        reset_authoritative_host();
    }

    static world_pos centre_of(const Chunk* chunk, s64 x, s64 y) {
        return tile_to_world_center(world_tile(chunk->key.x * 32 + x, chunk->key.y * 32 + y));
    }

    template <class Kind>
    static void add_creature(Chunk* chunk, entity_id id, world_pos p, s32 health = 50) {
        Kind creature{};
        Entity& entity = family_base<Entity>(creature);
        entity.id = id;
        entity.owner_id = 1;
        entity.p = p;
        entity.health = health;
        entity.lifecycle_state = ENTITY_STATE::NONE;
        ASSERT_TRUE(entity_storage_add(&chunk->group->entities, creature));
        register_entity_in_group(id, chunk->group);
    }

    static bool recorded(ChunkGroup* group, entity_id id) {
        const std::vector<CommittedWorldChange>& changes = group->committed_changes.changes;
        return std::any_of(changes.begin(), changes.end(), [&](const CommittedWorldChange& change) {
            return change.kind == CommittedWorldObjectKind::ENTITY && change.id == id &&
                   change.operation == CommittedWorldOperation::UPDATE;
        });
    }
};

// --- reading another group's tiles while it changes its blocks' fields ---------------------------------------

// Row 0 of group 2's chunk is wheat (walkable), row 1 walls, row 2 bare grass.
s64 traversable_mismatches = 0;  // group 1's thread only
s64 border_reads = 0;            // group 1's thread only
Chunk* watched_chunk = nullptr;

void read_the_other_groups_tiles(Entity*, f32) {
    for (s64 x = 0; x < 32; ++x) {
        for (s64 y = 0; y < 3; ++y) {
            const world_tile tile(watched_chunk->key.x * 32 + x, watched_chunk->key.y * 32 + y);
            if (is_traversable(tile) != (y != 1)) traversable_mismatches += 1;
            border_reads += 1;
        }
    }
}

void grow_wheat(Block* block, f32 dt) {
    Wheat* wheat = block_as<Wheat>(block);
    wheat->growthprogress += dt;
    wheat->wheatstate = WHEAT_STATE::GROWING;
    block->health += 1;
    block->build_progress += dt;
}

TEST_F(Thread_Rule, AGroupReadsTheTilesOfAnotherGroupsChunkWhileThatGroupChangesItsBlocks) {
    for (s64 x = 0; x < 32; ++x) {
        Wheat wheat{};
        wheat.block.id = 1000 + x;
        wheat.block.pos = world_tile(chunk_two->key.x * 32 + x, 0);
        ASSERT_TRUE(insert_block_into_world_storage(chunk_two, wheat));
        Wall wall{};
        wall.block.id = 2000 + x;
        wall.block.pos = world_tile(chunk_two->key.x * 32 + x, 1);
        ASSERT_TRUE(insert_block_into_world_storage(chunk_two, wall));
    }
    add_creature<Fobble>(chunk_one, FOBBLE_ONE, centre_of(chunk_one, 1, 1));
    watched_chunk = chunk_two;
    traversable_mismatches = 0;
    border_reads = 0;
    chunk_group_update_table.entities[entity_slot(ENTITY_TYPE::FOBBLE)] = read_the_other_groups_tiles;
    chunk_group_update_table.blocks[block_slot(BLOCK_TYPE::WHEAT)] = grow_wheat;

    for (int frame = 0; frame < 20; ++frame) run_chunk_groups(0.05);

    EXPECT_GT(border_reads, 0);
    EXPECT_EQ(traversable_mismatches, 0);
    EXPECT_GT(find_in_storage_by_id<Wheat>(&chunk_two->blocks, 1000)->growthprogress, 0.0f);
}

// --- what a group thread may not do ----------------------------------------------------------------------------

void place_a_block_on_a_group_thread(Entity*, f32) { reserve_block_tile(watched_chunk, {1, 1}, 999); }
void free_a_tile_on_a_group_thread(Entity*, f32) { release_block_tile(watched_chunk, {2, 2}, 77); }
item_id watched_item = 0;
void look_up_an_item_outside_a_hold(Entity*, f32) { get_item(watched_item); }
void look_up_an_item_under_another_pools_lock(Entity*, f32) {
    Item_Pools_Hold hold(item_pool_bit(2));
    get_item(watched_item);
}
void take_pool_locks_out_of_order(Entity*, f32) {
    Item_Pools_Hold second(item_pool_bit(2));
    Item_Pools_Hold first(item_pool_bit(1));
}
void take_the_hold_under_a_pool_lock(Entity*, f32) {
    Item_Pools_Hold pool(item_pool_bit(1));
    World_Shared_Hold hold;
}
// The stack lies in group 1's pool: the shared-state hold, that pool's lock and the item store's hold of the
// stack each allow the lookup.
void look_up_an_item_inside_a_hold(Entity* fobble, f32) {
    {
        World_Shared_Hold hold;
        if (get_item(watched_item)) fobble->health += 1;
    }
    {
        Item_Pools_Hold hold(item_pool_bit(1));
        if (get_item(watched_item)) fobble->health += 1;
    }
    Item_Hold hold({watched_item});
    if (get_item(watched_item)) fobble->health += 1;
}
void record_another_groups_creature(Entity*, f32) {
    if (current_group_thread() == 1) record_entity_committed_change(get_entity_raw(COW_TWO), CommittedWorldOperation::UPDATE);
}

TEST_F(Thread_Rule, WhatAGroupThreadMayNotDoStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        Entity_Update_Procedure update;
        const char* message;
    } cases[] = {
        {"a block placed", place_a_block_on_a_group_thread,
         "changing the structure of chunk .* on the thread of chunk group 1"},
        {"a tile freed", free_a_tile_on_a_group_thread, "changing the structure of chunk .* chunk group 1"},
        {"an item looked up outside the hold", look_up_an_item_outside_a_hold,
         "item pool lookup without the item lock of pool 1 on the thread of chunk group 1"},
        {"an item looked up under another pool's lock", look_up_an_item_under_another_pools_lock,
         "item pool lookup without the item lock of pool 1 on the thread of chunk group 1"},
        {"pool locks taken out of group order", take_pool_locks_out_of_order,
         "the item lock of pool 1 asked for while holding that of pool 2: out of group order"},
        {"the hold taken under a pool lock", take_the_hold_under_a_pool_lock,
         "the shared-state hold asked for while holding the item lock of pool 1"},
        {"another group's creature recorded", record_another_groups_creature,
         "recording a creature of chunk group 2 on the thread of chunk group 1"},
    };
    for (const auto& c : cases) {
        const auto run_a_frame = [&] {
            install_project_logger();
            watched_chunk = chunk_one;
            Wall wall{};
            wall.block.id = 77;
            wall.block.pos = world_tile(2, 2);
            insert_block_into_world_storage(chunk_one, wall);
            watched_item = spawn_gold(1, world_tile(3, 3), 5).id;
            add_creature<Fobble>(chunk_one, FOBBLE_ONE, centre_of(chunk_one, 1, 1));
            add_creature<Cow>(chunk_two, COW_TWO, centre_of(chunk_two, 1, 1));
            chunk_group_update_table.entities[entity_slot(ENTITY_TYPE::FOBBLE)] = c.update;
            run_chunk_groups(0.05);
        };
        EXPECT_DEATH(run_a_frame(), c.message) << c.name;
    }

    // The same lookup inside a hold, and the same structure change on the main thread, are the rule kept.
    watched_item = spawn_gold(1, {3, 3}, 5).id;
    ASSERT_NE(watched_item, 0u);
    add_creature<Fobble>(chunk_one, FOBBLE_ONE, centre_of(chunk_one, 1, 1));
    chunk_group_update_table.entities[entity_slot(ENTITY_TYPE::FOBBLE)] = look_up_an_item_inside_a_hold;
    run_chunk_groups(0.05);
    EXPECT_GT(get_entity(FOBBLE_ONE)->health, 52);
    EXPECT_TRUE(reserve_block_tile(chunk_one, {1, 1}, 999));
}

// --- effects on another group's creatures ----------------------------------------------------------------------

s64 wake_ups = 0;            // main thread only: the rule runs there
s64 idle_steps_seen = 0;     // group 1's thread only
s64 effects_sent = 0;        // one sending group's thread only
s64 effects_sent_two = 0;    // group 2's thread only
CREATURE_EFFECT_OUTCOME first_send = CREATURE_EFFECT_OUTCOME::NONE;

bool wake_an_idle_fobble(Entity* creature, const CreatureEffect&) {
    Fobble* fobble = reinterpret_cast<Fobble*>(creature);
    if (creature->entity_type != type_of<Fobble>() || fobble->assigned || fobble->state != FOBBLE_STATE::IDLE)
        return false;
    fobble->state = FOBBLE_STATE::WALKING;
    wake_ups += 1;
    return true;
}

void stay_idle_and_watch(Entity* creature, f32) {
    if (reinterpret_cast<Fobble*>(creature)->state == FOBBLE_STATE::IDLE) idle_steps_seen += 1;
}

void wake_group_ones_fobble_once(Entity*, f32) {
    if (effects_sent > 0) return;
    first_send = send_creature_effect({FOBBLE_ONE, CREATURE_EFFECT::SEEK_WORK, 0, 0});
    effects_sent += 1;
}

TEST_F(Thread_Rule, AWakeUpSentAcrossABorderIsAppliedOnceBeforeTheMerge) {
    add_creature<Fobble>(chunk_one, FOBBLE_ONE, centre_of(chunk_one, 1, 1));
    add_creature<Pig>(chunk_two, PIG_TWO, centre_of(chunk_two, 1, 1));
    wake_ups = idle_steps_seen = effects_sent = 0;
    creature_effect_rules.by_kind[static_cast<std::size_t>(CREATURE_EFFECT::SEEK_WORK)] = wake_an_idle_fobble;
    chunk_group_update_table.entities[entity_slot(ENTITY_TYPE::FOBBLE)] = stay_idle_and_watch;
    chunk_group_update_table.entities[entity_slot(ENTITY_TYPE::PIG)] = wake_group_ones_fobble_once;

    run_chunk_groups(0.05);
    EXPECT_EQ(first_send, CREATURE_EFFECT_OUTCOME::QUEUED);
    EXPECT_EQ(wake_ups, 1);
    EXPECT_GT(idle_steps_seen, 10) << "the fobble stays idle for its own group's whole frame";
    EXPECT_EQ(get_fobble(FOBBLE_ONE)->state, FOBBLE_STATE::WALKING);
    ASSERT_EQ(creature_effect_outcomes.size(), 1u);
    EXPECT_EQ(creature_effect_outcomes[0].sender, 2u);
    EXPECT_EQ(creature_effect_outcomes[0].outcome, CREATURE_EFFECT_OUTCOME::APPLIED);
    // Recorded in the journal of the group that holds the fobble, still unmerged.
    EXPECT_TRUE(recorded(chunk_one->group, FOBBLE_ONE));
    EXPECT_FALSE(recorded(chunk_two->group, FOBBLE_ONE));
    EXPECT_TRUE(chunk_two->group->creature_effects_out.effects.empty());

    const s64 idle_before = idle_steps_seen;
    run_chunk_groups(0.05);
    EXPECT_EQ(wake_ups, 1) << "applied exactly once";
    EXPECT_EQ(idle_steps_seen, idle_before);
    EXPECT_TRUE(creature_effect_outcomes.empty());
}

// Group 1 and group 2 each send two effects in one frame; group 1 also kills its own cow in the same frame.
void group_one_sends(Entity* pig, f32) {
    if (effects_sent++ > 0) return;
    send_creature_effect({COW_TWO, CREATURE_EFFECT::DAMAGE, 5, 0});
    send_creature_effect({COW_TWO, CREATURE_EFFECT::DAMAGE, 0, 0});
    // An effect on the sender's own creature takes hold at once.
    const CREATURE_EFFECT_OUTCOME own = send_creature_effect({COW_ONE, CREATURE_EFFECT::DAMAGE, 1, 0});
    if (own != CREATURE_EFFECT_OUTCOME::APPLIED) pig->health = -1;
    get_entity(COW_ONE)->lifecycle_state = ENTITY_STATE::DESTROYED;
}
void group_two_sends(Entity*, f32) {
    if (effects_sent_two++ > 0) return;
    send_creature_effect({COW_ONE, CREATURE_EFFECT::DAMAGE, 3, 0});
    send_creature_effect({999, CREATURE_EFFECT::DAMAGE, 3, 0});
    send_creature_effect({13, CREATURE_EFFECT::NONE, 0, 7});
}

TEST_F(Thread_Rule, QueuedEffectsApplyInGroupOrderThenSendOrderAndDropWhatIsGone) {
    add_creature<Pig>(chunk_one, 13, centre_of(chunk_one, 1, 1));
    add_creature<Cow>(chunk_one, COW_ONE, centre_of(chunk_one, 2, 2), 40);
    add_creature<Cow>(chunk_two, COW_TWO, centre_of(chunk_two, 2, 2), 40);
    add_creature<Fobble>(chunk_two, 23, centre_of(chunk_two, 3, 3));
    effects_sent = effects_sent_two = 0;
    chunk_group_update_table.entities[entity_slot(ENTITY_TYPE::PIG)] = group_one_sends;
    chunk_group_update_table.entities[entity_slot(ENTITY_TYPE::FOBBLE)] = group_two_sends;

    run_chunk_groups(0.05);

    const struct {
        entity_id target;
        chunk_group_id sender;
        CREATURE_EFFECT_OUTCOME outcome;
    } expected[] = {
        {COW_TWO, 1, CREATURE_EFFECT_OUTCOME::APPLIED},
        {COW_TWO, 1, CREATURE_EFFECT_OUTCOME::UNCHANGED},
        {COW_ONE, 2, CREATURE_EFFECT_OUTCOME::DROPPED_DESTROYED},
        {999, 2, CREATURE_EFFECT_OUTCOME::DROPPED_GONE},
        {13, 2, CREATURE_EFFECT_OUTCOME::DROPPED_NO_RULE},
    };
    ASSERT_EQ(creature_effect_outcomes.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(creature_effect_outcomes[i].effect.target, expected[i].target) << i;
        EXPECT_EQ(creature_effect_outcomes[i].sender, expected[i].sender) << i;
        EXPECT_EQ(creature_effect_outcomes[i].outcome, expected[i].outcome) << i;
    }
    EXPECT_EQ(get_entity_raw(COW_TWO)->health, 35);
    EXPECT_EQ(get_entity_raw(COW_ONE)->health, 39) << "the own-group blow landed at once, the late one not at all";
    EXPECT_EQ(get_entity_raw(13)->health, 50);
    EXPECT_TRUE(recorded(chunk_two->group, COW_TWO));
}

// The task system's two effects are its own rules, put into the table at start-up (a table without them stops
// the process: floor_hooks_test); once they are in, a fobble still holding the task lets go of it, and one
// holding another task keeps it.
TEST_F(Thread_Rule, TheTaskSystemsEffectsTakeHoldOnceItsRulesAreInstalled) {
    constexpr task_id HELD = 77;
    const struct {
        const char* what;
        task_id released;
        CREATURE_EFFECT_OUTCOME outcome;
        task_id task_after;
    } cases[] = {
        {"its task", HELD, CREATURE_EFFECT_OUTCOME::APPLIED, 0},
        {"another task", HELD + 1, CREATURE_EFFECT_OUTCOME::UNCHANGED, HELD},
    };
    add_creature<Fobble>(chunk_one, FOBBLE_ONE, centre_of(chunk_one, 1, 1));
    for (const auto& c : cases) {
        reset_creature_effect_rules();
        install_task_effect_rules(&creature_effect_rules);
        Fobble* fobble = get_fobble(FOBBLE_ONE);
        fobble->taskid = HELD;
        fobble->assigned = true;
        fobble->state = FOBBLE_STATE::HAULING;
        EXPECT_EQ(send_creature_effect({FOBBLE_ONE, CREATURE_EFFECT::RELEASE_TASK, 0, c.released}), c.outcome)
            << c.what;
        EXPECT_EQ(get_fobble(FOBBLE_ONE)->taskid, c.task_after) << c.what;
        EXPECT_EQ(get_fobble(FOBBLE_ONE)->state, c.task_after == 0 ? FOBBLE_STATE::IDLE : FOBBLE_STATE::HAULING)
            << c.what;
    }
}

// --- reading another group's creature ---------------------------------------------------------------------------

// Group 2 walks its cow one unit per step; group 1's hunter steers at the cow as the view shows it.
world_pos hunted_at{};  // group 1's thread only: where the hunter last saw the cow
u64 view_seen = 0;      // group 1's thread only

void walk_the_cow(Entity* cow, f32) { cow->p.x += 1.0f; }

void hunt_the_cow(Entity* hunter, f32 dt) {
    const CreatureViewEntry* cow = find_creature_in_view(COW_TWO);
    if (!cow || cow->kind != type_of<Cow>()) return;
    hunted_at = cow->p;
    view_seen = creature_view.builds;
    const vec2 to = cow->p - hunter->p;
    hunter->p = world_pos(hunter->p + fobbles_normalize(to, 0.0001f, vec2{}) * (2000.0f * dt));
}

TEST_F(Thread_Rule, AHunterFollowsACowThatAnotherGroupMovesThroughTheFramesView) {
    add_creature<Fobble>(chunk_one, FOBBLE_ONE, centre_of(chunk_one, 16, 16));
    add_creature<Cow>(chunk_two, COW_TWO, centre_of(chunk_two, 0, 16));
    chunk_group_update_table.entities[entity_slot(ENTITY_TYPE::FOBBLE)] = hunt_the_cow;
    chunk_group_update_table.entities[entity_slot(ENTITY_TYPE::COW)] = walk_the_cow;

    f32 gap_before = distance(get_entity(FOBBLE_ONE)->p, get_entity(COW_TWO)->p);
    for (int frame = 0; frame < 10; ++frame) {
        const world_pos cow_at_start = get_entity(COW_TWO)->p;
        run_chunk_groups(0.05);
        EXPECT_EQ(hunted_at, cow_at_start) << "the view of frame " << frame << " is the cow as the frame began";
        EXPECT_EQ(view_seen, creature_view.builds);
        EXPECT_GT(get_entity(COW_TWO)->p.x, cow_at_start.x) << "the cow's own group moved it meanwhile";
    }
    EXPECT_LT(distance(get_entity(FOBBLE_ONE)->p, get_entity(COW_TWO)->p), gap_before) << "the hunter closes in";

    const CreatureViewEntry* entry = find_creature_in_view(COW_TWO);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->group_id, 2u);
    EXPECT_EQ(entry->health, 50);
    EXPECT_EQ(find_creature_in_view(FOBBLE_ONE)->kind, type_of<Fobble>());
    EXPECT_EQ(find_creature_in_view(999), nullptr);
}

// The view's id table, built anew each frame: every creature of thousands is found (their ids crowd the table's
// cells), an id held by two groups answers with the first group's, and a build after creatures left finds
// those that stayed and none that went.
TEST_F(Thread_Rule, TheViewFindsEveryCreatureAndTheFirstOfAnIdHeldTwice) {
    constexpr entity_id TWICE = 5000;
    for (entity_id id = 1000; id < 4000; ++id) {
        Chunk* chunk = id % 2 ? chunk_one : chunk_two;
        if (id % 3 == 0) add_creature<Cow>(chunk, id, centre_of(chunk, 1, 1));
        else add_creature<Pig>(chunk, id, centre_of(chunk, 2, 2));
    }
    add_creature<Pig>(chunk_two, TWICE, centre_of(chunk_two, 3, 3), 7);
    add_creature<Cow>(chunk_one, TWICE, centre_of(chunk_one, 4, 4), 9);
    build_creature_view();
    for (entity_id id = 1000; id < 4000; ++id) {
        const CreatureViewEntry* entry = find_creature_in_view(id);
        ASSERT_NE(entry, nullptr) << id;
        EXPECT_EQ(entry->id, id);
        EXPECT_EQ(entry->group_id, id % 2 ? 1u : 2u) << id;
        EXPECT_EQ(entry->kind, id % 3 == 0 ? type_of<Cow>() : type_of<Pig>()) << id;
    }
    const CreatureViewEntry* twice = find_creature_in_view(TWICE);
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice->group_id, 1u) << "groups in activation order";
    EXPECT_EQ(twice->health, 9);
    EXPECT_EQ(find_creature_in_view(4000), nullptr);

    for (entity_id id = 1000; id < 3900; ++id) {
        ChunkGroup* group = id % 2 ? chunk_one->group : chunk_two->group;
        ASSERT_TRUE(remove_entity_from_storage(&group->entities, id)) << id;
        world_tilemap.entity_group_index.erase(id);
    }
    build_creature_view();
    EXPECT_EQ(creature_view.entries.size(), 102u);
    for (entity_id id = 1000; id < 4000; ++id) EXPECT_EQ(find_creature_in_view(id) != nullptr, id >= 3900) << id;
    EXPECT_EQ(find_creature_in_view(TWICE)->health, 9);
}

// Builds of the view from frame to frame: the values are always this frame's, and whatever changed which id
// stands where (a creature gone and another in its place, a swap between groups at the same count) is found
// as it is now, never by the last frame's table.
TEST_F(Thread_Rule, EachBuildOfTheViewShowsTheCreaturesAsTheyAreNow) {
    for (entity_id id = 100; id < 140; ++id) {
        Chunk* chunk = id % 2 ? chunk_one : chunk_two;
        add_creature<Cow>(chunk, id, centre_of(chunk, 1, 1));
    }
    auto health_of = [](entity_id id) -> s32 {
        const CreatureViewEntry* entry = find_creature_in_view(id);
        return entry ? entry->health : -1;
    };
    build_creature_view();
    ASSERT_EQ(health_of(101), 50);

    struct Step {
        const char* what;
        void (*change)(Chunk* one, Chunk* two);
        entity_id found, gone;
        s32 found_health;
    };
    const Step steps[] = {
        {"same creatures, new values", [](Chunk* one, Chunk*) {
             entity_storage_find(&one->group->entities, 101)->health = 7;
         }, 101, 0, 7},
        {"one gone, another in its place", [](Chunk* one, Chunk*) {
             ASSERT_TRUE(remove_entity_from_storage(&one->group->entities, 103));
             world_tilemap.entity_group_index.erase(103);
             add_creature<Cow>(one, 900, centre_of(one, 2, 2), 33);
         }, 900, 103, 33},
        {"one moved to the other group", [](Chunk* one, Chunk* two) {
             ASSERT_TRUE(remove_entity_from_storage(&one->group->entities, 105));
             add_creature<Cow>(two, 105, centre_of(two, 2, 2), 44);
         }, 105, 0, 44},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(chunk_one, chunk_two);
        build_creature_view();
        EXPECT_EQ(creature_view.entries.size(), 40u);
        EXPECT_EQ(health_of(step.found), step.found_health);
        if (step.gone != 0) {
            EXPECT_EQ(find_creature_in_view(step.gone), nullptr);
        }
        for (const CreatureViewEntry& entry : creature_view.entries) EXPECT_EQ(find_creature_in_view(entry.id), &entry);
    }
    EXPECT_EQ(find_creature_in_view(105)->group_id, 2u);
}

}  // namespace
