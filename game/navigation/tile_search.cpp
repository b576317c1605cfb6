#include "game/navigation/tile_search.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/navigation/path_heap.h"

#include <limits>

namespace {

constexpr f32 NO_SCORE = std::numeric_limits<f32>::max();

// The neighbour order fixes which of several equally good paths is found: orthogonal steps first
// (left, down, right, up), then the diagonals.
constexpr s64 NEIGHBOUR_COUNT = 8;
constexpr s64 NEIGHBOUR_DX[NEIGHBOUR_COUNT] = {-1, 0, 1, 0, 1, 1, -1, -1};
constexpr s64 NEIGHBOUR_DY[NEIGHBOUR_COUNT] = {0, -1, 0, 1, 1, -1, 1, -1};

enum : u8 { WALK_UNKNOWN = 0, WALK_YES = 1, WALK_NO = 2 };

struct Open_Tile {
    f32 f;
    u16 index;
};

// The score tables of one search over one chunk, indexed by the local tile index, kept per thread. Only
// the entries a search touched are reset afterwards, so a short search costs what it touched, not 1024.
struct Tile_Search_Tables {
    std::array<f32, CHUNK_TILE_COUNT> g;
    std::array<f32, CHUNK_TILE_COUNT> f;
    std::array<u16, CHUNK_TILE_COUNT> came_from;
    // The walk rule's answer per tile, asked once per search.
    std::array<u8, CHUNK_TILE_COUNT> walk{};
    // Tiles already expanded. With the straight-line estimate (never more than the cost of a step plus the
    // estimate after it) a tile's first expansion has its best cost, so a later copy in the open set, or a
    // neighbour already expanded, has nothing to add: each tile is expanded at most once, and a search
    // never takes more steps than its chunk has tiles.
    std::array<u8, CHUNK_TILE_COUNT> closed{};
    std::array<u16, CHUNK_TILE_COUNT> touched;
    s64 touched_count = 0;
    // Each entry carries the score it was entered with, so the heap stays ordered when a tile's score falls
    // later: the tile is entered again with the lower score and the older entry, met after it, is passed
    // over as closed. (A heap that read scores afresh would keep the older entry where the higher score put
    // it and could hand out a tile before its best cost was known.)
    PathHeap<Open_Tile> open;

    Tile_Search_Tables() {
        g.fill(NO_SCORE);
        f.fill(NO_SCORE);
    }
    ~Tile_Search_Tables() { heapdestroy(&open); }

    void touch(u16 index) { touched[static_cast<std::size_t>(touched_count++)] = index; }

    void reset() {
        for (s64 i = 0; i < touched_count; ++i) {
            const u16 index = touched[static_cast<std::size_t>(i)];
            g[index] = NO_SCORE;
            f[index] = NO_SCORE;
            walk[index] = WALK_UNKNOWN;
            closed[index] = 0;
        }
        touched_count = 0;
        open.count = 0;
    }
};

Tile_Search_Tables& search_tables() {
    thread_local Tile_Search_Tables tables;
    return tables;
}

vec2l local_of(u16 index) { return {index % CHUNK_TILES, index / CHUNK_TILES}; }

}  // namespace

const Chunk* get_generated_chunk_for_pathfinding(chunk_key key) {
    const Chunk* chunk = get_chunk(key);
    return is_chunk_ready(chunk) ? chunk : nullptr;
}

bool is_valid_pathfinding_origin(world_tile tile) {
    const Chunk* chunk = get_generated_chunk_for_pathfinding(world_tile_to_chunk_key(tile));
    return chunk && is_grass_tile(get_chunk_tile(chunk, world_tile_to_chunk_tile(tile).local));
}

bool goal_list_add(GoalList* goals, world_tile tile) {
    if (goals->count >= GOAL_LIST_CAPACITY) return false;
    goals->tiles[static_cast<std::size_t>(goals->count++)] = tile;
    return true;
}

f32 nearest_goal_distance(world_tile tile, const GoalList& goals) {
    f32 best = NO_SCORE;
    for (world_tile goal : goal_list_tiles(goals)) {
        const f32 d = distance(tile, goal);
        if (d < best) best = d;
    }
    return best;
}

