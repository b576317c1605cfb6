// Walks that exist are found: a portal reached only round a row of trees, a first portal into a pen beside a
// second that leads on, a three-chunk route through a corridor, a goal beside a tree across a border, a way
// round through a neighbouring chunk, a maze; each held against the shortest walk over every READY chunk. Targets with no walk fail within the bounds on work, and the same request gives the same path.

#include "tests/game/navigation_test_world.h"

namespace {

using namespace navigation_test;

struct Detours : testing::Test {
    Test_World world;
    void SetUp() override { world.start(); }
    void TearDown() override { world.stop(); }
};

// A chunk with one column painted `what` from row `from` to row `to`, both included.
void paint_column(std::vector<std::string>* rows, s64 x, s64 from, s64 to, char what) {
    for (s64 y = from; y <= to; ++y) (*rows)[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = what;
}
void paint_row(std::vector<std::string>* rows, s64 y, s64 from, s64 to, char what) {
    for (s64 x = from; x <= to; ++x) (*rows)[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = what;
}

struct Painted {
    chunk_key key;
    std::vector<std::string> rows;
};

// A row of trees in chunk (0, 0) stands between the start and the border's eastern portals; the western ones
// are nearer, but lead into a pocket of chunk (0, 1) closed by trees.
std::vector<Painted> round_a_row_of_trees() {
    std::vector<std::string> south(32, std::string(32, '.'));
    paint_row(&south, 28, 20, 31, 'T');
    std::vector<std::string> north(32, std::string(32, '.'));
    paint_row(&north, 2, 0, 24, 'T');
    paint_column(&north, 25, 0, 2, 'T');
    return {{chunk_key(0, 0), south}, {chunk_key(0, 1), north}};
}

// Chunk (1, 0) is entered only at rows 5 and 30; row 5 leads into a pen.
std::vector<Painted> first_portal_into_a_pen() {
    std::vector<std::string> right(32, std::string(32, '.'));
    paint_column(&right, 0, 0, 31, '~');
    right[5][0] = '.';
    right[30][0] = '.';
    paint_row(&right, 4, 0, 2, '#');
    paint_row(&right, 6, 0, 2, '#');
    right[5][2] = '#';
    return {{chunk_key(0, 0), {}}, {chunk_key(1, 0), right}};
}

// The middle chunk is cut by a wall at row 15: its south half is closed to the east, its north half is a
// three-row corridor with water beyond.
std::vector<Painted> corridor_in_the_middle() {
    std::vector<std::string> middle(32, std::string(32, '.'));
    paint_row(&middle, 15, 0, 31, '#');
    paint_column(&middle, 31, 0, 14, '#');
    for (s64 y = 19; y < 32; ++y) paint_row(&middle, y, 0, 31, '~');
    return {{chunk_key(0, 0), {}}, {chunk_key(1, 0), middle}, {chunk_key(2, 0), {}}};
}

// A tree at (40, 10), walled on three sides; chunk (1, 0) is entered at rows 3 (into a pen) and 28.
std::vector<Painted> tree_across_the_border() {
    std::vector<std::string> right(32, std::string(32, '.'));
    paint_column(&right, 0, 0, 31, '~');
    right[3][0] = '.';
    right[28][0] = '.';
    paint_row(&right, 2, 0, 2, '#');
    paint_row(&right, 4, 0, 2, '#');
    right[3][2] = '#';
    right[9][8] = '#';
    right[10][7] = '#';
    right[10][8] = 'T';
    right[11][8] = '#';
    return {{chunk_key(0, 0), {}}, {chunk_key(1, 0), right}};
}

// A lake from south to north through chunk (0, 0); its two shores meet only through chunk (0, 1).
std::vector<Painted> round_a_lake_through_the_next_chunk() {
    std::vector<std::string> lake(32, std::string(32, '.'));
    for (s64 y = 0; y < 32; ++y) paint_row(&lake, y, 10, 20, '~');
    return {{chunk_key(0, 0), lake}, {chunk_key(0, 1), {}}};
}

// The same lake with a tree on its eastern shore.
std::vector<Painted> a_tree_across_the_lake() {
    std::vector<Painted> chunks = round_a_lake_through_the_next_chunk();
    chunks[0].rows[5][25] = 'T';
    return chunks;
}

// The maze, in which the search that expanded tiles again ran out of steps on the way.
std::vector<Painted> a_maze() { return {{chunk_key(0, 0), MAZE}}; }

TEST_F(Detours, WalksThatExistAreFoundAndShortest) {
    const struct {
        const char* what;
        std::vector<Painted> (*chunks)();
        world_tile start;
        world_tile target;
        bool beside;  // the interaction path to the target or a tile beside it
        world_tile reached;
    } cases[] = {
        {"a portal reachable only round a row of trees", round_a_row_of_trees, {25, 20}, {28, 45}, false, {28, 45}},
        {"a first portal into a pen, a second that leads on", first_portal_into_a_pen, {20, 8}, {50, 8}, false, {50, 8}},
        {"three chunks, the middle one a corridor", corridor_in_the_middle, {5, 5}, {70, 5}, false, {70, 5}},
        {"a goal beside a tree across the border", tree_across_the_border, {10, 10}, {40, 10}, true, {41, 10}},
        {"round a lake through the next chunk", round_a_lake_through_the_next_chunk, {5, 5}, {25, 5}, false, {25, 5}},
        {"a goal beside a tree across the lake", a_tree_across_the_lake, {5, 5}, {25, 5}, true, {25, 6}},
        {"a maze", a_maze, {31, 27}, {11, 4}, false, {11, 4}},
    };
    for (const auto& c : cases) {
        world.stop();
        world.start();
        for (const Painted& chunk : c.chunks()) painted_chunk(chunk.key, chunk.rows);

        Log_Capture capture;
        const auto search = [&] {
            if (c.beside) return find_interaction_path(c.start, c.target, 0, false);
            PathResult found = find_path(c.start, c.target);
            return InteractionPathResult{std::move(found.path), found.found ? c.target : world_tile(0, 0), found.found};
        };
        const InteractionPathResult got = search();
        ASSERT_TRUE(got.found) << c.what << "\n" << capture.text();
        EXPECT_EQ(got.reached, c.reached) << c.what;
        EXPECT_EQ(walk_fault(got.path, c.start, c.reached), "") << c.what;
        EXPECT_NEAR(walk_length(got.path), shortest_walk(c.start, c.reached), 1e-3) << c.what;
        EXPECT_FALSE(capture.contains("took too long")) << c.what << "\n" << capture.text();
        EXPECT_FALSE(capture.contains("failed")) << c.what << ": a walk that exists is planned without a failed stitch\n"
                                                 << capture.text();

        // The rules that kept one portal per border and expanded tiles again gave up on every one of these.
        Oracle old_rules;
        const Oracle::Search old = c.beside ? old_rules.interaction_path(c.start, c.target, 0, false)
                                            : old_rules.find_path(c.start, c.target);
        EXPECT_FALSE(old.found) << c.what;

        const InteractionPathResult again = search();
        EXPECT_EQ(again.path, got.path) << c.what << ": the same request, the same path";
    }
}

TEST_F(Detours, TargetsWithoutAWalkFailWithinTheBoundsOnWork) {
    // A pen across the border, a pen in the start's chunk, and an island across a lake.
    std::vector<std::string> left(32, std::string(32, '.'));
    paint_row(&left, 20, 0, 31, '~');
    paint_row(&left, 8, 8, 12, '#');
    paint_row(&left, 12, 8, 12, '#');
    paint_column(&left, 8, 8, 12, '#');
    paint_column(&left, 12, 8, 12, '#');
    std::vector<std::string> right(32, std::string(32, '.'));
    paint_row(&right, 4, 4, 8, 'T');
    paint_row(&right, 8, 4, 8, 'T');
    paint_column(&right, 4, 4, 8, 'T');
    paint_column(&right, 8, 4, 8, 'T');
    painted_chunk(chunk_key(0, 0), left);
    painted_chunk(chunk_key(1, 0), right);
    painted_chunk(chunk_key(1, 1));
    std::vector<std::string> north_west(32, std::string(32, '.'));
    paint_column(&north_west, 31, 0, 31, '~');
    painted_chunk(chunk_key(0, 1), north_west);

    const struct {
        const char* what;
        world_tile start;
        world_tile end;
        std::string last_line;
    } cases[] = {
        {"a pen across the border", {3, 3}, {38, 6}, "hierarchical path failed: final local segment start=(3, 3) end=(38, 6) current=(3, 3) end_chunk=(1, 0)"},
        {"a pen in the start's chunk", {3, 3}, {10, 10}, "local path failed: start=(3, 3) end=(10, 10) chunk=(0, 0) tiles=0"},
        {"out of a pen", {10, 10}, {40, 3}, "hierarchical path failed: no local portal segment start=(10, 10) end=(40, 3) current=(10, 10) from_chunk=(0, 0) to_chunk=(1, 0)"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(shortest_walk(c.start, c.end), std::numeric_limits<f64>::infinity()) << c.what;
        Log_Capture capture;
        const NavigationCounts before = navigation_counts_on_this_thread();
        const PathResult got = find_path(c.start, c.end);
        const NavigationCounts after = navigation_counts_on_this_thread();
        EXPECT_FALSE(got.found) << c.what;
        EXPECT_TRUE(got.path.empty()) << c.what;
        const std::vector<std::string> lines = pathfinding_messages(capture);
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines.back(), c.last_line) << c.what;
        EXPECT_FALSE(capture.contains("took too long")) << c.what;
        // Each tile search expands a tile at most once; the failure is proved by a few tile searches and
        // a look at the handful of chunks around the ends, not by a flood of the world.
        EXPECT_LE(after.tile_steps - before.tile_steps, (after.tile_searches - before.tile_searches) * CHUNK_TILE_COUNT) << c.what;
        EXPECT_LE(after.tile_searches - before.tile_searches, 2) << c.what;
        EXPECT_LE(after.chunks_labelled - before.chunks_labelled, 4) << c.what;
        EXPECT_LE(after.region_steps - before.region_steps, 8) << c.what;
    }
}

}  // namespace
