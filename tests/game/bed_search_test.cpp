// The bed search and the start of sleep on the timetable tests' world (player ADA's bed stands at (9, 9) in
// every test, and is never BOB's to take): which beds count, stale claims cleared on the way, the nearest bed
// first and the lower id on a tie whatever the chunk order, a bed no path reaches passed over for the next,
// and the start of sleep with its refusals, each leaving no claim behind.

#include "game/chunk/chunk_geometry.h"
#include "game/simulation/fobble_sleep.h"
#include "game/task/task_cancel.h"
#include "tests/game/timetable_test_world.h"

#include <algorithm>

namespace {

struct Bed_Search : Timetable_World {
    static void water(world_tile tile) {
        get_chunk(tile)->tiles[static_cast<std::size_t>(chunk_tile_index(tile))] = TILE_TYPE::WATER;
    }
    static block_id found_for(Fobble* fobble) {
        const Bed* found = find_available_sleep_bed(fobble);
        return found ? found->block.id : 0;
    }
    static SleepTask* sleeping_in(entity_id fobble, Bed* bed) {
        SleepTask sleep = fresh<SleepTask>(BOB);
        sleep.bedid = bed->block.id;
        sleep.target_fobble_id = fobble;
        SleepTask* stored = task_add_root(manager(BOB), sleep);
        EXPECT_TRUE(task_assign(&stored->task, worker(fobble)));
        bed->sleeping_fobble_id = fobble;
        return stored;
    }
};

TEST_F(Bed_Search, OnlyAFinishedStandingBedOfTheOwnerCounts) {
    struct Case {
        const char* name;
        player_id owner;
        BLOCK_STATE state;
        bool counts;
    } cases[] = {
        {"finished, BOB's", BOB, BLOCK_STATE::NONE, true},
        {"still being built", BOB, BLOCK_STATE::BUILDING, false},
        {"destroyed", BOB, BLOCK_STATE::DESTROYED, false},
        {"ADA's", ADA, BLOCK_STATE::NONE, false},
    };
    s64 row = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bed keeps its tile when destroyed: each case has beds of its own.
        Bed* near = bed({4, row}, c.owner, c.state);
        Bed* far = bed({25, 20 + row});
        ASSERT_TRUE(near && far);
        row += 2;
        EXPECT_EQ(found_for(a()), c.counts ? near->block.id : far->block.id);
        far->block.state = BLOCK_STATE::DESTROYED;
        near->block.state = BLOCK_STATE::DESTROYED;
    }
    EXPECT_EQ(found_for(a()), 0u) << "ADA's bed at (9, 9) is all that is left";
    EXPECT_EQ(find_available_sleep_bed(nullptr), nullptr);
}

TEST_F(Bed_Search, ABedReachableOnlyFromACornerIsNotChosen) {
    Bed* walled = bed({5, 5});
    for (world_tile side : {world_tile{6, 5}, world_tile{4, 5}, world_tile{5, 6}, world_tile{5, 4}}) water(side);
    EXPECT_FALSE(sleep_bed_has_access_tile(walled));
    EXPECT_FALSE(sleep_bed_has_access_tile(nullptr));
    EXPECT_EQ(found_for(a()), 0u);
    const Bed* open = bed({25, 25});
    EXPECT_EQ(found_for(a()), open->block.id);
    // Any one side open is enough, whichever it is.
    for (world_tile side : {world_tile{6, 5}, world_tile{4, 5}, world_tile{5, 6}, world_tile{5, 4}}) {
        get_chunk(side)->tiles[static_cast<std::size_t>(chunk_tile_index(side))] = TILE_TYPE::GRASS;
        EXPECT_TRUE(sleep_bed_has_access_tile(walled)) << sprint("%", side);
        water(side);
    }
}

// The fobble stands on the border of chunks (0, 0) and (1, 0), one bed in each at the same distance; the
// bed in the chunk stored first has the lower id once, the higher id the other time.
TEST_F(Bed_Search, EqualDistancesTakeTheLowerIdWhateverTheChunkOrder) {
    for (bool lower_in_first_chunk : {true, false}) {
        SCOPED_TRACE(lower_in_first_chunk);
        const s64 row = lower_in_first_chunk ? 3 : 12;
        a()->entity.p = world_pos(32.0f * 32.0f, static_cast<f32>(row) * 32.0f);
        Bed* first = nullptr;
        Bed* second = nullptr;
        if (lower_in_first_chunk) {
            first = bed({30, row});
            second = bed({34, row});
        } else {
            second = bed({34, row});
            first = bed({30, row});
        }
        const block_id lower = std::min(first->block.id, second->block.id);
        EXPECT_EQ(found_for(a()), lower);
        first->block.state = BLOCK_STATE::DESTROYED;
        second->block.state = BLOCK_STATE::DESTROYED;
    }
}

