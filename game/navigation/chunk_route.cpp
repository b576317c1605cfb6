#include "game/navigation/chunk_route.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/navigation/coordinate_table.h"
#include "game/navigation/path_heap.h"
#include "game/navigation/tile_search.h"

#include <cmath>
#include <limits>

namespace {

constexpr f32 NO_SCORE = std::numeric_limits<f32>::max();

// Visits the facing tile pairs of the border from the READY chunk `from` to the READY chunk `to` that are
// walkable on both sides, in ascending order along the border, until `visit` returns false.
template <class Visit>
void for_each_portal(const Chunk* from, const Chunk* to, Visit&& visit) {
    const chunk_key a = from->key;
    const chunk_key b = to->key;
    const s64 dx = b.x - a.x;
    const s64 dy = b.y - a.y;
    const s64 last = CHUNK_TILES - 1;
    for (s64 i = 0; i < CHUNK_TILES; ++i) {
        vec2l in_from;
        vec2l in_to;
        if (dx == 1 && dy == 0) {
            in_from = {last, i};
            in_to = {0, i};
        } else if (dx == -1 && dy == 0) {
            in_from = {0, i};
            in_to = {last, i};
        } else if (dx == 0 && dy == 1) {
            in_from = {i, last};
            in_to = {i, 0};
        } else if (dx == 0 && dy == -1) {
            in_from = {i, 0};
            in_to = {i, last};
        } else {
            return;
        }
        if (!is_traversable(from, in_from) || !is_traversable(to, in_to)) continue;
        if (!visit(ChunkPortal{chunk_tile_to_world_tile(a, in_from), chunk_tile_to_world_tile(b, in_to)})) return;
    }
}

bool ready_chunks_share_a_portal(const Chunk* from, const Chunk* to);

constexpr s64 CHUNK_NEIGHBOUR_DX[4] = {1, -1, 0, 0};
constexpr s64 CHUNK_NEIGHBOUR_DY[4] = {0, 0, 1, -1};

// A chunk the search has seen: its scores and the node it was reached from (-1 for none). `chunk` is null for
// a neighbour that is not loaded or not READY, so that the search asks the chunk table about each key once.
// The border answers are kept per direction (the index into the neighbour steps) once asked, for both of its
// chunks: a border has portals from one side exactly when it has them from the other.
struct Chunk_Node {
    chunk_key key;
    const Chunk* chunk = nullptr;
    f32 g = NO_SCORE;
    f32 f = NO_SCORE;
    s32 came_from = -1;
    u8 borders_known = 0;
    u8 borders_open = 0;
};

// The chunk search's tables, kept per thread and emptied by each search.
struct Chunk_Search_Tables {
    std::vector<Chunk_Node> nodes;
    Coordinate_Table index;
    PathHeap<s32> open;

    ~Chunk_Search_Tables() { heapdestroy(&open); }

    s32 node_of(chunk_key key) {
        bool added = false;
        s32* slot = coordinate_table_put(&index, key, &added);
        if (added) {
            *slot = static_cast<s32>(nodes.size());
            nodes.push_back({key, get_generated_chunk_for_pathfinding(key)});
        }
        return *slot;
    }

    // Whether the border from node `a` in direction `n` to node `b` has a portal; asked once per border.
    bool border_open(s32 a, s32 b, u8 n, const Chunk* a_chunk, const Chunk* b_chunk) {
        Chunk_Node& from = nodes[static_cast<std::size_t>(a)];
        const u8 bit = static_cast<u8>(1u << n);
        if (from.borders_known & bit) return (from.borders_open & bit) != 0;
        const bool open = ready_chunks_share_a_portal(a_chunk, b_chunk);
        // The steps come in opposite pairs: +x and -x, +y and -y.
        const u8 back = static_cast<u8>(1u << (n ^ 1u));
        Chunk_Node& to = nodes[static_cast<std::size_t>(b)];
        from.borders_known |= bit;
        to.borders_known |= back;
        if (open) {
            from.borders_open |= bit;
            to.borders_open |= back;
        }
        return open;
    }
};

Chunk_Search_Tables& chunk_search_tables() {
    thread_local Chunk_Search_Tables tables;
    return tables;
}

}  // namespace

