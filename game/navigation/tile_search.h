#pragma once

// The tile search: A* over the tiles of one chunk, towards one goal or the nearest of up to eight. A search
// never leaves the chunk of its start tile; paths across chunks are stitched from several searches
// (game/navigation/path_assembly.h).
//
// The walk rule is the chunk store's `is_traversable` (one rule for planners and walkers alike, also called
// the traversable-generated-tile and traversable-for-pathfinding test), and the estimate is the tile
// `distance`. Only READY chunks take part in navigation.
//
// Threads: a search runs on any chunk-group thread or on the main thread, keeps all of its state on the
// calling thread, writes nothing shared and takes no lock. It reads chunks (their state, tiles and the walk
// rule) of any group, and a chunk's tiles only after seeing it READY. Each thread keeps one set of
// per-chunk score tables and reuses it, so the only allocation of a search is the path it returns.

#include "game/chunk/chunk.h"
#include "game/navigation/path.h"

#include <array>
#include <span>

// The loaded chunk of the key when it is READY, else null: the one chunk lookup of navigation.
const Chunk* get_generated_chunk_for_pathfinding(chunk_key key);

// A search may start on a GRASS tile of a READY chunk, whatever stands on it (a walker on a bed or at a
// workshop can still leave).
bool is_valid_pathfinding_origin(world_tile tile);

// The goals of one multi-goal search: room for eight, no more.
inline constexpr s64 GOAL_LIST_CAPACITY = 8;
struct GoalList {
    std::array<world_tile, GOAL_LIST_CAPACITY> tiles{};
    s64 count = 0;
};
// Adds a goal; false, with the list unchanged, when it already holds eight.
bool goal_list_add(GoalList* goals, world_tile tile);
inline std::span<const world_tile> goal_list_tiles(const GoalList& goals) {
    return {goals.tiles.data(), static_cast<std::size_t>(goals.count)};
}

// The smallest distance from the tile to a goal; the largest f32 for no goal.
f32 nearest_goal_distance(world_tile tile, const GoalList& goals);

struct TileSearchResult {
    Path path;                  // reached goal first, start last; empty when not found
    world_tile reached{0, 0};   // the goal reached; (0, 0) when not found
    bool found = false;
};

// A* from the start to the nearest goal, within the start tile's chunk. Goals outside that chunk or not
// walkable are dropped (in the caller's order); none left fails quietly. Each tile is expanded at most once
// (a copy taken from the open set again is passed over and is no step), so a goal that can be reached inside
// the chunk is always found; the limit of 1024 steps, after which the search gives up with the warning
// "A* (multi-goal) took too long: ..." (steps=1025), bounds the work and cannot be met inside one chunk. A
// start that is a goal gives the one-tile path.
TileSearchResult a_star_multi_goal(world_tile start, const GoalList& goals);

struct PathResult {
    Path path;  // goal first, start last; empty when not found
    bool found = false;
};

// `a_star_multi_goal` towards the one goal.
PathResult a_star(world_tile start, world_tile goal);

// What the searches of this thread have done so far: benchmarks and tests read it to count the searches a
// stitched path or a portal choice needed and the tiles and chunks they expanded, the chunks whose walkable
// regions were worked out, and the searches over (chunk, region) places with their steps.
struct NavigationCounts {
    s64 tile_searches = 0;
    s64 tile_steps = 0;
    s64 chunk_searches = 0;
    s64 chunk_steps = 0;
    s64 chunks_labelled = 0;
    s64 region_searches = 0;
    s64 region_steps = 0;
};
NavigationCounts& navigation_counts_on_this_thread();
