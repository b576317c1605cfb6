#include "game/navigation/path_assembly.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/navigation/chunk_regions.h"
#include "game/navigation/chunk_route.h"
#include "game/navigation/tile_search.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

s64 chebyshev_distance(world_tile a, world_tile b) {
    return std::max(std::llabs(a.x - b.x), std::llabs(a.y - b.y));
}

s64 tile_count(const Path& path) { return static_cast<s64>(path.size()); }

}  // namespace

namespace {

// The portal choice over the portals that `usable` admits; the lines name every portal of the border.
template <class Usable>
PortalSegment choose_usable_portal_segment(world_tile current, chunk_key from, chunk_key to, world_tile target,
                                           const PortalList& portals, Usable&& usable) {
    PortalSegment result;

    // A segment to a portal holds at least Chebyshev distance + 1 tiles, and f32 addition keeps order, so
    // `bound` never exceeds the cost that portal's search could give.
    struct Candidate {
        f32 bound;
        s64 index;
    };
    std::array<Candidate, PORTAL_LIST_CAPACITY> order{};
    s64 candidates = 0;
    for (s64 i = 0; i < portals.count; ++i) {
        const ChunkPortal& portal = portals.portals[static_cast<std::size_t>(i)];
        if (!usable(portal)) continue;
        const f32 tiles_at_least = static_cast<f32>(chebyshev_distance(current, portal.from_tile) + 1);
        order[static_cast<std::size_t>(candidates++)] = {tiles_at_least + distance(portal.to_tile, target), i};
    }
    std::sort(order.begin(), order.begin() + candidates, [](const Candidate& a, const Candidate& b) {
        return a.bound < b.bound || (a.bound == b.bound && a.index < b.index);
    });

    f32 best_cost = std::numeric_limits<f32>::max();
    s64 best = -1;
    for (s64 k = 0; k < candidates; ++k) {
        const Candidate& candidate = order[static_cast<std::size_t>(k)];
        // Every later portal is bounded no better than this one: none of them can win either.
        if (best >= 0 && (candidate.bound > best_cost || (candidate.bound == best_cost && candidate.index > best))) break;
        const ChunkPortal& portal = portals.portals[static_cast<std::size_t>(candidate.index)];
        PathResult segment = a_star(current, portal.from_tile);
        if (!segment.found) continue;
        const f32 cost = static_cast<f32>(tile_count(segment.path)) + distance(portal.to_tile, target);
        // The earlier portal wins a tie, whichever was searched first.
        if (cost < best_cost || (best >= 0 && cost == best_cost && candidate.index < best)) {
            best_cost = cost;
            best = candidate.index;
            result.segment = std::move(segment.path);
            result.entry = portal.to_tile;
        }
    }

    if (best >= 0) {
        result.found = true;
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING,
            "portal stitch: from_chunk=% to_chunk=% current=% exit=% entry=% local_len=% portals=%", from, to, current,
            result.segment.front(), result.entry, tile_count(result.segment), portals.count);
    } else {
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING, "portal stitch failed: from_chunk=% to_chunk=% current=% target=% portals=%",
            from, to, current, target, portals.count);
    }
    return result;
}

// Joins the segments along a route of regions, each border crossed by the best portal that leads on to a
// region the route allows, so that every tile search of the stitch has its goal within reach. Logs the route,
// a stitch line per border and the outcome, as any stitched path does.
PathResult stitch_region_route(world_tile start, world_tile end, const Region_Route& route) {
    const chunk_key start_chunk = world_tile_to_chunk_key(start);
    const chunk_key end_chunk = world_tile_to_chunk_key(end);
    const s64 chunks = static_cast<s64>(route.size());
    log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING, "hierarchical chunk route: start=% end=% start_chunk=% end_chunk=% chunks=%",
        start, end, start_chunk, end_chunk, chunks);
    Path forward;
    world_tile current = start;
    for (s64 k = 0; k + 1 < chunks; ++k) {
        const Region_Step& here = route[static_cast<std::size_t>(k)];
        const Region_Step& next = route[static_cast<std::size_t>(k + 1)];
        const PortalList portals = portals_between(*here.regions, *next.regions);
        const PortalSegment crossing =
            choose_usable_portal_segment(current, here.regions->key, next.regions->key, end, portals, [&](const ChunkPortal& portal) {
                return here.allowed[region_of(*here.regions, portal.from_tile)] && next.allowed[region_of(*next.regions, portal.to_tile)];
            });
        if (!crossing.found) {
            log(LOG_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING,
                "hierarchical path failed: no local portal segment start=% end=% current=% from_chunk=% to_chunk=%", start,
                end, current, here.regions->key, next.regions->key);
            return {};
        }
        append_path_segment_forward(&forward, crossing.segment);
        if (forward.empty() || !(forward.back() == crossing.entry)) forward.push_back(crossing.entry);
        current = crossing.entry;
    }
    const PathResult last = a_star(current, end);
    if (!last.found) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING,
            "hierarchical path failed: final local segment start=% end=% current=% end_chunk=%", start, end, current,
            end_chunk);
        return {};
    }
    append_path_segment_forward(&forward, last.path);
    PathResult result{reverse_forward_path(forward), true};
    log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING, "hierarchical path succeeded: start=% end=% chunks=% tiles=%", start, end,
        chunks, tile_count(result.path));
    return result;
}

}  // namespace

