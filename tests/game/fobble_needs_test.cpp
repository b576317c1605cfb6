// A fobble's body: set-up, hunger and starvation by game time, the damage it takes, the death it ends in
// (what it carries put down, its task's tree cancelled without a seek, its tree freed, DESTROY alone), the
// tool it holds and the work rate it gives, whether it carries a load, and the fobble nearest a tile.

#include "game/behaviour/behaviour_builders.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/fobble_names.h"
#include "game/behaviour/fobble_needs.h"
#include "game/entity/fobble_tools.h"
#include "game/item/item_tools.h"
#include "game/task/task_lifecycle.h"
#include "game/world_runtime/world_runtime_binding.h"
#include "tests/game/task_seek_test_world.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Adds three readers to the task world: the slot owner that stands for a creature's own hands, the
// journal records about one creature, and a check that a stack lies on a given tile.
struct Fobble_Needs : Task_Seek_World {
    static ItemOwner held_by(entity_id id) { return {OWNER_KIND::ENTITY, id}; }

    // The operations of the creature's records in a group's journal, in order.
    static std::vector<CommittedWorldOperation> creature_records(ChunkGroup* group, entity_id id) {
        // Filters on kind as well as id, so an item or a task that happens to share the number is
        // not counted as the creature.
        std::vector<CommittedWorldOperation> operations;
        for (const CommittedWorldChange& change : entries(group))
            if (change.kind == CommittedWorldObjectKind::ENTITY && change.id == id) operations.push_back(change.operation);
        return operations;
    }
    static bool on_ground_at(item_id id, world_tile tile) {
        // Lives until the return, so it covers both lookups and the read of the slot's tile
        // through the raw pointer.
        World_Shared_Hold hold;
        ItemOwner owner;
        const ItemSlot* slot = get_item_slot_raw(id);
        // Any chunk group is accepted as owner; the tile is what pins the place. A stack still in
        // a fobble's slots fails on the owner kind, even when its slot has the same tile.
        return get_item_owner(id, &owner) && owner.kind == OWNER_KIND::CHUNK_GROUP && slot && slot->pos == tile;
    }
};

TEST_F(Fobble_Needs, HungerFallsAndStarvationHurtsByGameTime) {
    const struct {
        const char* what;
        f32 hunger, accum;
        s32 health;
        // In real seconds. At rate 1 a step of 0.01 is 0.6 game seconds, so one real second is 60
        // game seconds.
        f32 dt;
        f64 rate;
        f32 hunger_after, accum_after;
        s32 health_after;
        // The expected return value: true once hunger, the pile or health has something to
        // publish, false when the step changed nothing or only added to the pile.
        bool changed;
    } cases[] = {
        // 0.6 game seconds: 0.00167 of hunger, more than is left; starvation starts in the same step.
        {"the last crumb", 0.001f, 0.0f, 100, 0.01f, 1.0, 0.0f, 0.6f * 0.083333336f, 100, true},
        // 14.4 game seconds add 1.2 to 0.95: two points, about 0.15 left.
        {"two whole points", 0.0f, 0.95f, 100, 0.24f, 1.0, 0.0f, 0.15f, 98, true},
        {"fed: the pile is held at 0", 50.0f, 0.7f, 100, 0.01f, 1.0, 50.0f - 0.6f * 0.0027777778f, 0.0f, 100, true},
        {"a stopped clock", 50.0f, 0.0f, 100, 0.01f, 0.0, 50.0f, 0.0f, 100, false},
        {"a stopped clock while starving", 0.0f, 0.5f, 100, 0.01f, 0.0, 0.0f, 0.5f, 100, false},
        {"a step of 0", 50.0f, 0.0f, 100, 0.0f, 1.0, 50.0f, 0.0f, 100, false},
        {"a negative step", 0.0f, 0.5f, 100, -0.5f, 1.0, 0.0f, 0.5f, 100, false},
        // Starvation piles up unseen until a whole point is paid: nothing to publish yet.
        {"starving below a whole point", 0.0f, 0.1f, 100, 0.01f, 1.0, 0.0f, 0.1f + 0.05f, 100, false},
        // The clock's rate scales game time: 4 times the rate, 4 times the hunger.
        {"rate 4", 80.0f, 0.0f, 100, 0.01f, 4.0, 80.0f - 2.4f * 0.0027777778f, 0.0f, 100, true},
    };
    // One fobble serves all the cases, so each must set the rate, hunger, pile and health afresh
    // before its step.
    Fobble* fobble = worker(WORKER_A);
    for (const auto& c : cases) {
        world.clock.rate = c.rate;
        fobble->hunger = c.hunger;
        fobble->starvation_accum = c.accum;
        fobble->entity.health = c.health;
        EXPECT_EQ(update_fobble_hunger(fobble, c.dt), c.changed) << c.what;
        EXPECT_NEAR(fobble->hunger, c.hunger_after, 1e-5) << c.what;
        // Checked apart from the line above, whose tolerance of 1e-5 would let a slightly negative
        // hunger through.
        EXPECT_GE(fobble->hunger, 0.0f) << c.what;
        EXPECT_NEAR(fobble->starvation_accum, c.accum_after, 1e-5) << c.what;
        EXPECT_EQ(fobble->entity.health, c.health_after) << c.what;
        EXPECT_FALSE(entity_is_destroyed(fobble->entity)) << c.what;
    }
    // The last case left the rate at 4; the checks below count on 0.6 game seconds a step.
    world.clock.rate = 1.0;
    // The last crumb ends at exactly 0, never below.
    fobble->hunger = 0.001f;
    // The step costs about 0.00167 and 0.001 is left, so a plain subtraction would give about
    // -0.00067.
    update_fobble_hunger(fobble, 0.01f);
    EXPECT_EQ(fobble->hunger, 0.0f);
    // A destroyed fobble is left alone.
    fobble->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    // Well above 0, so that a fall in hunger would show if the step were still applied.
    fobble->hunger = 50.0f;
    EXPECT_FALSE(update_fobble_hunger(fobble, 0.01f));
    EXPECT_EQ(fobble->hunger, 50.0f);
    EXPECT_FALSE(update_fobble_hunger(nullptr, 0.01f));
}