PortalList find_portals_between_chunks(chunk_key a, chunk_key b) {
    PortalList list;
    const Chunk* from = get_generated_chunk_for_pathfinding(a);
    const Chunk* to = get_generated_chunk_for_pathfinding(b);
    if (!from || !to) return list;
    for_each_portal(from, to, [&list](const ChunkPortal& portal) {
        list.portals[static_cast<std::size_t>(list.count++)] = portal;
        return true;
    });
    return list;
}

namespace {

bool ready_chunks_share_a_portal(const Chunk* from, const Chunk* to) {
    bool shared = false;
    for_each_portal(from, to, [&shared](const ChunkPortal&) {
        shared = true;
        return false;
    });
    return shared;
}

}  // namespace

bool chunks_share_traversable_portal(chunk_key a, chunk_key b) {
    const Chunk* from = get_generated_chunk_for_pathfinding(a);
    const Chunk* to = get_generated_chunk_for_pathfinding(b);
    return from && to && ready_chunks_share_a_portal(from, to);
}

f32 chunk_path_h(chunk_key a, chunk_key b) {
    const f32 dx = static_cast<f32>(b.x - a.x);
    const f32 dy = static_cast<f32>(b.y - a.y);
    return std::sqrt(dx * dx + dy * dy);
}

ChunkRouteResult find_chunk_path(chunk_key start, chunk_key end) {
    ChunkRouteResult result;
    const Chunk* start_chunk = get_generated_chunk_for_pathfinding(start);
    if (!start_chunk || !get_generated_chunk_for_pathfinding(end)) return result;
    Chunk_Search_Tables& t = chunk_search_tables();
    t.nodes.clear();
    coordinate_table_clear(&t.index);
    t.open.count = 0;
    const auto f_score = [&t](s32 node) { return t.nodes[static_cast<std::size_t>(node)].f; };

    const s32 start_node = t.node_of(start);
    t.nodes[static_cast<std::size_t>(start_node)].g = 0;
    t.nodes[static_cast<std::size_t>(start_node)].f = chunk_path_h(start, end);
    heapinsert(&t.open, start_node, f_score);

    NavigationCounts& counts = navigation_counts_on_this_thread();
    counts.chunk_searches += 1;
    s64 steps = 0;
    s32 end_node = -1;
    while (t.open.count > 0) {
        if (steps > 4096) {
            log(LOG_WARNING, LOG_TOPIC_PATHFINDING, "Chunk A* took too long: start=% end=% steps=% open=%", start, end,
                steps, t.open.count);
            return result;
        }
        s32 current = 0;
        heapextract(&t.open, f_score, &current);
        counts.chunk_steps += 1;
        const chunk_key here = t.nodes[static_cast<std::size_t>(current)].key;
        const Chunk* here_chunk = t.nodes[static_cast<std::size_t>(current)].chunk;
        if (here == end) {
            end_node = current;
            break;
        }
        for (s64 n = 0; n < 4; ++n) {
            const chunk_key next(here.x + CHUNK_NEIGHBOUR_DX[n], here.y + CHUNK_NEIGHBOUR_DY[n]);
            const s32 next_node = t.node_of(next);
            const Chunk* next_chunk = t.nodes[static_cast<std::size_t>(next_node)].chunk;
            if (!next_chunk || !t.border_open(current, next_node, static_cast<u8>(n), here_chunk, next_chunk)) continue;
            const f32 tentative = t.nodes[static_cast<std::size_t>(current)].g + 1.0f;
            Chunk_Node& node = t.nodes[static_cast<std::size_t>(next_node)];
            if (!(tentative < node.g)) continue;
            node.came_from = current;
            node.g = tentative;
            node.f = tentative + chunk_path_h(next, end);
            heapinsert(&t.open, next_node, f_score);
        }
        steps += 1;
    }
    if (end_node < 0) return result;
    for (s32 at = end_node; at != start_node; at = t.nodes[static_cast<std::size_t>(at)].came_from) {
        result.route.push_back(t.nodes[static_cast<std::size_t>(at)].key);
    }
    result.route.push_back(start);
    result.found = true;
    return result;
}

bool generated_chunk_route_exists(chunk_key a, chunk_key b) {
    if (a == b) return get_generated_chunk_for_pathfinding(a) != nullptr;
    return find_chunk_path(a, b).found;
}