PortalSegment choose_portal_segment(world_tile current, chunk_key from, chunk_key to, world_tile target) {
    const PortalList portals = find_portals_between_chunks(from, to);
    return choose_usable_portal_segment(current, from, to, target, portals, [](const ChunkPortal&) { return true; });
}

namespace {

PathResult find_path_using(world_tile start, world_tile end, Region_Cache& cache) {
    const chunk_key start_chunk = world_tile_to_chunk_key(start);
    const chunk_key end_chunk = world_tile_to_chunk_key(end);
    if (!is_valid_pathfinding_origin(start)) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING,
            "path rejected: start tile has no traversable generated terrain start=% end=% start_chunk=% end_chunk=%", start,
            end, start_chunk, end_chunk);
        return {};
    }
    if (!is_traversable(end)) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING,
            "path rejected: end tile is not traversable/generated start=% end=% start_chunk=% end_chunk=%", start, end,
            start_chunk, end_chunk);
        return {};
    }
    Region_Route regions;
    if (start_chunk == end_chunk) {
        // When the chunk's regions are known already, a tile search that could only run dry is not started.
        const Chunk_Regions* known = cache.known(start_chunk);
        const bool reachable_inside =
            !known || regions_reachable_from(*known, start)[region_of(*known, end)] != 0;
        PathResult local = reachable_inside ? a_star(start, end) : PathResult{};
        // A tile search that runs dry has seen every tile it can reach inside the chunk; the end may still lie
        // round water or walls through a neighbouring chunk.
        if (!local.found && find_region_route(start, end, &cache, &regions) && regions.size() > 1)
            return stitch_region_route(start, end, regions);
        // A path found is traced at the debug level only, since every walk finds one; why one was not
        // found stays a verbose line.
        log(local.found ? LOG_VERY_VERBOSE_ONLY : LOG_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING, "local path %: start=% end=% chunk=% tiles=%",
            local.found ? "succeeded" : "failed", start, end, start_chunk, tile_count(local.path));
        return local;
    }
    const ChunkRouteResult route = find_chunk_path(start_chunk, end_chunk);
    if (!route.found) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING,
            "hierarchical path failed: no generated chunk route start=% end=% start_chunk=% end_chunk=%", start, end,
            start_chunk, end_chunk);
        return {};
    }
    // The shortest chunk route, narrowed to the regions that lead from the start to the end along it. When no
    // walk follows it (a border crossed only where the walker's side cannot get, a chunk whose far side is
    // cut off), a route over regions finds the way round, through other chunks where needed.
    s64 blocked_border = 0;
    if (narrow_chunk_route(start, end, route.route, &cache, &regions, &blocked_border) ||
        find_region_route(start, end, &cache, &regions))
        return stitch_region_route(start, end, regions);

    const s64 chunks = static_cast<s64>(route.route.size());
    log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING, "hierarchical chunk route: start=% end=% start_chunk=% end_chunk=% chunks=%",
        start, end, start_chunk, end_chunk, chunks);
    if (blocked_border < chunks - 1) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING,
            "hierarchical path failed: no local portal segment start=% end=% current=% from_chunk=% to_chunk=%", start, end,
            start, route.route[static_cast<std::size_t>(chunks - 1 - blocked_border)],
            route.route[static_cast<std::size_t>(chunks - 2 - blocked_border)]);
    } else {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_PATHFINDING,
            "hierarchical path failed: final local segment start=% end=% current=% end_chunk=%", start, end, start,
            end_chunk);
    }
    return {};
}

}  // namespace

PathResult find_path(world_tile start, world_tile end) {
    Region_Cache& cache = region_cache_on_this_thread();
    cache.clear();
    return find_path_using(start, end, cache);
}