TEST_F(Fobble_Needs, DamageLowersHealthToZeroAndSaysWhenItKills) {
    // Covers the edges: 3 - 50 stops at 0 instead of going to -47, a creature already at 0 still
    // reports a kill when hurt, and an amount of 0 or less neither hurts nor heals.
    const struct {
        s32 health, amount, after;
        bool dead;
    } cases[] = {{10, 3, 7, false}, {3, 3, 0, true}, {3, 50, 0, true}, {0, 1, 0, true}, {10, 0, 10, false}, {10, -4, 10, false}};
    Entity creature{};
    for (const auto& c : cases) {
        creature.health = c.health;
        EXPECT_EQ(apply_entity_damage(&creature, c.amount), c.dead) << c.health << " - " << c.amount;
        EXPECT_EQ(creature.health, c.after) << c.health << " - " << c.amount;
    }
    EXPECT_FALSE(apply_entity_damage(nullptr, 5));
}

// Zero health alone does not destroy the fobble; death comes from the damage call. Here 0.97 +
// 0.05 = 1.02 pays one whole point, and that point, taken from 0, reports the kill.
TEST_F(Fobble_Needs, AFobbleAtZeroHealthDiesAtTheFirstWholePoint) {
    Fobble* fobble = worker(WORKER_A);
    fobble->hunger = 0.0f;
    fobble->entity.health = 0;
    fobble->starvation_accum = 0.97f;
    Log_Capture capture;
    // False although the fobble has just died: the return value asks for an ordinary update, and a
    // death is recorded separately as a DESTROY.
    EXPECT_FALSE(update_fobble_hunger(fobble, 0.01f));
    EXPECT_TRUE(entity_is_destroyed(fobble->entity));
    EXPECT_TRUE(capture.contains(sprint("[Warning] [Tasks] fobble id=% starved to death", WORKER_A)));
}

