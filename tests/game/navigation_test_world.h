/*
 * Paints chunks into the world under test and gives two references to measure path searches by.
 * One is a plain cheapest-first walk over the loaded tiles, which yields only a length; the other
 * is Oracle, which goes through the limited search step by step: a chunk route first, then a
 * border crossing per chunk, then the last stretch to the goal. Paths are stored goal first and
 * start last throughout, and the checks and the joining of segments rely on that. Both references
 * read the world as it stands at the call, so it must be painted before they run. Oracle gathers
 * its messages in order, in the form that the captured log lines have once their prefix is cut.
 */
#pragma once

// A world for the navigation tests: READY chunks painted from text, and a literal transcription of the
// search rules (hash tables keyed by coordinates, every portal searched, a heap that reads each score from
// its table) to hold the built searches against.
//
// Painting: one string per row, row 0 at local y 0, character x at local x; rows and characters left out
// stay free grass. '.' grass, '~' water, '#' a wall, 'T' a tree, 'b' a bed, 'W' a workshop, 'w' wheat,
// 'd' destroyed wheat.

#include "definitions/format.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/navigation/chunk_route.h"
#include "game/navigation/path_assembly.h"
#include "game/navigation/tile_search.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace navigation_test {

// One counter for the whole test program, since an inline variable is shared by every source that
// includes it. It is not reset between worlds; whoever builds a block by hand must also take its
// id from here with ++, or two blocks could share one.
inline block_id next_block_id = 1'000'000;

// Kind needs a member named block with id, pos and state. ASSERT_TRUE returns from this function
// only, so after a failed insert the caller carries on with its next tile and the test is marked
// as failed.
template <class Kind>
inline void place(Chunk* chunk, world_tile tile, BLOCK_STATE state = BLOCK_STATE::NONE) {
    Kind block{};
    block.block.id = next_block_id++;
    block.block.pos = tile;
    block.block.state = state;
    ASSERT_TRUE(insert_block_into_world_storage(chunk, block)) << sprint("%", tile);
}

// A READY chunk of grass in a group (the ordinary joining rule), painted.
inline Chunk* painted_chunk(chunk_key key, const std::vector<std::string>& rows = {}) {
    Chunk* chunk = Test_World::grass_chunk_in_a_group(key);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns a Chunk*. Execution therefore goes on after a failure, and the bounds of 32 in
    // both loops keep an oversized painting inside the chunk.
    EXPECT_LE(rows.size(), 32u);
    for (std::size_t y = 0; y < rows.size() && y < 32; ++y) {
        EXPECT_LE(rows[y].size(), 32u) << "row " << y;
        for (std::size_t x = 0; x < rows[y].size() && x < 32; ++x) {
            const vec2l local{static_cast<s64>(x), static_cast<s64>(y)};
            // The block needs world coordinates while the tile array needs local ones: in chunk
            // (1, 0), character 3 of row 5 is local (3, 5) and world (35, 5).
            const world_tile tile = chunk_tile_to_world_tile(key, local);
            switch (rows[y][x]) {
                // Water replaces the ground itself; the letters below leave the grass and put a
                // block on it.
                case '~': chunk->tiles[static_cast<std::size_t>(local_tile_index(local))] = TILE_TYPE::WATER; break;
                case '#': place<Wall>(chunk, tile); break;
                case 'T': place<Tree>(chunk, tile); break;
                case 'b': place<Bed>(chunk, tile); break;
                case 'W': place<Workshop>(chunk, tile); break;
                case 'w': place<Wheat>(chunk, tile); break;
                case 'd': place<Wheat>(chunk, tile, BLOCK_STATE::DESTROYED); break;
                // Any character not listed above ends here as grass, just as '.' does, so a
                // mistyped letter is not reported.
                default: break;
            }
        }
    }
    return chunk;
}

