// SPAWN_WHEATS, GATHER and REAP_WHEATS through the host's drain: the checks before the walk, the walk's
// order and value, the targets each skips, the duplicate rule over every player's tasks, and the count
// and error when task creations fail.

#include "game/object/records/block_kinds.h"
#include "game/simulation/authoritative_area_commands.h"
#include "game/task/task_header.h"
#include "tests/game/command_test_world.h"

#include <algorithm>

namespace {

using enum AuthoritativeCommandError;

// Adds to the command world a reader for the actor's task queue and plants already in the state a
// gather or reap command looks for.
struct Area_Commands : Command_Test_World {
    // The locations of the actor's queued roots, in queue order.
    static std::vector<world_tile> queued_locations(player_id id = ACTOR) {
        std::vector<world_tile> out;
        for (task_id root : manager(id)->taskqueue) out.push_back(get_task(root)->location);
        return out;
    }

    Bush* ripe_bush(world_tile tile, block_id id) {
        Bush* bush = place<Bush>(tile, id);
        bush->bushstate = BUSH_STATE::GROWN;
        return bush;
    }
    Wheat* ripe_wheat(world_tile tile, block_id id) {
        Wheat* wheat = place<Wheat>(tile, id);
        wheat->wheatstate = WHEAT_STATE::GROWN;
        return wheat;
    }
};

// The tiles of the rectangle in walk order: rows from the lowest y, each from the lowest x.
std::vector<world_tile> walk(world_tile low, world_tile high) {
    // Both corners are included, and low must be the lower one on both axes, else the result is
    // empty: {2, 0} to {4, 1} gives (2,0), (3,0), (4,0), (2,1), (3,1), (4,1). A high coordinate of
    // INT64_MAX would overflow the loop counters.
    std::vector<world_tile> out;
    for (s64 y = low.y; y <= high.y; ++y)
        for (s64 x = low.x; x <= high.x; ++x) out.push_back({x, y});
    return out;
}

using Make_Area = PlayerCommand (*)(world_tile, world_tile);
// The name is more than a trace label: the test of failed creations compares it to pick the plants
// to set up and the error to expect, so a renamed or added kind must be followed up there.
struct Area_Kind {
    const char* name;
    Make_Area make;
};
const Area_Kind AREA_KINDS[] = {
    {"sow", [](world_tile a, world_tile b) { return make_spawn_wheats_command(a, b); }},
    {"gather", [](world_tile a, world_tile b) { return make_gather_command(a, b); }},
    {"reap", [](world_tile a, world_tile b) { return make_reap_wheats_command(a, b); }},
};

TEST_F(Area_Commands, ChecksBeforeTheWalkComeInOrderAndChangeNothing) {
    constexpr s64 MIN = INT64_MIN;
    constexpr s64 MAX = INT64_MAX;
    // The rows climb through the checks: actor, player, task manager, area, chunk, chunk state.
    // The first two also name an unloaded tile, so the actor must be judged first. MAX - MIN + 1
    // is 2^64, which wraps to 0 in 64 bits, so a plain width would make the widest areas look
    // empty. MIN is a multiple of 32, so MIN to MIN + 31 is exactly one chunk and gets past the
    // area check.
    struct Case {
        player_id actor;
        world_tile start, end;
        AuthoritativeCommandError error;
        const char* what;
    } cases[] = {
        {0, UNLOADED, {31, 0}, INVALID_ACTOR, "actor 0 first"},
        {99, UNLOADED, {31, 0}, MISSING_PLAYER, "no player"},
        {NO_TASKS, {0, 0}, {1, 1}, MISSING_TASK_MANAGER, "no task manager"},
        {ACTOR, {31, 0}, {32, 0}, INVALID_AREA, "two tiles either side of a chunk border"},
        {ACTOR, {MIN, MIN}, {MAX, MAX}, INVALID_AREA, "the whole s64 plane: its count would overflow"},
        {ACTOR, {MAX, 0}, {MIN, 0}, INVALID_AREA, "one row across the s64 range"},
        {ACTOR, {MAX, MAX}, {MAX, MAX}, MISSING_CHUNK, "one tile at the far corner"},
        {ACTOR, {MIN, MIN}, {MIN + 31, MIN + 31}, MISSING_CHUNK, "a whole chunk at the near corner"},
        {ACTOR, UNLOADED, UNLOADED, MISSING_CHUNK, "an unloaded chunk"},
        {ACTOR, NOT_READY, {NOT_READY.x + 2, NOT_READY.y}, CHUNK_NOT_READY, "a chunk still generating"},
    };
    const World_Counts before = counts();
    for (const Area_Kind& kind : AREA_KINDS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << kind.name << ": " << c.what);
            const PlayerCommand command = kind.make(c.start, c.end);
            EXPECT_EQ(run(c.actor, command), make_command_failure_result({c.actor, command}, c.error));
        }
    }
    EXPECT_EQ(counts(), before);
}