TEST_F(Fobble_Needs, AStarvedFobblePutsDownWhatItCarriesAndItsTaskTreeIsCancelledWithoutASeek) {
    Fobble* fobble = worker(WORKER_A);
    // Two owners are involved: the slot belongs to the worker, the stack itself to BOB. Death has
    // to change the first.
    const item_id log_stack = put(held_by(WORKER_A), WORKER_A_TILE, 3, type_of<Log>(), BOB);
    const item_id axe = put(held_by(WORKER_A), WORKER_A_TILE, 1, type_of<Axe>(), BOB);
    fobble->equipped_tool_id = axe;
    // Its task, built from a tree of two, and another waiting in the queue that a seek would hand it.
    BuildTask* build = build_with_haul({6, 6}, 777);
    Task* haul = first_child(&build->task);
    // The worker gets the child, not the root, so cancelling the whole tree means climbing from
    // its task to the build above it.
    ASSERT_TRUE(task_assign(haul, fobble));
    task_start(haul);
    fobble->state = FOBBLE_STATE::HAULING;
    fobble->behaviour = make_haulbehaviour();
    WoodCutTask* waiting = root_at<WoodCutTask>({7, 4});
    ASSERT_EQ(waiting->task.state, TASK_STATE::QUEUED);

    fobble->hunger = 0.0f;
    fobble->entity.health = 1;
    // 0.99 + 0.05 = 1.04 pays one point, which takes the last point of health and kills in this
    // very step.
    fobble->starvation_accum = 0.99f;
    // The frame's journal keeps one entry per object; started afresh, it shows what the death recorded.
    reset_committed_change_journal(&group_a->committed_changes);
    // Read after the set-up, so that what moves it from here on can come only from the death.
    const u64 revision_before = fobble->entity.revision;
    Log_Capture capture;
    EXPECT_FALSE(update_fobble_hunger(fobble, 0.01f));

    EXPECT_TRUE(entity_is_destroyed(fobble->entity));
    // The lookup refuses a destroyed fobble, yet its entity is still in storage: the checks below
    // go on reading it through the old pointer.
    EXPECT_EQ(get_fobble(WORKER_A), nullptr) << "a dead fobble is found by no task lookup";
    EXPECT_EQ(fobble->behaviour, nullptr);
    EXPECT_EQ(fobble->taskid, 0u);
    EXPECT_FALSE(fobble->assigned);
    EXPECT_EQ(fobble->equipped_tool_id, 0u);
    // The slots themselves are gone, not merely emptied, and the held axe went down with the
    // cargo.
    EXPECT_TRUE(fobble->entity.item_slots.slots.empty());
    EXPECT_TRUE(on_ground_at(log_stack, WORKER_A_TILE));
    EXPECT_TRUE(on_ground_at(axe, WORKER_A_TILE));
    EXPECT_EQ(haul->state, TASK_STATE::CANCELLED);
    EXPECT_EQ(build->task.state, TASK_STATE::CANCELLED) << "the whole tree";
    EXPECT_EQ(waiting->task.state, TASK_STATE::QUEUED) << "no seek in the cancellation";
    EXPECT_EQ(waiting->task.assigned_fobble_id, 0u);
    EXPECT_TRUE(capture.contains(sprint("reason=fobble starved")));
    // Its one record is the DESTROY, and no UPDATE was counted on the way (an UPDATE raises the revision).
    EXPECT_EQ(creature_records(group_a, WORKER_A), std::vector<CommittedWorldOperation>{CommittedWorldOperation::DESTROY});
    EXPECT_EQ(fobble->entity.revision, revision_before);
    // The logs changed owner from the fobble to the ground, so the journal must carry them too,
    // beside the DESTROY.
    EXPECT_GE(changes_of(entries(group_a), CommittedWorldObjectKind::ITEM, log_stack), 1);
    // Nothing more happens to it.
    fobble->hunger = 0.0f;
    // A full second is 60 game seconds, worth five points of starvation to a living fobble.
    EXPECT_FALSE(update_fobble_hunger(fobble, 1.0f));
}

TEST_F(Fobble_Needs, AFobbleWhoseTaskIdNamesNoTaskStillDiesCleanly) {
    Fobble* fobble = worker(WORKER_A);
    // A stale id: the lookup finds no task, and the death must go on to its end without one.
    fobble->taskid = 424242;
    fobble->assigned = true;
    fobble->hunger = 0.0f;
    fobble->entity.health = 1;
    fobble->starvation_accum = 0.99f;
    Log_Capture capture;
    EXPECT_FALSE(update_fobble_hunger(fobble, 0.01f));
    EXPECT_TRUE(entity_is_destroyed(fobble->entity));
    EXPECT_FALSE(capture.contains("task.cancel"));
    // The journal was not reset in this test, so earlier records may stand before it; the DESTROY
    // has to be the last.
    EXPECT_EQ(creature_records(group_a, WORKER_A).back(), CommittedWorldOperation::DESTROY);
}

