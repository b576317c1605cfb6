// A thread keeps the walkable regions it worked out for a chunk from one request to the next, so a request
// over chunks that did not change labels nothing; a change of the walk rule (a block taken away, a
// reservation that becomes a wheat field, the ground) makes the next request label the chunk again and find
// the way the change opened.

#include "game/chunk/block_occupancy.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/navigation/chunk_regions.h"
#include "game/block/block_removal.h"
#include "tests/game/navigation_test_world.h"

namespace {

using namespace navigation_test;

// Chunk (0, 0) is cut in two by a column of walls at x = 16; its one gap, at (16, 5), is closed by what the
// case puts there. The start lies west of the column, the end in chunk (1, 0), which only the east side
// borders: the way exists only through the gap.
constexpr world_tile START{2, 2};
constexpr world_tile END{40, 2};
constexpr world_tile GAP{16, 5};

std::vector<std::string> divided_rows(char gap) {
    std::vector<std::string> rows(32, std::string(32, '.'));
    for (std::size_t y = 0; y < 32; ++y) rows[y][16] = '#';
    rows[static_cast<std::size_t>(GAP.y)][static_cast<std::size_t>(GAP.x)] = gap;
    return rows;
}

TEST(Region_Labels, AChangedWalkRuleIsLabelledAgainAndAnUnchangedChunkIsNot) {
    const struct {
        const char* what;
        char gap;                       // as painted; ' ' for a tile reserved by a block without an id
        void (*open)(Chunk* divided);  // opens the gap
    } cases[] = {
        {"a wall taken away", '#',
         [](Chunk* divided) {
             const Block* wall = get_block_from_pos_raw(GAP);
             ASSERT_NE(wall, nullptr);
             ASSERT_TRUE(remove_block_from_world(GAP, wall->id));
             (void)divided;
         }},
        {"a reservation that becomes a wheat field", ' ',
         [](Chunk* divided) {
             Wheat wheat{};
             wheat.block.id = next_block_id++;
             wheat.block.pos = GAP;
             ASSERT_TRUE(kind_storage_add(&divided->blocks, wheat));
             register_block_in_chunk(wheat.block.id, divided);
             ASSERT_EQ(get_block_occupant_id(divided, GAP), wheat.block.id);
         }},
        {"water that becomes grass", '~',
         [](Chunk* divided) { divided->tiles[static_cast<std::size_t>(chunk_tile_index(GAP))] = TILE_TYPE::GRASS; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Test_World world;
        world.start();
        Chunk* divided = painted_chunk(chunk_key(0, 0), divided_rows(c.gap == ' ' ? '.' : c.gap));
        painted_chunk(chunk_key(1, 0));
        if (c.gap == ' ') {
            ASSERT_TRUE(reserve_block_tile(divided, GAP, 0));
        }

        ASSERT_FALSE(find_path(START, END).found);
        ASSERT_FALSE(interaction_target_reachable(START, END, 0, true));

        c.open(divided);
        ASSERT_TRUE(is_traversable(GAP));
        const NavigationCounts before = navigation_counts_on_this_thread();
        const PathResult opened = find_path(START, END);
        const NavigationCounts after = navigation_counts_on_this_thread();
        ASSERT_TRUE(opened.found);
        EXPECT_EQ(walk_fault(opened.path, START, END), "");
        EXPECT_NEAR(walk_length(opened.path), shortest_walk(START, END), 1e-3);
        EXPECT_GE(after.chunks_labelled - before.chunks_labelled, 1) << "the changed chunk is labelled again";
        EXPECT_TRUE(interaction_target_reachable(START, END, 0, true));

        // Nothing changed since: the same path, and no chunk labelled.
        const NavigationCounts settled = navigation_counts_on_this_thread();
        const PathResult again = find_path(START, END);
        EXPECT_EQ(navigation_counts_on_this_thread().chunks_labelled, settled.chunks_labelled);
        EXPECT_EQ(again.path, opened.path);
        world.stop();
    }
}

// A chunk taken out of the world and made again under its key, with a wall where the old one had none, is
// labelled as the new chunk stands.
TEST(Region_Labels, ANewWorldIsLabelledAfresh) {
    for (const char gap : {'.', '#'}) {
        SCOPED_TRACE(gap);
        Test_World world;
        world.start();
        painted_chunk(chunk_key(0, 0), divided_rows(gap));
        painted_chunk(chunk_key(1, 0));
        EXPECT_EQ(find_path(START, END).found, gap == '.');
        EXPECT_EQ(interaction_target_reachable(START, END, 0, true), gap == '.');
        world.stop();
    }
}

// The portals read from two chunks' labels are the border search's, in its order, every way across.
TEST(Region_Labels, PortalsFromTheLabelsAreTheBordersOwn) {
    Test_World world;
    world.start();
    std::vector<std::string> east(32, std::string(32, '.'));
    for (std::size_t y = 0; y < 32; y += 3) east[y][0] = y % 2 ? '~' : '#';
    east[31] = "..ww~~##TT..bb..dd..............";
    std::vector<std::string> north = MAZE;
    north.resize(32, std::string(32, '.'));
    north[31] = "#.#.~.w.T.........##############";
    painted_chunk(chunk_key(0, 0), MAZE);
    painted_chunk(chunk_key(1, 0), east);
    painted_chunk(chunk_key(0, 1), north);
    painted_chunk(chunk_key(1, 1));
    const struct {
        chunk_key from;
        chunk_key to;
    } borders[] = {{{0, 0}, {1, 0}}, {{1, 0}, {0, 0}}, {{0, 0}, {0, 1}}, {{0, 1}, {0, 0}}, {{1, 0}, {1, 1}},
                   {{1, 1}, {1, 0}}, {{0, 1}, {1, 1}}, {{0, 0}, {1, 1}}, {{0, 0}, {0, 0}}};
    Region_Cache& cache = region_cache_on_this_thread();
    cache.clear();
    for (const auto& border : borders) {
        SCOPED_TRACE(sprint("% -> %", border.from, border.to));
        const PortalList searched = find_portals_between_chunks(border.from, border.to);
        const PortalList read = portals_between(*cache.regions(border.from), *cache.regions(border.to));
        ASSERT_EQ(read.count, searched.count);
        for (s64 p = 0; p < read.count; ++p) {
            EXPECT_EQ(read.portals[static_cast<std::size_t>(p)].from_tile, searched.portals[static_cast<std::size_t>(p)].from_tile);
            EXPECT_EQ(read.portals[static_cast<std::size_t>(p)].to_tile, searched.portals[static_cast<std::size_t>(p)].to_tile);
        }
    }
    world.stop();
}

}  // namespace