InteractionPathResult find_interaction_path(world_tile start, world_tile target, chunk_group_id group,
                                            bool allow_diagonal) {
    InteractionPathResult result;
    if (!get_generated_chunk_for_pathfinding(world_tile_to_chunk_key(target))) return result;
    // The world does not change during the call, so the chunks' regions are worked out once for all of its
    // searches.
    Region_Cache& cache = region_cache_on_this_thread();
    cache.clear();

    const auto in_group = [group](world_tile tile) {
        if (group == 0) return true;
        const ChunkGroup* owner = get_chunk_group(tile);
        return owner && owner->id == group;
    };
    if (in_group(target) && is_traversable(target)) {
        PathResult direct = find_path_using(start, target, cache);
        if (direct.found) {
            result.path = std::move(direct.path);
            result.reached = target;
            result.found = true;
            return result;
        }
    }

    // Sides first, then corners; the order breaks ties between equally good neighbours.
    constexpr s64 OFFSET_DX[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
    constexpr s64 OFFSET_DY[8] = {0, -1, 0, 1, -1, -1, 1, 1};
    const chunk_key start_chunk = world_tile_to_chunk_key(start);
    GoalList local;
    GoalList remote;
    for (s64 n = 0; n < (allow_diagonal ? 8 : 4); ++n) {
        const world_tile beside(target.x + OFFSET_DX[n], target.y + OFFSET_DY[n]);
        if (!is_traversable(beside) || !in_group(beside)) continue;
        goal_list_add(world_tile_to_chunk_key(beside) == start_chunk ? &local : &remote, beside);
    }

    bool have_best = false;
    if (local.count > 0) {
        TileSearchResult nearest = a_star_multi_goal(start, local);
        if (nearest.found) {
            result.path = std::move(nearest.path);
            result.reached = nearest.reached;
            have_best = true;
        } else {
            // None of them can be reached inside the chunk, yet one may be round water or walls through a
            // neighbouring chunk: they are tried as the others are, without searching the chunk again.
            cache.regions(start_chunk);
            for (world_tile candidate : goal_list_tiles(local)) goal_list_add(&remote, candidate);
        }
    }
    for (world_tile candidate : goal_list_tiles(remote)) {
        PathResult other = find_path_using(start, candidate, cache);
        if (!other.found) continue;
        if (!have_best || other.path.size() < result.path.size()) {
            result.path = std::move(other.path);
            result.reached = candidate;
            have_best = true;
        }
    }
    result.found = have_best;
    if (!have_best) result.reached = world_tile(0, 0);
    return result;
}

bool interaction_target_reachable(world_tile start, world_tile target, chunk_group_id group, bool allow_diagonal) {
    if (!get_generated_chunk_for_pathfinding(world_tile_to_chunk_key(target))) return false;
    if (!is_valid_pathfinding_origin(start)) return false;
    Region_Cache& cache = region_cache_on_this_thread();
    cache.clear();
    const auto in_group = [group](world_tile tile) {
        if (group == 0) return true;
        const ChunkGroup* owner = get_chunk_group(tile);
        return owner && owner->id == group;
    };
    constexpr s64 OFFSET_DX[9] = {0, -1, 0, 1, 0, -1, 1, 1, -1};
    constexpr s64 OFFSET_DY[9] = {0, 0, -1, 0, 1, -1, -1, 1, 1};
    // A stand tile in a region already searched tells nothing new.
    struct Place {
        chunk_key key;
        u16 region;
    };
    std::array<Place, 9> searched{};
    s64 searched_count = 0;
    Region_Route route;
    for (s64 n = 0; n < (allow_diagonal ? 9 : 5); ++n) {
        const world_tile stand(target.x + OFFSET_DX[n], target.y + OFFSET_DY[n]);
        if (!is_traversable(stand) || !in_group(stand)) continue;
        const Chunk_Regions* regions = cache.regions(world_tile_to_chunk_key(stand));
        if (!regions) continue;
        const u16 region = region_of(*regions, stand);
        if (region == 0) continue;
        bool seen = false;
        for (s64 k = 0; k < searched_count; ++k)
            seen = seen || (searched[static_cast<std::size_t>(k)].key == regions->key &&
                            searched[static_cast<std::size_t>(k)].region == region);
        if (seen) continue;
        searched[static_cast<std::size_t>(searched_count++)] = {regions->key, region};
        if (find_region_route(start, stand, &cache, &route)) return true;
    }
    return false;
}