TEST_F(Bed_Search, TheNearestBedNoPathReachesIsPassedOverForTheNext) {
    // (12, 3) stands inside a ring of water: its sides can be walked on, but not reached from outside.
    for (s64 x = 10; x <= 14; ++x)
        for (s64 y = 1; y <= 5; ++y)
            if (x == 10 || x == 14 || y == 1 || y == 5) water({x, y});
    Bed* ringed = bed({12, 3});
    Bed* farther = bed({20, 3});
    EXPECT_TRUE(sleep_bed_has_access_tile(ringed));
    EXPECT_EQ(found_for(a()), farther->block.id);
}

// A claim whose claimant now runs another task, runs none or is gone is stale: cleared, and the bed chosen.
TEST_F(Bed_Search, StaleClaimsAreClearedAndLiveOnesKept) {
    Bed* cot = bed({5, 3});
    const WoodCutTask* cut = root_at<WoodCutTask>({30, 30});
    ASSERT_TRUE(task_assign(const_cast<Task*>(&cut->task), worker(WORKER_B)));
    for (entity_id claimant : {WORKER_B, entity_id(777)}) {
        SCOPED_TRACE(claimant);
        cot->sleeping_fobble_id = claimant;
        EXPECT_EQ(found_for(a()), cot->block.id);
        EXPECT_EQ(cot->sleeping_fobble_id, 0u);
    }
    task_cancel(get_task(cut->task.id), "test", WORKER_B);
    ASSERT_EQ(worker(WORKER_B)->taskid, 0u);
    cot->sleeping_fobble_id = WORKER_B;
    EXPECT_EQ(found_for(a()), cot->block.id) << "a claimant without a task";
    EXPECT_EQ(cot->sleeping_fobble_id, 0u);

    sleeping_in(WORKER_B, cot);
    EXPECT_EQ(found_for(a()), 0u) << "a live claim";
    EXPECT_EQ(cot->sleeping_fobble_id, WORKER_B);
}

TEST_F(Bed_Search, ABedInAChunkThatIsNotReadyIsNotConsidered) {
    Bed* cot = bed({70, 3});
    get_chunk(chunk_key(2, 0))->generation_state = ChunkGenerationState::FINALIZING;
    EXPECT_EQ(found_for(a()), 0u);
    get_chunk(chunk_key(2, 0))->generation_state = ChunkGenerationState::READY;
    EXPECT_EQ(found_for(a()), cot->block.id);
}

TEST_F(Bed_Search, StartingToSleepClaimsTheBedAndAssignsASleepTask) {
    Bed* cot = bed({5, 3});
    ASSERT_TRUE(fobble_start_sleep(a()));
    const SleepTask* sleep = task_of<SleepTask>(a());
    ASSERT_NE(sleep, nullptr);
    EXPECT_EQ(sleep->bedid, cot->block.id);
    EXPECT_EQ(sleep->target_fobble_id, WORKER_A);
    EXPECT_EQ(sleep->task.location, cot->block.pos);
    EXPECT_EQ(sleep->task.state, TASK_STATE::ASSIGNED);
    EXPECT_EQ(cot->sleeping_fobble_id, WORKER_A);
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(changes_of(host()->changes, CommittedWorldObjectKind::TASK_TREE, sleep->task.id), 1);
    EXPECT_FALSE(fobble_start_sleep(a())) << "a fobble with a task";
}

TEST_F(Bed_Search, ARefusedStartLeavesNoClaimAndNoTask) {
    Bed* cot = bed({5, 3});
    Fobble* unowned = add_fobble(50, 0, group_a, tile_to_world_center({3, 3}));
    Fobble* orphan = add_fobble(51, 99, group_a, tile_to_world_center({3, 4}));
    EXPECT_FALSE(fobble_start_sleep(nullptr));
    EXPECT_FALSE(fobble_start_sleep(unowned));
    EXPECT_FALSE(fobble_start_sleep(orphan));
    EXPECT_EQ(cot->sleeping_fobble_id, 0u);

    // No task can be made for a player without a task manager: the claim is given back.
    TaskManager* kept = get_player(BOB)->task_manager;
    get_player(BOB)->task_manager = nullptr;
    EXPECT_FALSE(fobble_start_sleep(a()));
    get_player(BOB)->task_manager = kept;
    EXPECT_EQ(cot->sleeping_fobble_id, 0u);
    EXPECT_EQ(a()->taskid, 0u);

    cot->block.state = BLOCK_STATE::DESTROYED;
    EXPECT_FALSE(fobble_start_sleep(a())) << "no bed";
    EXPECT_EQ(a()->taskid, 0u);
}

}  // namespace
