#pragma once

// The world of the timetable tests: the leaf tests' world (player BOB's workers A at (2, 3) in group A and B
// in group B, grass chunks (0, 0) to (4, 0)) with the fobble step and the eating and sleeping leaves
// installed, so that `world.frame` runs the real step, tree and leaves on the group threads. Game time is the world clock's, set by the test
// (`at_hour`) and standing still between frames (its rate is 0, so hunger changes nothing either).

#include "game/behaviour/need_leaves.h"
#include "game/chunk/chunk_group_update.h"
#include "game/simulation/player_timetable.h"
#include "tests/game/leaf_test_world.h"

struct Timetable_World : Leaf_World {
    void SetUp() override {
        Leaf_World::SetUp();
        if (HasFatalFailure()) return;
        chunk_group_update_table = {};
        install_fobble_update(&chunk_group_update_table);
        install_hunt_and_need_leaves();
        for (Fobble* fobble : {a(), worker(WORKER_B)}) fobble->entity.health = 100;
    }
    void TearDown() override {
        chunk_group_update_table = {};
        Leaf_World::TearDown();
    }

    static PlayerTimetable all(FOBBLE_TIMETABLE_ACTIVITY activity) {
        PlayerTimetable timetable{.schema_version = 1};
        for (FOBBLE_TIMETABLE_ACTIVITY& slot : timetable.slots) slot = activity;
        return timetable;
    }
    static void follow(player_id owner, FOBBLE_TIMETABLE_ACTIVITY activity) { get_player(owner)->timetable = all(activity); }

    // A minute into the hour of the current day.
    void at_hour(s32 hour) { world.clock.elapsed_game_seconds = hour * 3600.0 + 60.0; }
    f64 t() const { return world.clock.elapsed_game_seconds; }
    s64 pass() { return reconcile_all_player_timetables(t()); }
    // Frames of 1/60 s until `done` holds, at most `limit`; the frames run.
    template <class Done>
    s64 frames_until(Done&& done, s64 limit) {
        for (s64 n = 1; n <= limit; ++n) {
            world.frame(1.0 / 60.0);
            if (done()) return n;
        }
        return limit;
    }

    static item_id bread(world_tile at, player_id owner = BOB, s64 count = 1) {
        const ItemStack stack = create_item_stack(type_of<Bread>(), count, 0, owner);
        chunk_group_id pool = 0;
        const ItemOwner ground = make_chunk_group_item_owner(get_chunk_group(at)->id);
        EXPECT_TRUE(item_pool_id_for_owner(ground, at, &pool));
        ItemSlot slot;
        slot.owner = ground;
        slot.pos = at;
        EXPECT_TRUE(item_pool_add(pool, stack, slot));
        return stack.id;
    }
    static bool reserved(item_id id) {
        const ItemStack* stack = get_item(id);
        return stack && item_state_has(stack->state, ITEM_STATE::RESERVED);
    }
    Bed* bed(world_tile at, player_id owner = BOB, BLOCK_STATE state = BLOCK_STATE::NONE) {
        return place<Bed>(at, state, owner);
    }

    template <class Kind>
    static Kind* task_of(const Fobble* fobble) {
        Task* task = fobble ? get_task(fobble->taskid) : nullptr;
        return task && task->task_type == type_of<Kind>() ? task_as<Kind>(task) : nullptr;
    }
};
