// Bed claims between the main thread's timetable pass and the group threads: beds stand in a third group's
// chunk, the sleeping fobbles of two other groups run the sleeping leaf where they stand on their own
// threads every step (it makes sure of the claim each time), and between frames each pass starts sleep, cancels
// it when the hour turns to work, and clears claims left stale by fobbles that stopped sleeping. At the end of
// every frame each sleeper holds the claim of its own bed, and no bed has two sleepers. A sanitized run (thread) reports the races.

#include "game/behaviour/need_leaves.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_group_update.h"
#include "game/entity/entity_lookups.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/fobble_sleep.h"
#include "game/simulation/player_timetable.h"
#include "game/task/default_timetable.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <vector>

namespace {

constexpr player_id BOB = 2;
constexpr f64 FRAME = 1.0 / 60.0;
constexpr f64 SLEEP_HOUR = 1 * 3600.0 + 60.0;
constexpr f64 WORK_HOUR = 9 * 3600.0 + 60.0;

std::atomic<s64> claims_checked{0};
std::atomic<s64> claims_kept{0};

// The sleeping leaf, on the sleeper's own group thread, wherever the sleeper stands.
void sleep_where_it_stands(Entity* creature, f32 dt) {
    Fobble* fobble = reinterpret_cast<Fobble*>(creature);
    Task* task = get_task(fobble->taskid);
    if (!task || task->task_type != type_of<SleepTask>()) return;
    claims_checked += 1;
    if (tick_sleep(fobble, nullptr, task, dt) == BehaviourReturnType::RUNNING) claims_kept += 1;
}

struct Timetable_Threads : testing::Test {
    Test_World world;
    std::vector<entity_id> sleepers;
    std::vector<block_id> beds;

    void SetUp() override {
        world.start();
        world.clock.rate = 0.0;
        chunk_group_update_table = {};
        chunk_group_update_table.entities[1] = sleep_where_it_stands;  // fobbles
        // Three chunks, each its own group: the sleepers in the first two, the beds in the third.
        for (s64 x = 0; x < 3; ++x) ASSERT_NE(Test_World::grass_chunk_in_its_own_group(chunk_key(x, 0)), nullptr);
        initialize_player_timetable(Test_World::add_player_with_task_manager(BOB));
        for (s64 n = 0; n < 12; ++n) {
            const world_tile at{(n % 2) * 32 + 28, 2 + n};
            Fobble fobble{};
            fobble.entity.id = static_cast<entity_id>(100 + n);
            fobble.entity.owner_id = BOB;
            fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
            fobble.entity.health = 100;
            fobble.entity.p = tile_to_world_center(at);
            ChunkGroup* group = get_chunk_group(at);
            ASSERT_TRUE(entity_storage_add(&group->entities, fobble));
            register_entity_in_group(fobble.entity.id, group);
            sleepers.push_back(fobble.entity.id);
        }
        for (s64 n = 0; n < 8; ++n) {
            Bed bed{};
            bed.block.id = static_cast<block_id>(500 + n);
            bed.block.owner_id = BOB;
            bed.block.pos = {66, 2 + 2 * n};
            ASSERT_TRUE(insert_block_into_world_storage(get_chunk(chunk_key(2, 0)), bed));
            beds.push_back(bed.block.id);
        }
        claims_checked = 0;
        claims_kept = 0;
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        deinit_authoritative_players();
        reset_authoritative_host();
    }

    // Every sleeper holds the claim of the bed its SleepTask names, and no two sleepers name one bed.
    void expect_sleepers_hold_their_beds() {
        std::map<block_id, entity_id> taken;
        for (entity_id id : sleepers) {
            const Fobble* fobble = get_fobble(id);
            ASSERT_NE(fobble, nullptr);
            const Task* task = get_task(fobble->taskid);
            if (!task || task->task_type != type_of<SleepTask>()) continue;
            const block_id bed_id = task_as<SleepTask>(task)->bedid;
            const Bed* bed = get_kind_globally_raw<Bed>(bed_id);
            ASSERT_NE(bed, nullptr);
            EXPECT_EQ(bed->sleeping_fobble_id, id) << "bed " << bed_id;
            EXPECT_TRUE(taken.emplace(bed_id, id).second) << "bed " << bed_id << " given twice";
        }
    }
};

TEST_F(Timetable_Threads, SleepersOfTwoGroupsCheckClaimsOnBedsOfAThirdWhileEachPassMovesThem) {
    s64 slept = 0;
    for (int frame = 0; frame < 120; ++frame) {
        // Twelve sleepers, eight beds: every pass tries the ones without a bed again. Every 20 frames the day
        // turns between sleep and work; now and then a free bed is left claimed by a fobble that is not sleeping.
        const bool sleep_hour = (frame / 20) % 2 == 0;
        world.clock.elapsed_game_seconds = (sleep_hour ? SLEEP_HOUR : WORK_HOUR) + frame * 301.0;
        if (frame % 7 == 3) {
            Bed* bed = get_kind_globally_raw<Bed>(beds[static_cast<std::size_t>(frame) % beds.size()]);
            Fobble* idle = get_fobble(sleepers[static_cast<std::size_t>(frame) % sleepers.size()]);
            if (bed && bed->sleeping_fobble_id == 0 && idle && idle->taskid == 0) bed->sleeping_fobble_id = idle->entity.id;
        }
        world.frame(FRAME);
        for (entity_id id : sleepers) {
            const Fobble* fobble = get_fobble(id);
            ASSERT_NE(fobble, nullptr);
            if (fobble->taskid) slept += 1;
        }
        ASSERT_NO_FATAL_FAILURE(expect_sleepers_hold_their_beds());
    }
    EXPECT_GT(slept, 0);
    EXPECT_GT(claims_checked.load(), 0);
    EXPECT_GT(claims_kept.load(), 0);
}

}  // namespace