// A maze of walls, water, wheat and beds in which the shortest walks wind; searches that expanded tiles
// again ran out of steps in it.
inline const std::vector<std::string> MAZE = {
    "..........#.....................",
    ".######...#..~~~~~.....w........",
    ".#....#...#..~...~...#####......",
    ".#.##.#...#..~.#.~...#...#......",
    ".#.#..#.......##.~...#.#.#..bb..",
    ".#.#.##...#......~.....#........",
    ".#.#......#######~######..dd....",
    ".#.########.....................",
    "...........###########.#########",
    "#########.#.........#..#........",
    "........#.#.#######.#.##.######.",
    ".######.#...#.....#.#....#....#.",
    ".#....#.#####.###.#.######.##.#.",
    ".#.##.#.......#...#.......#..#..",
    ".#..#.#########.###########.###.",
};

// The message part of the Pathfinding lines of a capture, in order.
inline std::vector<std::string> pathfinding_messages(const Log_Capture& capture) {
    std::vector<std::string> out;
    for (std::string line : capture.lines()) {
        const std::size_t at = line.find("[Pathfinding] ");
        if (at == std::string::npos) continue;
        // 14 is the length of "[Pathfinding] " with its space; whatever stands before the tag is
        // dropped along with it.
        line = line.substr(at + 14);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// ---- What a walker can do, searched over every READY chunk at once ----

// A step a walker can take: to any of the eight neighbours inside a chunk, to the facing tile across a
// border, always onto a tile it can walk.
inline bool walk_step(world_tile from, world_tile to) {
    const s64 dx = to.x - from.x;
    const s64 dy = to.y - from.y;
    // Rejects standing still as well as jumps, so shortest_walk can offer all nine offsets around
    // a tile, (0, 0) included.
    if ((dx == 0 && dy == 0) || std::llabs(dx) > 1 || std::llabs(dy) > 1) return false;
    if (!is_traversable(to)) return false;
    // Inside a chunk the tile being left is not tested, so a walker may step off a blocked tile.
    // That makes the check depend on direction.
    if (world_tile_to_chunk_key(from) == world_tile_to_chunk_key(to)) return true;
    // Across a border the step must be straight and both tiles walkable, the same rule as in
    // Oracle::portals. From (31, 5) the step to (32, 5) can pass, while (32, 6) gives 1 + 1 = 2
    // and is refused.
    return std::llabs(dx) + std::llabs(dy) == 1 && is_traversable(from);
}

inline f64 walk_length(const Path& path) {
    f64 length = 0;
    // Writing i + 1 < size keeps the unsigned arithmetic from wrapping on an empty path; empty and
    // one-tile paths both have length 0. The path (2, 0), (1, 1), (0, 1) gives 1.414 + 1 = 2.414.
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
        length += std::hypot(static_cast<f64>(path[i].x - path[i + 1].x), static_cast<f64>(path[i].y - path[i + 1].y));
    return length;
}

// Empty when the path is a walk from its last tile (the start) to its first (the goal); else what is wrong.
inline std::string walk_fault(const Path& path, world_tile start, world_tile goal) {
    // Must come first, since front() and back() need at least one tile.
    if (path.empty()) return "empty";
    if (!(path.front() == goal)) return sprint("ends at % not %", path.front(), goal);
    if (!(path.back() == start)) return sprint("starts at % not %", path.back(), start);
    // Goes from the back to the front, the way the walker moves, because walk_step does not treat
    // both directions alike. A one-tile path skips the loop and is valid only when start and goal
    // are the same tile.
    for (std::size_t i = path.size() - 1; i > 0; --i)
        if (!walk_step(path[i], path[i - 1])) return sprint("no step from % to %", path[i], path[i - 1]);
    return "";
}

// The length of the shortest walk from start to goal over every loaded READY chunk (no step limit, no
// chunk route), or infinity when there is none.
inline f64 shortest_walk(world_tile start, world_tile goal) {
    const f64 none = std::numeric_limits<f64>::infinity();
    const Chunk* origin = get_chunk(world_tile_to_chunk_key(start));
    // The start needs a READY chunk and grass under it, but a block on it does not matter; the
    // goal must be fully walkable. Oracle::find_path applies the same two conditions.
    if (!origin || origin->generation_state != ChunkGenerationState::READY ||
        get_chunk_tile(origin, world_tile_to_chunk_tile(start).local) != TILE_TYPE::GRASS || !is_traversable(goal))
        return none;
    std::unordered_map<vec2l, f64, Vec2l_Hash> best;
    using Entry = std::pair<f64, vec2l>;
    // priority_queue puts the greatest entry on top, so the comparison is turned round to bring
    // out the cheapest.
    const auto later = [](const Entry& a, const Entry& b) { return a.first > b.first; };
    std::priority_queue<Entry, std::vector<Entry>, decltype(later)> open(later);
    best[start] = 0;
    open.push({0, start});
    while (!open.empty()) {
        const auto [cost, at] = open.top();
        open.pop();
        // A tile that gets cheaper is pushed again and its older entry stays in the queue. If it
        // was pushed at 3 and later at 2.414, the entry of 3 comes out second and is skipped here.
        if (cost > best[at]) continue;
        // Entries come out in order of cost and every step costs at least 1, so the first time the
        // goal comes out its cost is final.
        if (world_tile(at) == goal) return cost;
        for (s64 dy = -1; dy <= 1; ++dy) {
            for (s64 dx = -1; dx <= 1; ++dx) {
                const world_tile next(at.x + dx, at.y + dy);
                if (!walk_step(world_tile(at), next)) continue;
                const f64 through = cost + std::hypot(static_cast<f64>(dx), static_cast<f64>(dy));
                auto known = best.find(next);
                if (known != best.end() && known->second <= through) continue;
                best[next] = through;
                open.push({through, next});
            }
        }
    }
    return none;
}

// ---- The literal transcription ----

struct Oracle {
    // Stands for "no score yet". It is larger than any score that arises here, so the first real
    // value passes the strict comparisons.
    static constexpr f32 NONE = std::numeric_limits<f32>::max();
    using Table = std::unordered_map<vec2l, f32, Vec2l_Hash>;
    using Links = std::unordered_map<vec2l, vec2l, Vec2l_Hash>;

    // No method here empties it: messages from successive calls pile up until the caller clears
    // them.
    std::vector<std::string> lines;  // the verbose and warning messages, in order
    // Counts calls of a_star_multi_goal, a_star's included, even those that return before
    // expanding a tile.
    s64 tile_searches = 0;

    // Looks up with find and not operator[], so asking about an unseen tile does not add an entry.
    static f32 score(const Table& table, vec2l key) {
        auto found = table.find(key);
        return found == table.end() ? NONE : found->second;
    }

    // Holds tiles without scores and looks each score up in f at every comparison. When a tile's
    // score falls, it is inserted again while the older copy stays in place and from then on
    // compares with the new score. A tile can thus come out more than once, and the order depends
    // on the exact swaps; changing them can change which of several paths is found.
    struct Heap {
        std::vector<vec2l> items;
        void insert(vec2l item, const Table& f) {
            items.push_back(item);
            std::size_t i = items.size() - 1;
            // The parent of index 4 is (4 - 1) / 2 = 1. The strict comparison leaves a newcomer
            // below a parent with an equal score.
            while (i > 0 && score(f, items[i]) < score(f, items[(i - 1) / 2])) {
                std::swap(items[i], items[(i - 1) / 2]);
                i = (i - 1) / 2;
            }
        }
        vec2l extract(const Table& f) {
            // Needs a non-empty heap; both searches test items.empty() before calling.
            vec2l top = items[0];
            items[0] = items.back();
            items.pop_back();
            std::size_t i = 0;
            for (;;) {
                std::size_t smallest = i;
                const std::size_t l = 2 * i + 1;
                const std::size_t r = 2 * i + 2;
                if (l < items.size() && score(f, items[l]) < score(f, items[i])) smallest = l;
                // Compared with the smaller of parent and left child, so when both children tie
                // below the parent the left one moves up.
                if (r < items.size() && score(f, items[r]) < score(f, items[smallest])) smallest = r;
                if (smallest == i) break;
                std::swap(items[i], items[smallest]);
                i = smallest;
            }
            return top;
        }
    };

    static const Chunk* ready(chunk_key key) {
        const Chunk* chunk = get_chunk(key);
        return chunk && chunk->generation_state == ChunkGenerationState::READY ? chunk : nullptr;
    }
    static bool walkable(world_tile tile) { return ready(world_tile_to_chunk_key(tile)) && is_traversable(tile); }
    // Straight-line distance, with the squares summed in f32 and only the root taken in f64. The
    // precision matters, because scores are compared exactly and rounding can settle a tie.
    static f32 h(world_tile a, world_tile b) {
        const f32 dx = static_cast<f32>(a.x - b.x);
        const f32 dy = static_cast<f32>(a.y - b.y);
        return static_cast<f32>(std::sqrt(static_cast<f64>(dx * dx + dy * dy)));
    }
    static f32 nearest(world_tile tile, const std::vector<world_tile>& goals) {
        f32 best = NONE;
        for (world_tile goal : goals)
            if (h(tile, goal) < best) best = h(tile, goal);
        return best;
    }

    // The path is empty when found is false. reached is filled in by the tile search and by
    // interaction_path; a find_path that crosses chunks leaves it at (0, 0).
    struct Search {
        Path path;
        world_tile reached{0, 0};
        bool found = false;
    };

    // A* that never leaves the start's chunk. Goals in other chunks or on unwalkable tiles are
    // dropped first, and the search ends at whichever remaining goal is extracted first. If the
    // start is itself a goal, the path is that one tile.
    Search a_star_multi_goal(world_tile start, const std::vector<world_tile>& goals) {
        tile_searches += 1;
        Search result;
        const Chunk* start_chunk_record = ready(world_tile_to_chunk_key(start));
        if (!start_chunk_record || get_chunk_tile(start_chunk_record, world_tile_to_chunk_tile(start).local) != TILE_TYPE::GRASS)
            return result;
        const chunk_key start_chunk = world_tile_to_chunk_key(start);
        std::vector<world_tile> accepted;
        for (world_tile goal : goals)
            if (world_tile_to_chunk_key(goal) == start_chunk && walkable(goal)) accepted.push_back(goal);
        if (accepted.empty()) return result;
        Table g, f;
        Links came;
        Heap open;
        g[start] = 0;
        f[start] = nearest(start, accepted);
        open.insert(start, f);
        s64 steps = 0;
        // The order of the neighbours decides which of two equally good tiles enters the heap
        // first, and so which path results.
        static constexpr s64 DX[8] = {-1, 0, 1, 0, 1, 1, -1, -1};
        static constexpr s64 DY[8] = {0, -1, 0, 1, 1, -1, 1, -1};
        while (!open.items.empty()) {
            // Tested before a tile is extracted, so 1025 expansions are allowed. A chunk has 32 *
            // 32 = 1024 tiles, so the limit is reached only when tiles are expanded more than
            // once.
            if (steps > 1024) {
                lines.push_back(sprint("A* (multi-goal) took too long: start=% goals=% steps=% open=%", start, accepted, steps,
                                       static_cast<s64>(open.items.size())));
                return result;
            }
            const world_tile current(open.extract(f));
            if (!ready(world_tile_to_chunk_key(current))) return result;
            for (world_tile goal : accepted) {
                if (current == goal) {
                    world_tile at = current;
                    // Every tile but the start got its entry in came before it was inserted, so
                    // at() finds one. The start never gets one, as no cost is below its 0, and the
                    // walk back ends there.
                    while (!(at == start)) {
                        result.path.push_back(at);
                        at = world_tile(came.at(at));
                    }
                    result.path.push_back(start);
                    result.reached = goal;
                    result.found = true;
                    return result;
                }
            }
            for (s64 n = 0; n < 8; ++n) {
                const world_tile next(current.x + DX[n], current.y + DY[n]);
                // Only the tile stepped onto is tested, so a diagonal may pass between two blocked
                // tiles, as in walk_step.
                if (!(world_tile_to_chunk_key(next) == start_chunk) || !walkable(next)) continue;
                const f32 tentative = score(g, current) + distance(current, next);
                if (!(tentative < score(g, next))) continue;
                came[next] = current;
                g[next] = tentative;
                // Must be written before the insert below, which sorts the tile by its score in f.
                f[next] = tentative + nearest(next, accepted);
                open.insert(next, f);
            }
            steps += 1;
        }
        return result;
    }

    Search a_star(world_tile start, world_tile goal) { return a_star_multi_goal(start, {goal}); }

    static std::vector<ChunkPortal> portals(chunk_key a, chunk_key b) {
        std::vector<ChunkPortal> out;
        const Chunk* ca = ready(a);
        const Chunk* cb = ready(b);
        if (!ca || !cb) return out;
        const s64 dx = b.x - a.x;
        const s64 dy = b.y - a.y;
        // The same chunk and diagonal neighbours have no portals; only chunks that share an edge
        // do.
        if (std::llabs(dx) + std::llabs(dy) != 1) return out;
        for (s64 i = 0; i < 32; ++i) {
            vec2l la, lb;
            // With a = (0, 0), b = (1, 0) and i = 5 the pair is world (31, 5) and (32, 5). Pairs
            // come out by rising i, which choose_portal relies on for ties.
            if (dx == 1) la = {31, i}, lb = {0, i};
            else if (dx == -1) la = {0, i}, lb = {31, i};
            else if (dy == 1) la = {i, 31}, lb = {i, 0};
            else la = {i, 0}, lb = {i, 31};
            if (is_traversable(ca, la) && is_traversable(cb, lb))
                out.push_back({chunk_tile_to_world_tile(a, la), chunk_tile_to_world_tile(b, lb)});
        }
        return out;
    }

    // The route is returned end first, start last. Start and end in the same chunk give a route of
    // one chunk with found set.
    std::vector<chunk_key> chunk_route(chunk_key start, chunk_key end, bool* found) {
        *found = false;
        std::vector<chunk_key> route;
        if (!ready(start) || !ready(end)) return route;
        const auto hc = [](chunk_key a, chunk_key b) {
            const f32 dx = static_cast<f32>(b.x - a.x);
            const f32 dy = static_cast<f32>(b.y - a.y);
            return std::sqrt(dx * dx + dy * dy);
        };
        Table g, f;
        Links came;
        Heap open;
        g[start] = 0;
        f[start] = hc(start, end);
        open.insert(start, f);
        s64 steps = 0;
        static constexpr s64 DX[4] = {1, -1, 0, 0};
        static constexpr s64 DY[4] = {0, 0, 1, -1};
        while (!open.items.empty()) {
            if (steps > 4096) {
                lines.push_back(sprint("Chunk A* took too long: start=% end=% steps=% open=%", start, end, steps,
                                       static_cast<s64>(open.items.size())));
                return route;
            }
            const chunk_key current(open.extract(f));
            if (current == end) {
                chunk_key at = current;
                while (!(at == start)) {
                    route.push_back(at);
                    at = chunk_key(came.at(at));
                }
                route.push_back(start);
                *found = true;
                return route;
            }
            for (s64 n = 0; n < 4; ++n) {
                const chunk_key next(current.x + DX[n], current.y + DY[n]);
                // A neighbour counts as joined when a single pair of facing tiles is open. Whether
                // the walker can get from one border to the next inside a chunk is not asked here;
                // choose_portal finds that out.
                if (!ready(next) || portals(current, next).empty()) continue;
                const f32 tentative = score(g, current) + 1.0f;
                if (!(tentative < score(g, next))) continue;
                came[next] = current;
                g[next] = tentative;
                f[next] = tentative + hc(next, end);
                open.insert(next, f);
            }
            steps += 1;
        }
        return route;
    }

    struct Portal_Choice {
        Path segment;
        world_tile entry{0, 0};
        bool found = false;
    };

    // Runs a tile search to every portal on the border and takes the lowest sum of tiles walked
    // and straight distance from the entry to the target. On open ground from (2, 5) through (31,
    // 5) and (32, 5) to target (40, 5) that is 30 + 8 = 38. Diagonal steps count as one tile like
    // straight ones, and on a tie the earlier portal stays.
    Portal_Choice choose_portal(world_tile current, chunk_key from, chunk_key to, world_tile target) {
        Portal_Choice result;
        const std::vector<ChunkPortal> list = portals(from, to);
        f32 best = NONE;
        for (const ChunkPortal& portal : list) {
            Search segment = a_star(current, portal.from_tile);
            if (!segment.found) continue;
            const f32 cost = static_cast<f32>(segment.path.size()) + h(portal.to_tile, target);
            if (cost < best) {
                best = cost;
                result.segment = segment.path;
                result.entry = portal.to_tile;
                result.found = true;
            }
        }
        if (result.found)
            lines.push_back(sprint("portal stitch: from_chunk=% to_chunk=% current=% exit=% entry=% local_len=% portals=%", from,
                                   to, current, result.segment.front(), result.entry, static_cast<s64>(result.segment.size()),
                                   static_cast<s64>(list.size())));
        else
            lines.push_back(sprint("portal stitch failed: from_chunk=% to_chunk=% current=% target=% portals=%", from, to,
                                   current, target, static_cast<s64>(list.size())));
        return result;
    }

    Search find_path(world_tile start, world_tile end) {
        Search none;
        const chunk_key sc = world_tile_to_chunk_key(start);
        const chunk_key ec = world_tile_to_chunk_key(end);
        const Chunk* start_record = ready(sc);
        if (!start_record || get_chunk_tile(start_record, world_tile_to_chunk_tile(start).local) != TILE_TYPE::GRASS) {
            lines.push_back(sprint("path rejected: start tile has no traversable generated terrain start=% end=% start_chunk=% end_chunk=%",
                                   start, end, sc, ec));
            return none;
        }
        if (!walkable(end)) {
            lines.push_back(sprint("path rejected: end tile is not traversable/generated start=% end=% start_chunk=% end_chunk=%",
                                   start, end, sc, ec));
            return none;
        }
        // Within one chunk only the local search is tried; a way that leaves the chunk and comes
        // back is not looked for.
        if (sc == ec) {
            Search local = a_star(start, end);
            lines.push_back(sprint("local path %: start=% end=% chunk=% tiles=%", local.found ? "succeeded" : "failed", start,
                                   end, sc, static_cast<s64>(local.path.size())));
            return local;
        }
        bool routed = false;
        const std::vector<chunk_key> route = chunk_route(sc, ec, &routed);
        if (!routed) {
            lines.push_back(sprint("hierarchical path failed: no generated chunk route start=% end=% start_chunk=% end_chunk=%",
                                   start, end, sc, ec));
            return none;
        }
        lines.push_back(sprint("hierarchical chunk route: start=% end=% start_chunk=% end_chunk=% chunks=%", start, end, sc, ec,
                               static_cast<s64>(route.size())));
        Path forward;
        // Turns each goal-first segment round and skips a tile equal to the last one, so the tile
        // where two segments meet appears once.
        const auto append = [&forward](const Path& segment) {
            for (auto t = segment.rbegin(); t != segment.rend(); ++t)
                if (forward.empty() || !(forward.back() == *t)) forward.push_back(*t);
        };
        world_tile current = start;
        // Reads the route from its back, where the start is. With three chunks, i = 3 crosses from
        // route[2] to route[1] and i = 2 from route[1] to route[0].
        for (std::size_t i = route.size(); i > 1; --i) {
            // Each crossing is settled before the next is looked at. If a later one fails, the
            // whole path fails, with no other portal or route tried.
            Portal_Choice crossing = choose_portal(current, route[i - 1], route[i - 2], end);
            if (!crossing.found) {
                lines.push_back(sprint("hierarchical path failed: no local portal segment start=% end=% current=% from_chunk=% to_chunk=%",
                                       start, end, current, route[i - 1], route[i - 2]));
                return none;
            }
            append(crossing.segment);
            if (!(forward.back() == crossing.entry)) forward.push_back(crossing.entry);
            current = crossing.entry;
        }
        Search last = a_star(current, end);
        if (!last.found) {
            lines.push_back(sprint("hierarchical path failed: final local segment start=% end=% current=% end_chunk=%", start, end,
                                   current, ec));
            return none;
        }
        append(last.path);
        Search result;
        // forward runs from start to goal; results are handed out goal first.
        result.path.assign(forward.rbegin(), forward.rend());
        result.found = true;
        lines.push_back(sprint("hierarchical path succeeded: start=% end=% chunks=% tiles=%", start, end,
                               static_cast<s64>(route.size()), static_cast<s64>(result.path.size())));
        return result;
    }

    // Tries the target tile itself, then the tiles beside it. The target may be blocked, as a wall
    // or bed is, but its chunk must be READY. Group 0 lifts the group condition; otherwise the
    // tile to stand on must lie in a chunk of that group.
    Search interaction_path(world_tile start, world_tile target, chunk_group_id group, bool diagonal) {
        Search result;
        if (!ready(world_tile_to_chunk_key(target))) return result;
        const auto in_group = [group](world_tile tile) {
            if (group == 0) return true;
            const Chunk* chunk = get_chunk(tile);
            return chunk && chunk->group && chunk->group->id == group;
        };
        if (in_group(target) && walkable(target)) {
            Search direct = find_path(start, target);
            if (direct.found) {
                direct.reached = target;
                return direct;
            }
        }
        // The four sides come first, so cutting the loop at 4 leaves out the diagonals.
        static constexpr s64 DX[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
        static constexpr s64 DY[8] = {0, -1, 0, 1, -1, -1, 1, 1};
        std::vector<world_tile> local, remote;
        for (s64 n = 0; n < (diagonal ? 8 : 4); ++n) {
            const world_tile beside(target.x + DX[n], target.y + DY[n]);
            if (!walkable(beside) || !in_group(beside)) continue;
            (world_tile_to_chunk_key(beside) == world_tile_to_chunk_key(start) ? local : remote).push_back(beside);
        }
        bool have = false;
        if (!local.empty()) {
            // One search covers all the candidates in the start's chunk, while each candidate in
            // another chunk needs a find_path of its own.
            Search nearest_one = a_star_multi_goal(start, local);
            if (nearest_one.found) {
                result = nearest_one;
                have = true;
            }
        }
        for (world_tile candidate : remote) {
            Search other = find_path(start, candidate);
            if (!other.found) continue;
            // Compares numbers of tiles, not lengths. On a tie the earlier result stays, so a
            // candidate in the start's chunk wins over a remote one.
            if (!have || other.path.size() < result.path.size()) {
                result.path = other.path;
                result.reached = candidate;
                have = true;
            }
        }
        result.found = have;
        if (!have) result = Search{};
        return result;
    }
};

}  // namespace navigation_test
