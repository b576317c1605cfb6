// The chunks' component labels against a breadth-first search over the chunks' borders, and against the chunk
// search, on hand-made chunks as the world changes under them: a passage walled up and opened again, a chunk
// made READY, a tree felled, a chunk unloaded. Each change is followed by every pair of keys in a box round
// the chunks, READY or not, loaded or not.

#include "game/block/block_removal.h"
#include "game/chunk/navigation_epoch.h"
#include "game/navigation/chunk_components.h"
#include "tests/game/navigation_test_world.h"

#include <functional>
#include <queue>
#include <set>

namespace {

using namespace navigation_test;

struct ChunkComponents : testing::Test {
    Test_World world;
    void SetUp() override { world.start(); }
    void TearDown() override { world.stop(); }
};

// The keys a breadth-first search reaches from `from` over READY chunks whose borders share a portal, read
// from the tiles themselves.
std::set<std::pair<s64, s64>> reached_by_search(chunk_key from) {
    std::set<std::pair<s64, s64>> seen;
    if (!get_generated_chunk_for_pathfinding(from)) return seen;
    std::queue<chunk_key> open;
    open.push(from);
    seen.insert({from.x, from.y});
    constexpr s64 DX[4] = {1, -1, 0, 0};
    constexpr s64 DY[4] = {0, 0, 1, -1};
    while (!open.empty()) {
        const chunk_key here = open.front();
        open.pop();
        for (s64 n = 0; n < 4; ++n) {
            const chunk_key next(here.x + DX[n], here.y + DY[n]);
            if (seen.count({next.x, next.y}) || !chunks_share_traversable_portal(here, next)) continue;
            seen.insert({next.x, next.y});
            open.push(next);
        }
    }
    return seen;
}

// Every pair of keys in the box: the labels answer as the breadth-first search and the chunk search do.
void expect_labels_agree(const std::string& when) {
    for (s64 ax = -1; ax <= 4; ++ax) {
        for (s64 ay = -1; ay <= 2; ++ay) {
            const chunk_key a(ax, ay);
            const auto reached = reached_by_search(a);
            for (s64 bx = -1; bx <= 4; ++bx) {
                for (s64 by = -1; by <= 2; ++by) {
                    const chunk_key b(bx, by);
                    const bool expected = reached.count({bx, by}) != 0;
                    ASSERT_EQ(chunks_joined(a, b), expected) << when << ": " << sprint("% to %", a, b);
                    ASSERT_EQ(generated_chunk_route_exists(a, b), expected) << when << ": " << sprint("% to %", a, b);
                }
            }
        }
    }
}

std::vector<std::string> column(s64 x, char what, s64 gap_row = -1) {
    std::vector<std::string> rows(32, std::string(32, '.'));
    for (s64 y = 0; y < 32; ++y)
        if (y != gap_row) rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = what;
    return rows;
}

block_id occupant(world_tile tile) { return get_block_occupant_id(get_chunk(tile), tile); }

struct Change {
    std::string name;
    std::function<void()> apply;
    bool relabels;  // whether the change opens or closes a border, so that the parts must be worked out anew
};

struct Case {
    std::string name;
    std::function<void()> build;
    std::vector<Change> changes;
};

TEST_F(ChunkComponents, TheLabelsAnswerAsASearchOverTheBordersWhileTheWorldChanges) {
    const std::vector<Case> cases = {
        {"a passage walled up and opened again",
         [] {
             // (0, 0)'s east border is a wall but for row 5; (2, 0) is reached only through (1, 0).
             painted_chunk(chunk_key(0, 0), column(31, '#', 5));
             painted_chunk(chunk_key(1, 0));
             painted_chunk(chunk_key(2, 0));
             painted_chunk(chunk_key(0, 1), column(0, '~'));
             painted_chunk(chunk_key(3, 1));
         },
         {{"a wall in the middle of a chunk", [] { place<Wall>(get_chunk(chunk_key(1, 0)), world_tile(48, 10)); }, false},
          {"the gap walled up", [] { place<Wall>(get_chunk(chunk_key(0, 0)), world_tile(31, 5)); }, true},
          {"the gap's wall taken away",
           [] { ASSERT_TRUE(remove_block_from_world(world_tile(31, 5), occupant(world_tile(31, 5)))); }, true}}},
        {"a chunk made READY between two parts",
         [] {
             painted_chunk(chunk_key(0, 0));
             painted_chunk(chunk_key(2, 0));
             Chunk* waiting = init_chunk(chunk_key(1, 0));
             waiting->tiles.fill(TILE_TYPE::GRASS);
             waiting->generation_state = ChunkGenerationState::FINALIZING;
         },
         {{"the middle chunk READY",
           [] {
               get_chunk(chunk_key(1, 0))->generation_state = ChunkGenerationState::READY;
               note_chunk_ready_for_navigation();
           },
           true}}},
        {"a row of trees on a border, one felled",
         [] {
             painted_chunk(chunk_key(0, 0), column(31, 'T'));
             painted_chunk(chunk_key(1, 0));
             painted_chunk(chunk_key(1, 1), column(0, '~'));
             painted_chunk(chunk_key(0, 1), column(31, 'T'));
         },
         {{"a tree off the border felled",
           [] {
               place<Tree>(get_chunk(chunk_key(1, 0)), world_tile(40, 3));
               ASSERT_TRUE(remove_block_from_world(world_tile(40, 3), occupant(world_tile(40, 3))));
           },
           false},
          {"a border tree felled", [] { ASSERT_TRUE(remove_block_from_world(world_tile(31, 7), occupant(world_tile(31, 7)))); }, true}}},
        {"a chunk unloaded from the middle of a row",
         [] {
             painted_chunk(chunk_key(0, 0));
             Chunk* middle = init_chunk(chunk_key(1, 0));
             middle->tiles.fill(TILE_TYPE::GRASS);
             middle->generation_state = ChunkGenerationState::READY;
             painted_chunk(chunk_key(2, 0));
         },
         {{"the middle chunk removed", [] { ASSERT_TRUE(remove_chunk(chunk_key(1, 0))); }, true}}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.stop();
        world.start();
        c.build();
        ASSERT_FALSE(HasFatalFailure());
        expect_labels_agree("as built");
        ASSERT_FALSE(HasFatalFailure());
        for (const Change& change : c.changes) {
            SCOPED_TRACE(change.name);
            // The labels are current before the change, so that what the change does to them is its own.
            refresh_chunk_components();
            const s64 relabels = chunk_component_relabels();
            change.apply();
            ASSERT_FALSE(HasFatalFailure());
            expect_labels_agree("after " + change.name);
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_EQ(chunk_component_relabels() - relabels, change.relabels ? 1 : 0)
                << "a change that opens or closes no border keeps the parts as they were";
        }
    }
}

// The answers a seek needs by the pair: a READY chunk reaches itself whatever its tiles, a chunk not READY
// reaches nothing, not even itself, and chunks touching only at a corner are not joined.
TEST_F(ChunkComponents, AChunkReachesItselfOnlyWhenReadyAndCornersDoNotJoin) {
    painted_chunk(chunk_key(0, 0));
    painted_chunk(chunk_key(1, 1));
    painted_chunk(chunk_key(3, 0), std::vector<std::string>(32, std::string(32, '~')));
    Chunk* generating = init_chunk(chunk_key(2, 0));
    generating->tiles.fill(TILE_TYPE::GRASS);
    generating->generation_state = ChunkGenerationState::GENERATING_TILES;

    EXPECT_TRUE(chunks_joined(chunk_key(3, 0), chunk_key(3, 0))) << "all water, yet READY";
    EXPECT_FALSE(chunks_joined(chunk_key(2, 0), chunk_key(2, 0))) << "not READY";
    EXPECT_FALSE(chunks_joined(chunk_key(9, 9), chunk_key(9, 9))) << "not loaded";
    EXPECT_FALSE(chunks_joined(chunk_key(0, 0), chunk_key(1, 1))) << "a corner is no border";
    EXPECT_FALSE(chunks_joined(chunk_key(0, 0), chunk_key(2, 0)));
}

}  // namespace
