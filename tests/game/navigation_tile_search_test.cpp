// The tile search: its heap, the start and goal rules, a goal that cannot be reached, and paths on hand-made
// mazes against the shortest walk and the literal transcription of the rules.

#include "game/navigation/path_heap.h"
#include "tests/game/navigation_test_world.h"

#include <random>

namespace {

using namespace navigation_test;

// The fixture starts a world for the tests that paint chunks and search them. The heap, path
// segment and goal list tests use plain TEST because they work on values alone and need no loaded
// tiles.
struct Tile_Search : testing::Test {
    Test_World world;
    void SetUp() override { world.start(); }
    void TearDown() override { world.stop(); }
};

// A refused goal fails the calling test, so a case with more goals than the list holds cannot
// quietly run with fewer. EXPECT is used because ASSERT returns without a value and would not
// compile in a function that returns one.
GoalList goals_of(std::initializer_list<world_tile> tiles) {
    GoalList goals;
    for (world_tile tile : tiles) EXPECT_TRUE(goal_list_add(&goals, tile));
    return goals;
}

// Both heaps get the same random operations: about half insert, a quarter extract and a quarter
// lower a score. An insert also replaces the drawn operation whenever the literal heap is empty,
// so extraction here always has an item to give.
TEST(Path_Heap, ExtractsInTheOrderOfTheLiteralHeapWhileScoresFallUnderIt) {
    // Scores are drawn from a few values so that ties are common, and some fall after insertion.
    std::mt19937_64 random(7);
    for (int round = 0; round < 200; ++round) {
        // One score table serves both heaps. Changing it moves nothing inside either heap, so
        // items can sit out of order until a later insert or extract passes them. The heaps must
        // then still make the same comparisons and swaps, not merely return some smallest item.
        Oracle::Table scores;
        Oracle::Heap literal;
        PathHeap<vec2l> heap;
        // The table is captured by reference so that the heap sees each score as it stands at the
        // moment of comparison. A copy would freeze the scores and part the two heaps.
        const auto f = [&scores](vec2l item) { return Oracle::score(scores, item); };
        for (int op = 0; op < 300; ++op) {
            const int what = static_cast<int>(random() % 4);
            if (what < 2 || literal.items.empty()) {
                // With only 40 possible items, the same one is often in the heap several times.
                // All its copies share one score, because the table is keyed by the item.
                const vec2l item{static_cast<s64>(random() % 40), 0};
                // One insert in five leaves the table alone, so the item goes in with an older
                // score or with none recorded. The others may raise or lower the score of copies
                // already in the heap.
                if (random() % 5 != 0) scores[item] = static_cast<f32>(random() % 6);
                literal.insert(item, scores);
                ASSERT_EQ(heapinsert(&heap, item, f), 0);
            } else if (what == 2) {
                vec2l got{};
                ASSERT_EQ(heapextract(&heap, f, &got), 0);
                EXPECT_EQ(got, literal.extract(scores)) << "round " << round << " op " << op;
            } else {
                const vec2l item{static_cast<s64>(random() % 40), 0};
                // The count test comes first because indexing the table with an absent item would
                // add it with score 0. Scores stop falling at 0.
                if (scores.count(item) && scores[item] > 0) scores[item] -= 1;
            }
            ASSERT_EQ(heap.count, static_cast<s64>(literal.items.size()));
        }
        // What is left is compared slot by slot, so the inner layout has to match as well, not
        // only the order in which items came out.
        for (s64 i = 0; i < heap.count; ++i) EXPECT_EQ(heap.items[i], literal.items[static_cast<std::size_t>(i)]);
        heapdestroy(&heap);
        EXPECT_EQ(heap.count, 0);
        EXPECT_EQ(heap.capacity, 0);
        EXPECT_EQ(heap.items, nullptr);
    }
}

// Traced through the array: three inserts leave 0, 1, 2. Extracting 0 moves 2 to the top, giving
// 2, 1, and since equal scores do not swap, 2 comes out before 1.
TEST(Path_Heap, EqualScoresNeverSwapAndAnEmptyHeapGivesNothing) {
    PathHeap<int> heap;
    const auto flat = [](int) { return 1.0f; };
    int got = -1;
    EXPECT_EQ(heapextract(&heap, flat, &got), -1);
    for (int i = 0; i < 3; ++i) heapinsert(&heap, i, flat);
    EXPECT_EQ(heap.capacity, 16);
    const int expected[] = {0, 2, 1};  // the last item moves to the top and stays: its children are no smaller
    for (int want : expected) {
        ASSERT_EQ(heapextract(&heap, flat, &got), 0);
        EXPECT_EQ(got, want);
    }
    // The three extractions emptied the heap, so these items start from a count of 0. Sixteen fill
    // the capacity and the seventeenth makes it grow to 32.
    for (int i = 0; i < 17; ++i) heapinsert(&heap, i, flat);
    EXPECT_EQ(heap.capacity, 32);
    heapdestroy(&heap);
    // The layout counts from 0: the children of slot i are 2i + 1 and 2i + 2, and the parent is (i
    // - 1) / 2 rounded down. Slots 5 and 6 are therefore both children of slot 2.
    EXPECT_EQ(heap_parent_index(5), 2u);
    EXPECT_EQ(heap_parent_index(6), 2u);
    EXPECT_EQ(heap_right_child_index(2), 6u);
}

// A segment runs from its goal back to its start, so it is appended from its last tile to its
// first. In the first case the segment's start A is already the end of the forward path and is not
// added twice, which is how neighbouring segments join.
TEST(Path_Segments, AppendAndReverse) {
    const world_tile A(1, 0), B(2, 0), C(3, 0), X(0, 0);
    const struct {
        Path forward;
        Path segment;
        Path expected;
    } cases[] = {
        {{X, A}, {C, B, A}, {X, A, B, C}},
        {{}, {C, B, A}, {A, B, C}},
        {{X}, {}, {X}},
        {{X}, {C, C, B, B}, {X, B, C}},  // tiles repeated in a row appear once
    };
    for (const auto& c : cases) {
        Path forward = c.forward;
        append_path_segment_forward(&forward, c.segment);
        EXPECT_EQ(forward, c.expected);
    }
    EXPECT_EQ(reverse_forward_path({}), Path{});
    const Path forward{A, B, C};
    EXPECT_EQ(reverse_forward_path(forward), (Path{C, B, A}));
    EXPECT_EQ(forward, (Path{A, B, C})) << "the given path is left alone";
}

TEST(Goal_List, HoldsEightAndNoNinth) {
    GoalList goals;
    for (s64 i = 0; i < 8; ++i) EXPECT_TRUE(goal_list_add(&goals, world_tile(i, 0)));
    EXPECT_FALSE(goal_list_add(&goals, world_tile(8, 0)));
    EXPECT_EQ(goals.count, 8);
    // The goals are (0, 0) to (7, 0), so the nearest to (0, 3) is (0, 0), 3 tiles away. With no
    // goals the result is the largest f32, which no real distance can undercut.
    EXPECT_EQ(nearest_goal_distance(world_tile(0, 3), goals), 3.0f);
    EXPECT_EQ(nearest_goal_distance(world_tile(0, 3), GoalList{}), std::numeric_limits<f32>::max());
    EXPECT_EQ(distance(world_tile(0, 0), world_tile(3, 4)), 5.0f);
    EXPECT_EQ(distance(world_tile(7, 7), world_tile(7, 7)), 0.0f);
}

TEST_F(Tile_Search, StartAndGoalRules) {
    // A column is x and a row is y. The cases below show the letters at work: # is a wall at (1,
    // 0), ~ water at (3, 0), b a bed at (4, 0), w wheat at (2, 1) and d destroyed wheat at (3, 1).
    painted_chunk(chunk_key(0, 0), {
                                       ".#.~b",
                                       "#.wd.",
                                   });
    // This chunk is loaded so that goals such as (32, 0) lie on existing ground. They fail because
    // the search stays in the chunk of its start, not because their chunk is absent.
    painted_chunk(chunk_key(1, 0));
    // The tiles are already grass, so only the generation state can make the search from (3, 33)
    // fail.
    Chunk* generating = init_chunk(chunk_key(0, 1));
    generating->tiles.fill(TILE_TYPE::GRASS);
    generating->generation_state = ChunkGenerationState::GENERATING_TILES;

    // Expected paths run from goal to start. A failed search leaves the path empty and reached at
    // (0, 0), so found is what tells failure from a goal at the origin. The two bed cases differ
    // on purpose: a search may leave a bed but not end on one.
    const struct {
        const char* what;
        world_tile start;
        GoalList goals;
        bool found;
        Path path;
        world_tile reached;
    } cases[] = {
        {"a start that is a goal", {0, 0}, goals_of({{0, 0}}), true, {{0, 0}}, {0, 0}},
        {"a diagonal between two blocked tiles", {0, 0}, goals_of({{1, 1}}), true, {{1, 1}, {0, 0}}, {1, 1}},
        {"a goal on a wall", {0, 0}, goals_of({{1, 0}}), false, {}, {0, 0}},
        {"a goal on water", {2, 0}, goals_of({{3, 0}}), false, {}, {0, 0}},
        {"a goal on wheat", {1, 1}, goals_of({{2, 1}}), true, {{2, 1}, {1, 1}}, {2, 1}},
        {"a goal on destroyed wheat", {1, 1}, goals_of({{3, 1}}), true, {{3, 1}, {2, 1}, {1, 1}}, {3, 1}},
        {"a start on a bed", {4, 0}, goals_of({{4, 1}}), true, {{4, 1}, {4, 0}}, {4, 1}},
        {"a goal on a bed", {4, 1}, goals_of({{4, 0}}), false, {}, {0, 0}},
        {"a start on water", {3, 0}, goals_of({{4, 1}}), false, {}, {0, 0}},
        {"goals only in other chunks", {0, 0}, goals_of({{32, 0}, {33, 5}}), false, {}, {0, 0}},
        {"a goal of another chunk passed over", {2, 2}, goals_of({{40, 2}, {5, 2}}), true,
         {{5, 2}, {4, 2}, {3, 2}, {2, 2}}, {5, 2}},
        {"a start in a generating chunk", {3, 33}, goals_of({{3, 34}}), false, {}, {0, 0}},
        {"a start in an unloaded chunk", {-3, 3}, goals_of({{-3, 4}}), false, {}, {0, 0}},
        {"far keys", {s64(1) << 58, -(s64(1) << 58)}, goals_of({{(s64(1) << 58) + 1, -(s64(1) << 58)}}), false, {}, {0, 0}},
    };
    for (const auto& c : cases) {
        Log_Capture capture;
        const TileSearchResult got = a_star_multi_goal(c.start, c.goals);
        EXPECT_EQ(got.found, c.found) << c.what;
        EXPECT_EQ(got.path, c.path) << c.what;
        EXPECT_EQ(got.reached, c.reached) << c.what;
        EXPECT_TRUE(capture.lines().empty()) << c.what << ": only the step limit logs";
    }
}

// The right-hand goal is listed first and still loses, so the order of the goal list does not
// settle the tie.
TEST_F(Tile_Search, OfTwoGoalsTheOneTakenFirstFromTheOpenSetWins) {
    painted_chunk(chunk_key(0, 0));
    // Both goals lie 3 tiles away; the neighbour order reaches the left one first.
    const TileSearchResult got = a_star_multi_goal(world_tile(10, 10), goals_of({{13, 10}, {7, 10}}));
    ASSERT_TRUE(got.found);
    EXPECT_EQ(got.reached, world_tile(7, 10));
    Oracle oracle;
    EXPECT_EQ(got.path, oracle.a_star_multi_goal(world_tile(10, 10), {{13, 10}, {7, 10}}).path);
}

TEST_F(Tile_Search, AGoalThatCannotBeReachedCostsOneExpansionPerReachableTile) {
    // The goal is walkable but walled in, so the search floods the rest of the chunk. Expanding tiles again
    // used to take it past 1024 steps on this open chunk, and it gave up with a warning.
    painted_chunk(chunk_key(0, 0), {
                                       "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
                                       "                   ###",
                                       "                   #.#",
                                       "                   ###",
                                   });
    Log_Capture capture;
    // The counter keeps running on this thread, so the test measures the difference across one
    // search. The 9 tiles taken off are the eight walls of the pen and the goal inside it, leaving
    // 1015 of 1024.
    const NavigationCounts before = navigation_counts_on_this_thread();
    const TileSearchResult got = a_star_multi_goal(world_tile(0, 0), goals_of({{20, 20}}));
    EXPECT_FALSE(got.found);
    EXPECT_TRUE(got.path.empty());
    EXPECT_EQ(navigation_counts_on_this_thread().tile_steps - before.tile_steps, CHUNK_TILE_COUNT - 9)
        << "each tile outside the pen once";
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
    Oracle old_rules;
    old_rules.a_star(world_tile(0, 0), world_tile(20, 20));
    ASSERT_EQ(old_rules.lines.size(), 1u);
    EXPECT_TRUE(old_rules.lines[0].starts_with("A* (multi-goal) took too long: start=(0, 0) goals=[(20, 20)] steps=1025"));

    // A small pen runs out of open tiles at once: no line either.
    capture.clear();
    // The start's pen is just (64, 0) and (65, 0): walls close it to the right and below, and the
    // chunk's edge closes the other sides.
    painted_chunk(chunk_key(2, 0), {"..#", "###", "", "      .."});
    EXPECT_FALSE(a_star(world_tile(64, 0), world_tile(70, 3)).found);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Tile_Search, HandMadeMazesFindWhatIsReachableNoLongerThanTheLiteralRules) {
    painted_chunk(chunk_key(0, 0), MAZE);
    painted_chunk(chunk_key(-1, -1), {"", "", "..~~~~~~~~~~~~~~~~~~~~~~~~~~~~..", "..~............................~",
                                      "..~.~~~~~~~~~~~~~~~~~~~~~~~~~~~~", "..~.............................",
                                      "..~~~~~~~~~~~~~~~~~~~~~~~~~~~~~."});
    std::mt19937_64 random(11);
    Oracle oracle;
    s64 old_rules_gave_up = 0;
    s64 same_path = 0;
    s64 compared = 0;
    for (const chunk_key key : {chunk_key(0, 0), chunk_key(-1, -1)}) {
        for (int i = 0; i < 400; ++i) {
            // Tiles are drawn without regard to what stands on them, so starts and goals on
            // blocked tiles occur too. The braces fix the order of the draws, x before y, which
            // keeps the sequence the same under every compiler.
            const auto tile = [&] {
                return chunk_tile_to_world_tile(key, {static_cast<s64>(random() % 32), static_cast<s64>(random() % 32)});
            };
            const world_tile start = tile();
            std::vector<world_tile> goal_tiles;
            GoalList goals;
            const int goal_count = 1 + static_cast<int>(random() % 3);
            for (int g = 0; g < goal_count; ++g) {
                goal_tiles.push_back(tile());
                goal_list_add(&goals, goal_tiles.back());
            }
            Log_Capture capture;
            oracle.lines.clear();
            const Oracle::Search expected = oracle.a_star_multi_goal(start, goal_tiles);
            const TileSearchResult got = a_star_multi_goal(start, goals);
            // The chunks touch only at a corner, so a walk between two tiles stays in their chunk.
            f64 nearest = std::numeric_limits<f64>::infinity();
            // The expected answer comes from a separate shortest walk, because the literal rules
            // can run out of steps on a reachable goal. If no goal can be walked to, nearest stays
            // infinite and the search must report not found.
            for (world_tile goal : goal_tiles)
                if (world_tile_to_chunk_key(goal) == key) nearest = std::min(nearest, shortest_walk(start, goal));
            const std::string what = sprint("% %", start, goal_tiles);
            ASSERT_EQ(got.found, nearest < std::numeric_limits<f64>::infinity()) << what;
            EXPECT_TRUE(capture.lines().empty()) << what << capture.text();
            if (!got.found) continue;
            ASSERT_EQ(walk_fault(got.path, start, got.reached), "") << what;
            EXPECT_NEAR(walk_length(got.path), nearest, 1e-3) << what;
            // The search has already found a sound path here, so a failure of the literal rules
            // means they gave up on a reachable goal. Such rounds have no path to compare.
            if (!expected.found) {
                old_rules_gave_up += 1;
                continue;
            }
            // Where the literal rules found a path this one is as short.
            EXPECT_LE(walk_length(got.path), walk_length(expected.path) + 1e-3) << what;
            same_path += got.path == expected.path;
            compared += 1;
        }
    }
    // This guards the mazes themselves: if they became too easy for the literal rules to run out
    // of steps, the test would no longer cover that difference.
    EXPECT_GT(old_rules_gave_up, 5) << "the literal rules ran out of steps on these mazes";
    // Ties between equally short paths may fall otherwise, but mostly they fall alike.
    EXPECT_GT(same_path * 2, compared) << same_path << " of " << compared;
}

}  // namespace