TEST_F(Area_Commands, SowingWalksRowsUpwardAndRecordsEachWheatWithItsTask) {
    // Four rectangles of 3 x 2 tiles, each named by another pair of opposite corners: the same walk.
    struct Corners {
        world_tile start, end;
    };
    // The lowest y of each rectangle, in step with orders: entry 1 runs from {4, 5} to {2, 4}, so
    // its walk starts at y 4. The rectangles are two rows high and lie four apart, so no round
    // meets wheat sown by an earlier one.
    const s64 rows[] = {0, 4, 8, 12};
    const Corners orders[] = {{{2, 0}, {4, 1}}, {{4, 5}, {2, 4}}, {{2, 9}, {4, 8}}, {{4, 12}, {2, 13}}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        reset_authoritative_host();
        // The reset empties the journals, so the change counts below cover this round alone, but
        // the queue survives it. By the last round 18 earlier roots are still there, and the new
        // ones are looked for behind this offset.
        const std::size_t queued = manager(ACTOR)->taskqueue.size();
        const AuthoritativeCommandResult result = run(ACTOR, make_spawn_wheats_command(orders[i].start, orders[i].end));
        ASSERT_TRUE(result.ok) << static_cast<int>(result.error);
        EXPECT_EQ(result.count, 6u);
        const std::vector<world_tile> tiles = walk({2, rows[i]}, {4, rows[i] + 1});
        const std::vector<world_tile> locations = queued_locations();
        EXPECT_EQ(std::vector<world_tile>(locations.begin() + static_cast<std::ptrdiff_t>(queued), locations.end()), tiles);
        const Wheat* first = get_kind_from_pos<Wheat>(tiles.front());
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(result.value, first->block.id) << "the wheat of the lowest row's leftmost tile, not a task";
        for (const world_tile& tile : tiles) {
            const Wheat* wheat = get_kind_from_pos<Wheat>(tile);
            ASSERT_NE(wheat, nullptr);
            EXPECT_EQ(wheat->block.owner_id, ACTOR);
            EXPECT_TRUE(static_cast<u8>(wheat->block.state) & static_cast<u8>(BLOCK_STATE::BUILDING));
        }
        EXPECT_EQ(changes_of(CommittedWorldObjectKind::BLOCK, CommittedWorldOperation::CREATE), 6);
        EXPECT_EQ(changes_of(CommittedWorldObjectKind::TASK_TREE, CommittedWorldOperation::CREATE), 6);
    }
    const SowTask* sow = task_as<SowTask>(get_task(manager(ACTOR)->taskqueue.front()));
    EXPECT_EQ(sow->wheatid, get_kind_from_pos<Wheat>({2, 0})->block.id);
}

TEST_F(Area_Commands, SowingAWholeChunkSkipsWaterAndTakenTilesAndAFullAreaHasNoTargets) {
    ASSERT_NE(place<Wall>({0, 0}, 500), nullptr);
    const AuthoritativeCommandResult result = run(ACTOR, make_spawn_wheats_command({31, 31}, {0, 0}));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.count, 1024u - 2u) << "everything but the wall's and the water's tile";
    EXPECT_EQ(result.value, get_kind_from_pos<Wheat>({1, 0})->block.id);
    EXPECT_EQ(get_block_from_pos(WATER), nullptr);

    reset_authoritative_host();
    const World_Counts before = counts();
    // Every tile now holds a wheat, the wall or water, so the same area has nothing left to sow.
    // That is an error, not a success with count 0, and it holds for a player who sowed none of
    // it.
    const PlayerCommand again = make_spawn_wheats_command({0, 0}, {31, 31});
    EXPECT_EQ(run(OTHER, again), make_command_failure_result({OTHER, again}, NO_VALID_TARGETS));
    EXPECT_EQ(counts(), before);
}

