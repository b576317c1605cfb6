// Paths across chunks: portals, chunk routes, the portal choice, stitched paths with their lines, and
// interaction paths; on hand-made chunks, and on generated ones against the shortest walk and the literal
// transcription of the rules.

#include "game/chunk/terrain.h"
#include "game/chunk/world_tile_chance.h"
#include "game/object/entity_storage.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "tests/game/navigation_test_world.h"

#include <random>

namespace {

using namespace navigation_test;

// The world is started and stopped around each test, so chunks painted in one test do not reach
// the next. A test that needs several maps restarts it itself, and Generated_Paths runs this
// set-up before its own.
struct Paths : testing::Test {
    Test_World world;
    void SetUp() override { world.start(); }
    void TearDown() override { world.stop(); }
};

// A column of water at local x, all 32 rows.
std::vector<std::string> column(s64 x, char what) {
    // The outer index is local y and the character index local x, so changing one character per
    // row draws a line from south to north. The tile kind is the caller's: '#' makes a wall just
    // as '~' makes water.
    std::vector<std::string> rows(32, std::string(32, '.'));
    for (std::string& row : rows) row[static_cast<std::size_t>(x)] = what;
    return rows;
}

TEST_F(Paths, PortalsAndRoutesBetweenChunks) {
    painted_chunk(chunk_key(0, 0));
    painted_chunk(chunk_key(1, 1));
    // Only the first tiles of the western border are given: (32, 0) is water, (32, 1) a wall and
    // (32, 2) wheat. The first open crossing from chunk (0, 0) is therefore at row 2.
    painted_chunk(chunk_key(1, 0), {"~", "#", "w"});
    // This neighbour is filled with walkable grass but left in FINALIZING, so finding no portals
    // or route to it below can only come from its state, not from its tiles.
    Chunk* generating = init_chunk(chunk_key(-1, 0));
    generating->tiles.fill(TILE_TYPE::GRASS);
    generating->generation_state = ChunkGenerationState::FINALIZING;

    // Portals are listed in ascending order along the border, with from_tile in the chunk passed
    // first. Thirty entries from row 2 to row 31 leave no gap between them.
    const PortalList east = find_portals_between_chunks(chunk_key(0, 0), chunk_key(1, 0));
    ASSERT_EQ(east.count, 30) << "water and a wall cut two of the 32 pairs; wheat does not";
    EXPECT_EQ(east.portals[0].from_tile, world_tile(31, 2));
    EXPECT_EQ(east.portals[0].to_tile, world_tile(32, 2));
    EXPECT_EQ(east.portals[29].from_tile, world_tile(31, 31));
    // Swapping the arguments swaps the two tiles of a portal and leaves the order and the count
    // alone.
    const PortalList west = find_portals_between_chunks(chunk_key(1, 0), chunk_key(0, 0));
    ASSERT_EQ(west.count, 30);
    EXPECT_EQ(west.portals[0].from_tile, world_tile(32, 2));
    EXPECT_EQ(west.portals[0].to_tile, world_tile(31, 2));
    // Across a north-south border the index runs along x: portal 3 is at x = 32 + 3 = 35 and leads
    // from y = 31 to y = 32.
    const PortalList north = find_portals_between_chunks(chunk_key(1, 0), chunk_key(1, 1));
    ASSERT_EQ(north.count, 32);
    EXPECT_EQ(north.portals[3].from_tile, world_tile(35, 31));
    EXPECT_EQ(north.portals[3].to_tile, world_tile(35, 32));

    EXPECT_EQ(find_portals_between_chunks(chunk_key(0, 0), chunk_key(1, 1)).count, 0) << "corner only";
    EXPECT_EQ(find_portals_between_chunks(chunk_key(0, 0), chunk_key(0, 0)).count, 0) << "itself";
    EXPECT_EQ(find_portals_between_chunks(chunk_key(0, 0), chunk_key(-1, 0)).count, 0) << "not READY";
    EXPECT_EQ(find_portals_between_chunks(chunk_key(0, 0), chunk_key(0, -1)).count, 0) << "not loaded";
    EXPECT_TRUE(chunks_share_traversable_portal(chunk_key(0, 0), chunk_key(1, 0)));
    EXPECT_FALSE(chunks_share_traversable_portal(chunk_key(0, 0), chunk_key(1, 1)));

    // The estimate is the straight-line distance in chunks, sqrt(3 * 3 + 4 * 4) = 5; counting
    // steps along the two axes would give 7.
    EXPECT_EQ(chunk_path_h(chunk_key(0, 0), chunk_key(3, 4)), 5.0f);
    // The two chunks touch only at a corner, which is no portal, and chunk (0, 1) is not loaded,
    // so the one possible route goes through (1, 0).
    const ChunkRouteResult route = find_chunk_path(chunk_key(0, 0), chunk_key(1, 1));
    ASSERT_TRUE(route.found);
    EXPECT_EQ(route.route, (ChunkRoute{chunk_key(1, 1), chunk_key(1, 0), chunk_key(0, 0)})) << "destination first";
    EXPECT_FALSE(find_chunk_path(chunk_key(0, 0), chunk_key(-1, 0)).found);
    EXPECT_TRUE(find_chunk_path(chunk_key(0, 0), chunk_key(-1, 0)).route.empty());

    // A READY chunk reaches itself whatever its tiles; one that is not READY does not.
    painted_chunk(chunk_key(5, 5), std::vector<std::string>(32, std::string(32, '~')));
    EXPECT_TRUE(generated_chunk_route_exists(chunk_key(5, 5), chunk_key(5, 5)));
    EXPECT_FALSE(generated_chunk_route_exists(chunk_key(-1, 0), chunk_key(-1, 0)));
    // Both chunks are READY, but no loaded chunk joins (5, 5) to the others, so being READY is not
    // enough for a route.
    EXPECT_FALSE(generated_chunk_route_exists(chunk_key(5, 5), chunk_key(1, 1)));
    EXPECT_TRUE(generated_chunk_route_exists(chunk_key(1, 1), chunk_key(0, 0)));
}

TEST_F(Paths, WaterOrWallsAlongABorderCutTheRoute) {
    for (const char what : {'~', '#'}) {
        // Restarting gives each barrier an empty world, so the wall round does not depend on
        // chunks painted for the water round.
        world.stop();
        world.start();
        // Local column 31 is the border column of chunk (0, 0). Blocking one tile of a pair is
        // enough to lose the portal, so chunk (1, 0) can stay open and there is still no crossing.
        painted_chunk(chunk_key(0, 0), column(31, what));
        painted_chunk(chunk_key(1, 0));
        Log_Capture capture;
        EXPECT_FALSE(find_chunk_path(chunk_key(0, 0), chunk_key(1, 0)).found) << what;
        // Both end tiles are walkable, so the request gets past the checks on its ends and fails
        // on the chunk route, which is the reason the line below must give.
        const PathResult got = find_path(world_tile(0, 0), world_tile(40, 0));
        EXPECT_FALSE(got.found);
        // The capture was already running during the find_chunk_path call, so expecting exactly
        // one line also checks that a failed route search adds no pathfinding line of its own.
        EXPECT_EQ(pathfinding_messages(capture),
                  std::vector<std::string>{"hierarchical path failed: no generated chunk route start=(0, 0) end=(40, 0) "
                                           "start_chunk=(0, 0) end_chunk=(1, 0)"});
    }
}

TEST_F(Paths, AThreeChunkPathLogsItsRouteTwoStitchesAndItsSuccess) {
    painted_chunk(chunk_key(0, 0));
    painted_chunk(chunk_key(1, 0));
    painted_chunk(chunk_key(2, 0));
    Log_Capture capture;
    const PathResult got = find_path(world_tile(30, 5), world_tile(66, 5));
    ASSERT_TRUE(got.found);
    // Paths are stored goal first, so the expected tiles run from x = 66 down to the start at x =
    // 30, both ends included.
    Path expected;
    for (s64 x = 66; x >= 30; --x) expected.push_back(world_tile(x, 5));
    EXPECT_EQ(got.path, expected);
    // local_len counts the tiles walked inside the chunk being left, including the exit but not
    // the entry, which opens the next segment. Here 30..31 gives 2, 32..63 gives 32 and the last
    // stretch 64..66 gives 3, together the 37 tiles of the last line.
    EXPECT_EQ(pathfinding_messages(capture),
              (std::vector<std::string>{
                  "hierarchical chunk route: start=(30, 5) end=(66, 5) start_chunk=(0, 0) end_chunk=(2, 0) chunks=3",
                  "portal stitch: from_chunk=(0, 0) to_chunk=(1, 0) current=(30, 5) exit=(31, 5) entry=(32, 5) local_len=2 portals=32",
                  "portal stitch: from_chunk=(1, 0) to_chunk=(2, 0) current=(32, 5) exit=(63, 5) entry=(64, 5) local_len=32 portals=32",
                  "hierarchical path succeeded: start=(30, 5) end=(66, 5) chunks=3 tiles=37",
              }));
}

// A path found traces itself at the debug level only (the log's default leaves it out, as every walk
// finds one); why a path was not found is still said at the verbose level.
TEST_F(Paths, BelowTheDebugLevelOnlyPathsNotFoundAreLogged) {
    painted_chunk(chunk_key(0, 0));
    painted_chunk(chunk_key(1, 0));
    painted_chunk(chunk_key(2, 0));
    // A loaded, painted chunk of nothing but water: a target in it is refused because of its tile,
    // not because its chunk is absent.
    painted_chunk(chunk_key(0, 1), std::vector<std::string>(32, std::string(32, '~')));
    // The wall stands at world x = 3 * 32 + 10 = 106, between the start at x = 99 and the end at x
    // = 116. It fills all 32 rows and no neighbouring chunk is loaded, so there is no way round.
    painted_chunk(chunk_key(3, 3), column(10, '#'));
    struct Case {
        const char* name;
        world_tile start;
        world_tile end;
        // The count at the debug level includes the verbose lines. A failure thus has 1 here and
        // the same single line in verbose_lines, while the three-chunk walk has 4: the route, two
        // stitches and the success.
        std::size_t debug_lines;
        std::vector<std::string> verbose_lines;
    };
    const Case cases[] = {
        {"three chunks", world_tile(30, 5), world_tile(66, 5), 4, {}},
        {"within a chunk", world_tile(3, 5), world_tile(9, 5), 1, {}},
        {"across a wall", world_tile(99, 101), world_tile(116, 101), 1,
         {"local path failed: start=(99, 101) end=(116, 101) chunk=(3, 3) tiles=0"}},
        {"into water", world_tile(3, 5), world_tile(3, 40), 1,
         {"path rejected: end tile is not traversable/generated start=(3, 5) end=(3, 40) start_chunk=(0, 0) end_chunk=(0, 1)"}},
    };
    for (const Case& c : cases) {
        // Declared outside the block so that the lines outlive the first capture, which has to end
        // before the second one opens at the other level.
        std::vector<std::string> verbose;
        {
            Log_Capture capture(VERBOSE);
            find_path(c.start, c.end);
            verbose = pathfinding_messages(capture);
        }
        Log_Capture capture(VERY_VERBOSE);
        find_path(c.start, c.end);
        EXPECT_EQ(c.debug_lines, pathfinding_messages(capture).size()) << c.name;
        EXPECT_EQ(c.verbose_lines, verbose) << c.name;
    }
}

TEST_F(Paths, PortalChoiceEdges) {
    painted_chunk(chunk_key(0, 0));
    painted_chunk(chunk_key(1, 0), column(0, '~'));
    // Only rows 4 and 8 cross; from (31, 6) both cost the same, so the lower index wins.
    Chunk* right = get_chunk(chunk_key(1, 0));
    // The border column was painted as water, so these two tiles are the only crossings left,
    // which is why the lines below report portals=2.
    right->tiles[static_cast<std::size_t>(local_tile_index({0, 4}))] = TILE_TYPE::GRASS;
    right->tiles[static_cast<std::size_t>(local_tile_index({0, 8}))] = TILE_TYPE::GRASS;
    Log_Capture capture;
    // Rows 4 and 8 both lie 2 steps from the start at row 6 and equally far from the target at
    // (40, 6), so nothing but the portal order separates them.
    const PortalSegment tie = choose_portal_segment(world_tile(31, 6), chunk_key(0, 0), chunk_key(1, 0), world_tile(40, 6));
    ASSERT_TRUE(tie.found);
    EXPECT_EQ(tie.entry, world_tile(32, 4));
    // The segment is goal first like a full path: the exit tile is at the front and the current
    // tile at the back. The entry tile is returned apart from it, so joining segments does not
    // repeat a tile.
    EXPECT_EQ(tie.segment.front(), world_tile(31, 4));
    EXPECT_EQ(tie.segment.back(), world_tile(31, 6));

    // Standing on the chosen portal's border tile: a one-tile segment.
    const PortalSegment on = choose_portal_segment(world_tile(31, 8), chunk_key(0, 0), chunk_key(1, 0), world_tile(40, 8));
    ASSERT_TRUE(on.found);
    EXPECT_EQ(on.segment, (Path{world_tile(31, 8)}));
    EXPECT_EQ(on.entry, world_tile(32, 8));

    // Chunk (0, 1) is not loaded, so there are no portals to choose from; the failure is returned
    // through found and logged with portals=0.
    const PortalSegment none = choose_portal_segment(world_tile(3, 3), chunk_key(0, 0), chunk_key(0, 1), world_tile(3, 40));
    EXPECT_FALSE(none.found);
    // One capture spans the three calls, so the lines must come in call order, one for each call.
    EXPECT_EQ(pathfinding_messages(capture),
              (std::vector<std::string>{
                  "portal stitch: from_chunk=(0, 0) to_chunk=(1, 0) current=(31, 6) exit=(31, 4) entry=(32, 4) local_len=3 portals=2",
                  "portal stitch: from_chunk=(0, 0) to_chunk=(1, 0) current=(31, 8) exit=(31, 8) entry=(32, 8) local_len=1 portals=2",
                  "portal stitch failed: from_chunk=(0, 0) to_chunk=(0, 1) current=(3, 3) target=(3, 40) portals=0",
              }));
}

TEST_F(Paths, RejectionsAndLocalPathsExplainThemselves) {
    // Row 0 holds water at (0, 0), a free tile at (1, 0) and a wall at (2, 0). Rows 3 to 5 wall in
    // the two free tiles (0, 4) and (1, 4); with no chunk loaded to the west, a start there passes
    // the checks on the ends and fails only in the tile search.
    painted_chunk(chunk_key(0, 0), {"~.#", "", "", "###", "..#", "###"});
    const struct {
        world_tile start;
        world_tile end;
        bool found;
        std::string line;
    } cases[] = {
        {{0, 0}, {5, 5}, false,
         "path rejected: start tile has no traversable generated terrain start=(0, 0) end=(5, 5) start_chunk=(0, 0) end_chunk=(0, 0)"},
        {{1, 0}, {2, 0}, false,
         "path rejected: end tile is not traversable/generated start=(1, 0) end=(2, 0) start_chunk=(0, 0) end_chunk=(0, 0)"},
        {{1, 0}, {40, 0}, false,
         "path rejected: end tile is not traversable/generated start=(1, 0) end=(40, 0) start_chunk=(0, 0) end_chunk=(1, 0)"},
        {{-5, 0}, {1, 0}, false,
         "path rejected: start tile has no traversable generated terrain start=(-5, 0) end=(1, 0) start_chunk=(-1, 0) end_chunk=(0, 0)"},
        {{1, 0}, {1, 2}, true, "local path succeeded: start=(1, 0) end=(1, 2) chunk=(0, 0) tiles=3"},
        {{0, 4}, {1, 0}, false, "local path failed: start=(0, 4) end=(1, 0) chunk=(0, 0) tiles=0"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that the single line expected below cannot be one left
        // by an earlier request.
        Log_Capture capture;
        const PathResult got = find_path(c.start, c.end);
        EXPECT_EQ(got.found, c.found) << c.line;
        EXPECT_EQ(got.path.empty(), !c.found) << c.line;
        EXPECT_EQ(pathfinding_messages(capture), std::vector<std::string>{c.line});
    }
}

TEST_F(Paths, StitchingPassesOverAnEntryIntoAPen) {
    // The nearest crossing leads into a pen of chunk (1, 0); the stitch takes the far one, the only one that
    // leads on, and says so in the lines a stitched path always writes.
    painted_chunk(chunk_key(0, 0));
    // Row 5 makes (32, 5) a pen of one tile: water to its east and walls in the rows above and
    // below. It can be entered from (31, 5) but leads nowhere.
    painted_chunk(chunk_key(1, 0), {"", "", "", "", "###", ".~#", "###"});
    Chunk* right = get_chunk(chunk_key(1, 0));
    // Closes the western border of chunk (1, 0) except at rows 5 and 30, so the choice is between
    // the pen and one far crossing.
    for (s64 y = 0; y < 32; ++y)
        if (y != 5 && y != 30) right->tiles[static_cast<std::size_t>(local_tile_index({0, y}))] = TILE_TYPE::WATER;
    Log_Capture capture;
    // The start is itself the exit tile into the pen, so a choice made on the nearest portal alone
    // would take it. Going up to row 30 costs 26 tiles, and the remaining 19 from (32, 30) to (50,
    // 20) use diagonal steps: 18 columns and 10 rows in 18 steps.
    const PathResult got = find_path(world_tile(31, 5), world_tile(50, 20));
    ASSERT_TRUE(got.found) << capture.text();
    EXPECT_EQ(walk_fault(got.path, world_tile(31, 5), world_tile(50, 20)), "");
    EXPECT_EQ(pathfinding_messages(capture),
              (std::vector<std::string>{
                  "hierarchical chunk route: start=(31, 5) end=(50, 20) start_chunk=(0, 0) end_chunk=(1, 0) chunks=2",
                  "portal stitch: from_chunk=(0, 0) to_chunk=(1, 0) current=(31, 5) exit=(31, 30) entry=(32, 30) local_len=26 portals=2",
                  "hierarchical path succeeded: start=(31, 5) end=(50, 20) chunks=2 tiles=45",
              }));
    // The pen's own portal is still chosen for a walk into the pen.
    capture.clear();
    // The path goes along the border to (31, 5) and then straight across. It does not cut the
    // corner from (31, 6), because a portal joins two tiles of the same row.
    const PathResult into = find_path(world_tile(31, 8), world_tile(32, 5));
    ASSERT_TRUE(into.found);
    EXPECT_EQ(into.path, (Path{world_tile(32, 5), world_tile(31, 5), world_tile(31, 6), world_tile(31, 7), world_tile(31, 8)}));
}

TEST_F(Paths, InteractionPaths) {
    // A workshop at (10, 11) walled on three sides, its corners free. Chunks (1, 0) and (0, 1) join the same
    // group by the joining rule.
    painted_chunk(chunk_key(0, 0), {"", "", "", "", "", "", "", "", "", "",
                                    "          #", "         #W#", "          ."});
    painted_chunk(chunk_key(1, 0));
    painted_chunk(chunk_key(0, 1));
    // The group id is kept so that the requests below can ask for this group, or for another by
    // adding to it; 0 asks for no particular group.
    const chunk_group_id group = get_chunk(chunk_key(0, 0))->group->id;
    ASSERT_EQ(get_chunk(chunk_key(1, 0))->group->id, group);

    {
        Log_Capture capture;
        EXPECT_FALSE(find_path(world_tile(2, 2), world_tile(10, 11)).found);
        EXPECT_EQ(pathfinding_messages(capture),
                  std::vector<std::string>{"path rejected: end tile is not traversable/generated start=(2, 2) end=(10, 11) "
                                           "start_chunk=(0, 0) end_chunk=(0, 0)"});
    }
    // The same target that find_path has just refused. An interaction path may end beside a target
    // that cannot be walked on, and reached tells which tile it ended on.
    const InteractionPathResult beside = find_interaction_path(world_tile(2, 2), world_tile(10, 11), 0, false);
    ASSERT_TRUE(beside.found);
    EXPECT_EQ(beside.reached, world_tile(10, 12)) << "the one open side";
    EXPECT_EQ(beside.path.front(), world_tile(10, 12));
    EXPECT_EQ(beside.path.back(), world_tile(2, 2));

    // Close the open side: only corners remain, and they count only with diagonals allowed.
    place<Wall>(get_chunk(chunk_key(0, 0)), world_tile(10, 12));
    EXPECT_FALSE(find_interaction_path(world_tile(2, 2), world_tile(10, 11), 0, false).found);
    // Only the diagonal flag differs from the failed request above, so the corner is found because
    // of the flag and not because of a change in the map.
    const InteractionPathResult corner = find_interaction_path(world_tile(2, 2), world_tile(10, 11), 0, true);
    ASSERT_TRUE(corner.found);
    EXPECT_EQ(corner.reached, world_tile(9, 10)) << "the nearest corner";

    // A walkable target is reached directly.
    const InteractionPathResult direct = find_interaction_path(world_tile(2, 2), world_tile(4, 2), group, false);
    ASSERT_TRUE(direct.found);
    EXPECT_EQ(direct.reached, world_tile(4, 2));
    EXPECT_EQ(direct.path.size(), 3u);

    // A walled target on the border, the start across it: the side in the start's chunk takes 3 tiles, and
    // so does the side reached through the other chunk; the local answer stays.
    place<Wall>(get_chunk(chunk_key(0, 0)), world_tile(31, 4));
    Log_Capture capture;
    const InteractionPathResult local_kept = find_interaction_path(world_tile(32, 2), world_tile(31, 4), group, false);
    ASSERT_TRUE(local_kept.found);
    EXPECT_EQ(local_kept.reached, world_tile(32, 4));
    EXPECT_EQ(local_kept.path, (Path{world_tile(32, 4), world_tile(32, 3), world_tile(32, 2)}));
    // Shows that the side across the border was really searched and also came to 3 tiles. Without
    // this line the check on reached would pass even if the tie had never arisen.
    EXPECT_TRUE(capture.contains("hierarchical path succeeded: start=(32, 2) end=(31, 3) chunks=2 tiles=3"))
        << capture.text();
    // The tie is also held against the literal rules, in the tile reached and in the whole path,
    // so a change in how ties fall shows up here.
    Oracle oracle;
    const Oracle::Search expected = oracle.interaction_path(world_tile(32, 2), world_tile(31, 4), group, false);
    EXPECT_EQ(local_kept.reached, expected.reached);
    EXPECT_EQ(local_kept.path, expected.path);

    // Another group's tiles do not count, and a target chunk that is not READY fails at once.
    EXPECT_FALSE(find_interaction_path(world_tile(2, 2), world_tile(4, 2), group + 100, true).found);
    const InteractionPathResult missing = find_interaction_path(world_tile(2, 2), world_tile(-4, 2), 0, true);
    EXPECT_FALSE(missing.found);
    // A failure leaves reached at (0, 0), which is also a real tile, so a caller has to look at
    // found before using reached.
    EXPECT_EQ(missing.reached, world_tile(0, 0));
    EXPECT_TRUE(missing.path.empty());
}

std::vector<std::string> without_step_limit_warnings(std::vector<std::string> lines) {
    // The literal rules can run into the step limit and log a warning for it, while the built
    // search must not. These lines are dropped before the logs are compared; the list is taken by
    // value, so the caller's copy stays whole.
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("A* (multi-goal) took too long"); });
    return lines;
}