TileSearchResult a_star_multi_goal(world_tile start, const GoalList& goals) {
    TileSearchResult result;
    Tile_Search_Tables& t = search_tables();
    NavigationCounts& counts = navigation_counts_on_this_thread();
    counts.tile_searches += 1;
    if (!is_valid_pathfinding_origin(start)) return result;
    const ChunkTile start_place = world_tile_to_chunk_tile(start);
    const Chunk* chunk = get_generated_chunk_for_pathfinding(start_place.key);

    GoalList accepted;
    std::array<u16, GOAL_LIST_CAPACITY> goal_index{};
    for (world_tile goal : goal_list_tiles(goals)) {
        const ChunkTile place = world_tile_to_chunk_tile(goal);
        if (!(place.key == start_place.key) || !is_traversable(chunk, place.local)) continue;
        goal_index[static_cast<std::size_t>(accepted.count)] = static_cast<u16>(local_tile_index(place.local));
        goal_list_add(&accepted, goal);
    }
    if (accepted.count == 0) return result;

    const auto f_score = [](const Open_Tile& entry) { return entry.f; };
    const u16 start_index = static_cast<u16>(local_tile_index(start_place.local));
    t.touch(start_index);
    t.g[start_index] = 0;
    t.f[start_index] = nearest_goal_distance(start, accepted);
    heapinsert(&t.open, Open_Tile{t.f[start_index], start_index}, f_score);

    f32 step_cost[NEIGHBOUR_COUNT];
    for (s64 n = 0; n < NEIGHBOUR_COUNT; ++n) step_cost[n] = distance(world_tile(0, 0), world_tile(NEIGHBOUR_DX[n], NEIGHBOUR_DY[n]));

    s64 steps = 0;
    s64 reached_goal = -1;
    u16 current = 0;
    while (t.open.count > 0) {
        if (steps > 1024) {
            log(LOG_WARNING, LOG_TOPIC_PATHFINDING, "A* (multi-goal) took too long: start=% goals=% steps=% open=%", start,
                goal_list_tiles(accepted), steps, t.open.count);
            break;
        }
        Open_Tile taken{};
        heapextract(&t.open, f_score, &taken);
        current = taken.index;
        if (t.closed[current]) continue;
        t.closed[current] = 1;
        // Only the main thread changes a chunk's state, never while a search runs on a group thread; the
        // test keeps a search that the main thread makes in the middle of such a change from reading on.
        if (!is_chunk_ready(chunk)) break;
        for (s64 k = 0; k < accepted.count; ++k) {
            if (goal_index[static_cast<std::size_t>(k)] == current) {
                reached_goal = k;
                break;
            }
        }
        if (reached_goal >= 0) break;
        const vec2l here = local_of(current);
        const world_tile here_tile = chunk_tile_to_world_tile(start_place.key, here);
        const f32 g_here = t.g[current];
        for (s64 n = 0; n < NEIGHBOUR_COUNT; ++n) {
            const vec2l next{here.x + NEIGHBOUR_DX[n], here.y + NEIGHBOUR_DY[n]};
            if (next.x < 0 || next.y < 0 || next.x >= CHUNK_TILES || next.y >= CHUNK_TILES) continue;
            const u16 index = static_cast<u16>(local_tile_index(next));
            if (t.walk[index] == WALK_UNKNOWN) {
                t.walk[index] = is_traversable(chunk, next) ? WALK_YES : WALK_NO;
                if (index != start_index) t.touch(index);
            }
            if (t.walk[index] != WALK_YES || t.closed[index]) continue;
            const f32 tentative = g_here + step_cost[n];
            if (!(tentative < t.g[index])) continue;
            t.came_from[index] = current;
            t.g[index] = tentative;
            const world_tile next_tile(here_tile.x + NEIGHBOUR_DX[n], here_tile.y + NEIGHBOUR_DY[n]);
            t.f[index] = tentative + nearest_goal_distance(next_tile, accepted);
            heapinsert(&t.open, Open_Tile{t.f[index], index}, f_score);
        }
        steps += 1;
    }

    counts.tile_steps += steps;
    if (reached_goal >= 0) {
        s64 length = 1;
        for (u16 at = current; at != start_index; at = t.came_from[at]) length += 1;
        result.path.resize(static_cast<std::size_t>(length));
        std::size_t i = 0;
        for (u16 at = current; at != start_index; at = t.came_from[at])
            result.path[i++] = chunk_tile_to_world_tile(start_place.key, local_of(at));
        result.path[i] = start;
        result.reached = accepted.tiles[static_cast<std::size_t>(reached_goal)];
        result.found = true;
    }
    t.reset();
    return result;
}

PathResult a_star(world_tile start, world_tile goal) {
    GoalList goals;
    goal_list_add(&goals, goal);
    TileSearchResult found = a_star_multi_goal(start, goals);
    return {std::move(found.path), found.found};
}

NavigationCounts& navigation_counts_on_this_thread() {
    thread_local NavigationCounts counts;
    return counts;
}