TEST_F(Fobble_Needs, InitSetsUpALiveSatedNamedFobble) {
    Fobble fobble{};
    // Starts from a destroyed fobble with a used revision, to show that set-up overwrites old
    // state instead of relying on a zeroed struct.
    fobble.entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    fobble.entity.revision = 9;
    init(&fobble, 55, BOB, world_pos(make_vec2(10, 20)));
    EXPECT_EQ(fobble.entity.id, 55u);
    EXPECT_EQ(fobble.entity.owner_id, BOB);
    EXPECT_EQ(fobble.entity.lifecycle_state, ENTITY_STATE::NONE);
    EXPECT_EQ(fobble.entity.revision, 1u);
    EXPECT_EQ(fobble.entity.health, 100);
    EXPECT_EQ(fobble.hunger, 100.0f);
    // The name is drawn at random, so the test asks for membership in the table and not for one
    // name.
    EXPECT_NE(std::find(fobble_names.begin(), fobble_names.end(), fobble.name), fobble_names.end());
    // Mixed starting values, 0 and -1 among them, show that each ability is set to 1 outright,
    // whether it was higher or lower.
    Ability abilities{.attack = 7, .defence = 0, .crafting = 3, .building = 2, .woodcutting = 9, .mining = -1, .agility = 4};
    init_ability_defaults(&abilities);
    for (s32 value : {abilities.attack, abilities.defence, abilities.crafting, abilities.building, abilities.woodcutting,
                      abilities.mining, abilities.agility})
        EXPECT_EQ(value, 1);
}

TEST_F(Fobble_Needs, TheHeldToolIsOnlyAToolInTheFobblesOwnSlots) {
    Fobble* a = worker(WORKER_A);
    const item_id axe = put(held_by(WORKER_A), WORKER_A_TILE, 1, type_of<Axe>(), BOB);
    const item_id ground_axe = put(ground_a(), GROUND_A, 1, type_of<Axe>(), BOB);
    const item_id others_axe = put(held_by(WORKER_B), WORKER_B_TILE, 1, type_of<Axe>(), BOB);
    const item_id logs = put(held_by(WORKER_A), WORKER_A_TILE, 2, type_of<Log>(), BOB);
    const struct {
        const char* what;
        item_id held;
        TOOL_ACTION action;
        // The least power asked for. The axe passes at 1 and fails at 2; the action NONE accepts
        // any tool.
        s32 power;
        bool found;
    } cases[] = {
        {"any tool", axe, TOOL_ACTION::NONE, 0, true},
        {"its own action", axe, TOOL_ACTION::WOODCUTTING, 1, true},
        {"too weak", axe, TOOL_ACTION::WOODCUTTING, 2, false},
        {"an action it lacks", axe, TOOL_ACTION::MINING, 0, false},
        {"lying on the ground", ground_axe, TOOL_ACTION::NONE, 0, false},
        {"in another fobble's slots", others_axe, TOOL_ACTION::NONE, 0, false},
        {"not a tool", logs, TOOL_ACTION::NONE, 0, false},
        {"nothing held", 0, TOOL_ACTION::NONE, 0, false},
        {"no such stack", 999999, TOOL_ACTION::NONE, 0, false},
    };
    for (const auto& c : cases) {
        a->equipped_tool_id = c.held;
        // Taken anew for each case and kept while the found stack is read below.
        World_Shared_Hold hold;
        const ItemStack* found = equipped_tool(a, c.action, c.power);
        EXPECT_EQ(found != nullptr, c.found) << c.what;
        if (found) {
            EXPECT_EQ(found->id, c.held) << c.what;
        }
    }
    // The last case left an id that names no stack.
    a->equipped_tool_id = axe;
    EXPECT_EQ(equipped_tool_work_rate_multiplier(a, TOOL_ACTION::WOODCUTTING, 1),
              tool_work_rate_multiplier(type_of<Axe>(), TOOL_ACTION::WOODCUTTING, 1));
    EXPECT_GT(equipped_tool_work_rate_multiplier(a, TOOL_ACTION::WOODCUTTING, 1), 1.0f);
    // Without a fitting tool the multiplier is a neutral 1, not 0, so work goes on at the bare
    // rate.
    EXPECT_EQ(equipped_tool_work_rate_multiplier(a, TOOL_ACTION::MINING, 0), 1.0f);
    a->equipped_tool_id = ground_axe;
    EXPECT_EQ(equipped_tool_work_rate_multiplier(a, TOOL_ACTION::WOODCUTTING, 1), 1.0f);
    EXPECT_EQ(equipped_tool_work_rate_multiplier(nullptr, TOOL_ACTION::WOODCUTTING, 1), 1.0f);
    World_Shared_Hold hold;
    EXPECT_EQ(equipped_tool(nullptr, TOOL_ACTION::NONE, 0), nullptr);
}