TEST_F(Area_Commands, FailedCreationsAreSkippedAndDecideTheErrorOnlyWhenNothingWasMade) {
    // A command here tries three creations, which take the ids 0, 1 and 2 ahead. With {1} gone the
    // middle target fails and two tasks remain; with {0, 1, 2} gone none is made.
    struct Case {
        std::vector<u64> taken_ahead;  // task ids made unavailable, counted from the next one
        u64 count;                     // 0: the command fails
    } cases[] = {{{1}, 2}, {{0, 1, 2}, 0}};
    s64 row = 20;
    for (const Area_Kind& kind : AREA_KINDS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << kind.name << " " << c.count);
            // Three suitable tiles in a row of their own.
            row += 1;
            const world_tile start{10, row}, end{12, row};
            // Sowing needs bare tiles, so only the other two kinds get plants. Block ids such as
            // 1240 to 1242 for row 23 and 1250 to 1252 for row 24 cannot collide, as rows are ten
            // ids apart and three tiles wide.
            if (std::string(kind.name) == "gather")
                for (s64 x = 10; x <= 12; ++x) ripe_bush({x, row}, static_cast<block_id>(1000 + row * 10 + x));
            if (std::string(kind.name) == "reap")
                for (s64 x = 10; x <= 12; ++x) ripe_wheat({x, row}, static_cast<block_id>(1000 + row * 10 + x));
            for (u64 ahead : c.taken_ahead) take_task_id_ahead(ahead);
            reset_authoritative_host();
            const World_Counts before = counts();
            const PlayerCommand command = kind.make(start, end);
            const AuthoritativeCommandResult result = run(ACTOR, command);
            if (c.count == 0) {
                const AuthoritativeCommandError error = kind.name == std::string("sow")      ? SOW_TASK_CREATION_FAILED
                                                        : kind.name == std::string("gather") ? GATHER_TASK_CREATION_FAILED
                                                                                             : REAP_TASK_CREATION_FAILED;
                EXPECT_EQ(result, make_command_failure_result({ACTOR, command}, error));
                EXPECT_EQ(counts(), before) << "a sown wheat without its task is removed again";
            } else {
                ASSERT_TRUE(result.ok);
                EXPECT_EQ(result.count, c.count);
                EXPECT_EQ(queued_locations().back(), end);
                // A failed creation uses up its id all the same: the first task gets n, the middle
                // one fails on n + 1 and the last gets n + 2, so two below the last id is the task
                // at start.
                EXPECT_EQ(get_task(manager(ACTOR)->taskqueue.back() - 2)->location, start);
                if (std::string(kind.name) == "sow") {
                    EXPECT_EQ(get_block_from_pos({11, row}), nullptr) << "the wheat that got no task is gone";
                }
            }
            // At least three ids further on, the next case starts clear of the ids this one used
            // or made unavailable, so its offsets count from free ones again.
            world.task_ids.set(world.task_ids.peek() + 3);
        }
    }
}