// Generated chunks, as a generation worker makes them, then READY.
struct Generated_Paths : Paths {
    void SetUp() override {
        Paths::SetUp();
        init_world_tile_chance();
        // Installed once the base has started the world and replaced by an empty set before the
        // base stops it, so tests on painted chunks do not inherit the hooks.
        install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
    }
    void TearDown() override {
        install_chunk_lifecycle_hooks({});
        Paths::TearDown();
    }
    void generate(chunk_key key) {
        Chunk* chunk = init_chunk(key);
        chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
        // Generation also fills a storage of creatures. The path tests need only the tiles, so the
        // storage is local and is reset as soon as the chunk is made.
        EntityStorage creatures;
        generate_chunk(chunk, &creatures);
        reset_entity_storage(&creatures);
        // Portals need READY chunks, so the state is moved on by hand once the tiles are there,
        // and the chunk joins a group after that, as requests naming a group depend on it.
        chunk->generation_state = ChunkGenerationState::READY;
        add_chunk_to_a_group_or_make_a_new_one(chunk);
    }
};

TEST_F(Generated_Paths, RandomTilePairsFindEveryWalkNoLongerThanTheLiteralRules) {
    struct Area {
        s64 seed;
        chunk_key corner;
    };
    const Area areas[] = {{1337, {-2, -2}}, {99, {3, -1}}, {424242, {-7, 5}}};
    s64 built_searches = 0;
    s64 literal_searches = 0;
    s64 found = 0;
    s64 literal_found = 0;
    s64 same_path = 0;
    for (const Area& area : areas) {
        world.stop();
        // The seed is set while the world is stopped, so that start already sees it. The tile
        // chances are then initialised again, because SetUp did so before this seed was chosen.
        world.world_seed = area.seed;
        world.start();
        init_world_tile_chance();
        // Sixteen chunks make a square of 128 by 128 tiles. For the corner (-2, -2) it covers
        // tiles -64 to 63 on both axes, so negative coordinates are tried too.
        for (s64 y = 0; y < 4; ++y)
            for (s64 x = 0; x < 4; ++x) generate(chunk_key(area.corner.x + x, area.corner.y + y));
        // Seeded from the area, so a failing pair comes up again on the next run. Tiles are drawn
        // without regard to terrain, and pairs that start or end in water test the refusals.
        std::mt19937_64 random(static_cast<u64>(area.seed));
        const auto tile = [&] {
            return world_tile(area.corner.x * 32 + static_cast<s64>(random() % 128),
                              area.corner.y * 32 + static_cast<s64>(random() % 128));
        };
        Oracle oracle;
        for (int i = 0; i < 80; ++i) {
            const world_tile start = tile();
            const world_tile end = tile();
            Log_Capture capture;
            oracle.lines.clear();
            // The thread's count only grows, so the work of one request is the difference around
            // it. It is read again straight after find_path, before the repeated request and the
            // interaction paths, which therefore stay out of the totals.
            const s64 before = navigation_counts_on_this_thread().tile_searches;
            const s64 literal_before = oracle.tile_searches;
            const Oracle::Search expected = oracle.find_path(start, end);
            const PathResult got = find_path(start, end);
            const std::vector<std::string> lines = pathfinding_messages(capture);
            built_searches += navigation_counts_on_this_thread().tile_searches - before;
            literal_searches += oracle.tile_searches - literal_before;
            const std::string what = sprint("% %", start, end);
            const f64 shortest = shortest_walk(start, end);
            // shortest_walk gives infinity where no walk exists, so this checks both directions:
            // every existing walk is found and none is invented.
            ASSERT_EQ(got.found, shortest < std::numeric_limits<f64>::infinity()) << what << "\n" << capture.text();
            EXPECT_FALSE(capture.contains("took too long")) << what;
            capture.clear();
            found += got.found;
            literal_found += expected.found;
            if (got.found) {
                ASSERT_EQ(walk_fault(got.path, start, end), "") << what;
                EXPECT_EQ(find_path(start, end).path, got.path) << what << ": the same request, the same path";
            }
            if (expected.found) {
                // Lengths are sums of floating-point steps, so two equally long walks taken in
                // another order may differ slightly; the margin absorbs that.
                EXPECT_LE(walk_length(got.path), walk_length(expected.path) + 1e-3) << what;
                // Where the stitch of the literal rules succeeds it is this one's, lines and all.
                if (got.path == expected.path) {
                    same_path += 1;
                    EXPECT_EQ(without_step_limit_warnings(lines), without_step_limit_warnings(oracle.lines))
                        << what;
                }
            } else if (!got.found) {
                // Both fail, and say so.
                ASSERT_FALSE(lines.empty()) << what;
                EXPECT_TRUE(lines.back().starts_with("path rejected") || lines.back().starts_with("local path failed") ||
                            lines.back().starts_with("hierarchical path failed"))
                    << lines.back();
            }

            const world_tile target = tile();
            // Every third round asks for the target's own group, if it has one, and every second
            // round allows diagonals. Six rounds in a row cover the four combinations: round 0 has
            // both, 3 only the group, 2 and 4 only diagonals, 1 and 5 neither.
            const chunk_group_id group = (i % 3 == 0 && get_chunk(target) && get_chunk(target)->group)
                                             ? get_chunk(target)->group->id : 0;
            oracle.lines.clear();
            capture.clear();
            const Oracle::Search near = oracle.interaction_path(start, target, group, i % 2 == 0);
            const InteractionPathResult got_near = find_interaction_path(start, target, group, i % 2 == 0);
            const std::string near_what = sprint("% % group % diagonal %", start, target, group, i % 2 == 0);
            if (near.found) {
                ASSERT_TRUE(got_near.found) << near_what;
                EXPECT_LE(got_near.path.size(), near.path.size()) << near_what;
            }
            if (got_near.found) {
                ASSERT_EQ(walk_fault(got_near.path, start, got_near.reached), "") << near_what;
                const s64 dx = std::llabs(got_near.reached.x - target.x);
                const s64 dy = std::llabs(got_near.reached.y - target.y);
                // The tile reached is the target or one of its eight neighbours, and without
                // diagonals one of the four sides: an offset of (1, 1) passes the first test but
                // has dx + dy = 2.
                EXPECT_TRUE(std::max(dx, dy) <= 1 && (i % 2 == 0 || dx + dy <= 1)) << near_what;
            } else {
                EXPECT_EQ(got_near.reached, world_tile(0, 0));
                EXPECT_TRUE(got_near.path.empty());
            }
        }
    }
    // Out of 3 areas with 80 pairs each, 240 in all. The floor keeps the test from passing on
    // refusals alone.
    EXPECT_GT(found, 50) << "the areas are mostly land, so most pairs should connect";
    EXPECT_GE(found, literal_found);
    // Ties between equally short paths may fall otherwise; the lines were compared on the paths that agree.
    EXPECT_GT(same_path * 2, literal_found) << "mostly the very path of the literal rules";
    // Compares only the find_path requests, summed over all areas: the built search must need
    // fewer than half the tile searches of the literal rules.
    EXPECT_LT(built_searches * 2, literal_searches) << "skipping portals that cannot win or cannot lead on saves most searches";
}

}  // namespace