TEST_F(Fobble_Needs, CargoIsWhatTheFobbleCarriesBesidesItsTool) {
    Fobble* a = worker(WORKER_A);
    World_Shared_Hold outer;
    EXPECT_FALSE(fobble_has_cargo(a)) << "empty-handed";
    EXPECT_FALSE(fobble_has_cargo(nullptr));
    const item_id axe = put(held_by(WORKER_A), WORKER_A_TILE, 1, type_of<Axe>(), BOB);
    a->equipped_tool_id = axe;
    // The axe lies in the same slots as cargo would; being the equipped id is what leaves it out.
    EXPECT_FALSE(fobble_has_cargo(a)) << "only its tool";
    const item_id logs = put(held_by(WORKER_A), WORKER_A_TILE, 2, type_of<Log>(), BOB);
    item_state_set(&get_item(logs)->state, ITEM_STATE::RESERVED);
    EXPECT_TRUE(fobble_has_cargo(a)) << "a reserved stack counts";
    item_state_set(&get_item_raw(logs)->state, ITEM_STATE::DESTROYED);
    EXPECT_FALSE(fobble_has_cargo(a)) << "a destroyed one does not";
}

TEST_F(Fobble_Needs, TheClosestFobbleIsMeasuredToTheTilesCorner) {
    // A's fobbles: the carrier at the centre of (2, 2) and WORKER_A at the centre of (2, 3), in that order.
    const struct {
        const char* what;
        world_tile tile;
        entity_id expected;
    } cases[] = {
        {"nearest the carrier", {0, 0}, CARRIER},
        {"nearest worker A", {3, 6}, WORKER_A},
        {"the group of chunk (1, 0) holds worker B", {60, 20}, WORKER_B},
        {"an unloaded tile", {-40, -40}, 0},
        {"a group without fobbles", {5, 165}, 0},
    };
    // Loads a chunk in a group of its own, so the last case meets an empty group and not an
    // unloaded tile. Its answer of 0 also shows that the search does not pass on to other groups'
    // fobbles.
    ASSERT_NE(Test_World::grass_chunk_in_a_group(chunk_key(0, 5)), nullptr);
    // Distances run from the tile's corner to the fobble. For (3, 6) the carrier at (2.5, 2.5) has
    // a squared distance of 0.25 + 12.25 = 12.5 and worker A at (2.5, 3.5) has 0.25 + 6.25 = 6.5,
    // so A wins.
    for (const auto& c : cases) {
        const Fobble* found = get_closest_fobble(c.tile);
        EXPECT_EQ(found ? found->entity.id : 0, c.expected) << c.what;
    }
    // Standing on the corner: distance 0; of two at equal distance the first in storage wins.
    Fobble* a = worker(WORKER_A);
    a->entity.p = tile_to_world({12, 12});
    EXPECT_EQ(get_closest_fobble({12, 12}), a);
    get_fobble(CARRIER)->entity.p = tile_to_world({12, 12});
    // Both now stand at distance 0, and the carrier comes earlier in storage: a later fobble must
    // be strictly nearer to replace it.
    EXPECT_EQ(get_closest_fobble({12, 12})->entity.id, CARRIER);
    // Its lifecycle does not leave it out.
    get_fobble(CARRIER)->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    // Unlike the lookup by id, this search can return a destroyed fobble, so a caller that needs a
    // live one must check.
    EXPECT_EQ(get_closest_fobble({12, 12})->entity.id, CARRIER);
}

}  // namespace