TEST_F(Area_Commands, GatheringSkipsUnripeBushesAndBushesAnyPlayerIsGathering) {
    ripe_bush({1, 1}, 101);
    place<Bush>({2, 1}, 102)->bushstate = BUSH_STATE::GROWING;
    ripe_bush({3, 1}, 103);
    ripe_bush({1, 2}, 104);
    place<Wheat>({2, 2}, 105)->wheatstate = WHEAT_STATE::GROWN;  // no bush
    // OTHER gathers 101 already; its earlier gather of 103 is over.
    GatherTask active{};
    init_task_header(&active.task, manager(OTHER), OTHER, 0);
    active.bushid = 101;
    ASSERT_NE(task_add_root(manager(OTHER), active), nullptr);
    // Either way of ending must free the bush, so a task in each state is stored for 103.
    for (TASK_STATE over : {TASK_STATE::COMPLETED, TASK_STATE::CANCELLED}) {
        GatherTask done{};
        init_task_header(&done.task, manager(OTHER), OTHER, 0);
        done.bushid = 103;
        done.task.state = over;
        ASSERT_TRUE(task_storage_add(manager(OTHER)->tasks, done));
    }

    // The walk meets (1,1) with 101 taken, (2,1) unripe, (3,1) free, (1,2) free, (2,2) a wheat and
    // (3,2) empty, which leaves bushes 103 and 104 in that order.
    const AuthoritativeCommandResult result = run(ACTOR, make_gather_command({3, 2}, {1, 1}));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.count, 2u);
    EXPECT_EQ(result.value, 103u) << "the first bush in walk order that got a task";
    EXPECT_EQ(queued_locations(), (std::vector<world_tile>{{3, 1}, {1, 2}}));
    EXPECT_EQ(task_as<GatherTask>(get_task(manager(ACTOR)->taskqueue[0]))->bushid, 103u);
    EXPECT_EQ(changes_of(CommittedWorldObjectKind::TASK_TREE, CommittedWorldOperation::CREATE), 2);
    EXPECT_EQ(changes_of(CommittedWorldObjectKind::BLOCK, CommittedWorldOperation::CREATE), 0);

    // Now every ripe bush is someone's: nothing to do, for the actor and for anyone else.
    reset_authoritative_host();
    const World_Counts before = counts();
    for (player_id who : {ACTOR, OTHER}) {
        const PlayerCommand again = make_gather_command({1, 1}, {3, 2});
        EXPECT_EQ(run(who, again), make_command_failure_result({who, again}, NO_VALID_TARGETS));
    }
    EXPECT_EQ(counts(), before);

    // A finished task frees its bush again.
    get_task(manager(ACTOR)->taskqueue[0])->state = TASK_STATE::COMPLETED;
    // Only the task's state was changed and its root still sits in the actor's queue, so the state
    // alone decides. Bushes 101 and 104 remain taken, hence one task.
    const AuthoritativeCommandResult freed = run(OTHER, make_gather_command({1, 1}, {3, 2}));
    ASSERT_TRUE(freed.ok);
    EXPECT_EQ(freed.value, 103u);
    EXPECT_EQ(freed.count, 1u);
}

TEST_F(Area_Commands, ReapingTakesOnlyRipeFinishedWheatNoPlayerIsReaping) {
    ripe_wheat({1, 3}, 201);
    place<Wheat>({2, 3}, 202)->wheatstate = WHEAT_STATE::GROWING;
    Wheat* building = ripe_wheat({3, 3}, 203);
    // Being grown is not enough: a wheat whose block is still BUILDING, or DESTROYED like the next
    // one, is passed over although its wheatstate says GROWN.
    building->block.state = BLOCK_STATE::BUILDING;
    Wheat* destroyed = ripe_wheat({4, 3}, 204);
    destroyed->block.state = BLOCK_STATE::DESTROYED;
    ripe_wheat({5, 3}, 205);
    ripe_wheat({6, 3}, 206);
    ripe_bush({7, 3}, 207);
    ReapTask other{};
    init_task_header(&other.task, manager(OTHER), OTHER, 0);
    other.wheatid = 205;
    other.task.state = TASK_STATE::RUNNING;
    // The task goes into OTHER's storage without a queue entry and must still keep 205 from being
    // reaped: the duplicate rule cannot rely on the queues.
    ASSERT_TRUE(task_storage_add(manager(OTHER)->tasks, other));

    const AuthoritativeCommandResult result = run(ACTOR, make_reap_wheats_command({7, 3}, {1, 3}));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.value, 201u);
    EXPECT_EQ(result.count, 2u);
    EXPECT_EQ(queued_locations(), (std::vector<world_tile>{{1, 3}, {6, 3}}));
    EXPECT_EQ(task_as<ReapTask>(get_task(manager(ACTOR)->taskqueue[1]))->wheatid, 206u);
    EXPECT_EQ(find_active_reap_task_for_wheat(206), task_as<ReapTask>(get_task(manager(ACTOR)->taskqueue[1])));
    EXPECT_EQ(find_active_reap_task_for_wheat(0), nullptr);
}

}  // namespace
