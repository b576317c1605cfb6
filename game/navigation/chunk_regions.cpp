/*
 * Splits each chunk's walkable grass into numbered connected regions and answers route questions
 * from those numbers instead of searching tiles again. Labels live in a per-thread store that
 * outlasts requests; a Region_Cache sits in front of it and pins the labels one request works
 * with, so `clear` must run before each new request. Two route builders share the cache and the
 * portals read from the labels: one prunes a given chunk route to usable regions, the other
 * searches over (chunk, region) places. Their results hold pointers into the thread's store, so
 * they must be used up before the next request starts.
 */
#include "game/navigation/chunk_regions.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/navigation_epoch.h"
#include "game/chunk/tilemap.h"
#include "game/navigation/path_heap.h"
#include "game/navigation/tile_search.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

// The moves of the tile search: a tile joins each of its eight neighbours in the chunk that can be walked,
// a diagonal whatever stands beside it.
constexpr s64 STEP_DX[8] = {-1, 0, 1, 0, 1, 1, -1, -1};
constexpr s64 STEP_DY[8] = {0, -1, 0, 1, 1, -1, 1, -1};

// Flood fill with an explicit stack. Label 0 means both "not walkable" and "not visited yet", so
// the labels have to be zeroed before the first seed. Seeds are tried in ascending tile index,
// which numbers the regions from 1 in the order of their lowest tile.
void label_regions(const Chunk* chunk, Chunk_Regions* out) {
    out->key = chunk->key;
    out->chunk = chunk;
    out->count = 0;
    // The walk rule asked only where a block stands: free grass is walkable, anything else is not grass.
    std::array<u8, CHUNK_TILE_COUNT> walkable;
    // Tile i lies at x = i % CHUNK_TILES, y = i / CHUNK_TILES; the fill below uses the same
    // layout.
    for (std::size_t i = 0; i < static_cast<std::size_t>(CHUNK_TILE_COUNT); ++i) {
        const bool grass = chunk->tiles[i] == TILE_TYPE::GRASS;
        walkable[i] = grass && (chunk->block_occupants[i] == 0 ||
                                is_traversable(chunk, vec2l{static_cast<s64>(i) % CHUNK_TILES, static_cast<s64>(i) / CHUNK_TILES}));
    }
    out->label.fill(0);
    std::array<u16, CHUNK_TILE_COUNT> stack;
    for (s64 seed = 0; seed < CHUNK_TILE_COUNT; ++seed) {
        if (!walkable[static_cast<std::size_t>(seed)] || out->label[static_cast<std::size_t>(seed)] != 0) continue;
        const u16 region = ++out->count;
        s64 top = 0;
        stack[static_cast<std::size_t>(top++)] = static_cast<u16>(seed);
        out->label[static_cast<std::size_t>(seed)] = region;
        while (top > 0) {
            const u16 at = stack[static_cast<std::size_t>(--top)];
            const s64 x = at % CHUNK_TILES;
            const s64 y = at / CHUNK_TILES;
            for (s64 n = 0; n < 8; ++n) {
                const s64 nx = x + STEP_DX[n];
                const s64 ny = y + STEP_DY[n];
                if (nx < 0 || ny < 0 || nx >= CHUNK_TILES || ny >= CHUNK_TILES) continue;
                const std::size_t next = static_cast<std::size_t>(ny * CHUNK_TILES + nx);
                if (!walkable[next] || out->label[next] != 0) continue;
                // Labelled when pushed, not when popped: no tile can enter the stack twice, which
                // is why a stack of CHUNK_TILE_COUNT entries cannot overflow.
                out->label[next] = region;
                stack[static_cast<std::size_t>(top++)] = static_cast<u16>(next);
            }
        }
    }
}

// Uses only the local part of the tile, so the caller must know that the tile lies in this chunk;
// a tile of another chunk would be answered with the label at the same local place. `region_of` is
// the checked form.
u16 label_at(const Chunk_Regions& regions, world_tile tile) {
    return regions.label[static_cast<std::size_t>(local_tile_index(world_tile_to_chunk_tile(tile).local))];
}

bool any(const std::vector<u8>& flags) {
    for (u8 flag : flags)
        if (flag) return true;
    return false;
}

}  // namespace

namespace {

// A chunk's regions as this thread last worked them out, with what they were worked out from: the chunk's
// incarnation, its block epoch and its ground. Any of them moved on, the chunk is labelled again.
struct Labelled_Chunk {
    Chunk_Regions regions;
    u64 generation_serial = 0;
    u64 store_resets = 0;
    u64 epoch = 0;
    std::array<TILE_TYPE, CHUNK_TILE_COUNT> tiles{};
};

// Room for the chunks a group's walkers cross and those around them; a thread that has labelled more starts
// afresh at its next request.
constexpr s64 LABELLED_CHUNK_LIMIT = 1024;

// The entries are held by pointer so that the regions handed out keep their address when the
// vector grows.
struct Label_Store {
    std::vector<std::unique_ptr<Labelled_Chunk>> entries;  // the first `used` are in `index`
    s64 used = 0;
    Coordinate_Table index;  // key -> entry + 1
};

Label_Store& label_store() {
    thread_local Label_Store store;
    return store;
}

// The address alone does not identify a chunk, as another incarnation may sit at the same one;
// hence the serial. The ground is compared tile by tile, and last, so it costs nothing when a
// cheaper test has already failed.
bool labels_hold(const Labelled_Chunk& entry, const Chunk* chunk, u64 store_resets, u64 epoch) {
    return entry.regions.chunk == chunk && entry.generation_serial == chunk->generation_serial &&
           entry.store_resets == store_resets && entry.epoch == epoch && entry.tiles == chunk->tiles;
}

// The regions of a READY chunk, labelled when this thread has none for it or they may be out of date.
const Chunk_Regions* labelled_regions(const Chunk* chunk) {
    Label_Store& store = label_store();
    const u64 store_resets = chunk_store_resets();
    const u64 epoch = chunk_navigation_epoch(chunk->key);
    bool added = false;
    s32* slot = coordinate_table_put(&store.index, chunk->key, &added);
    if (added) {
        // After `Region_Cache::clear` has reset `used`, old entries are filled again before new
        // ones are allocated. Such an entry still holds another chunk's labels, so a newly added
        // key is labelled without asking `labels_hold`.
        if (store.used == static_cast<s64>(store.entries.size())) store.entries.push_back(std::make_unique<Labelled_Chunk>());
        *slot = static_cast<s32>(++store.used);
    }
    Labelled_Chunk& entry = *store.entries[static_cast<std::size_t>(*slot - 1)];
    if (!added && labels_hold(entry, chunk, store_resets, epoch)) return &entry.regions;
    label_regions(chunk, &entry.regions);
    entry.generation_serial = chunk->generation_serial;
    entry.store_resets = store_resets;
    entry.epoch = epoch;
    entry.tiles = chunk->tiles;
    navigation_counts_on_this_thread().chunks_labelled += 1;
    return &entry.regions;
}

}  // namespace

// The limit is tested only between requests, so one request may go past it: with 1000 entries in
// use, a request that labels 50 new chunks ends at 1050, and the next `clear` starts the store
// afresh.
void Region_Cache::clear() {
    seen_.clear();
    coordinate_table_clear(&index_);
    // Entries are given to other chunks only here, where a request starts and no earlier one reads them.
    Label_Store& store = label_store();
    if (store.used >= LABELLED_CHUNK_LIMIT) {
        store.used = 0;
        coordinate_table_clear(&store.index);
    }
}

// The slot keeps 1-based places, so the first chunk seen gets 1, and -1 records a chunk that was
// not READY, which is then not asked for again in this request.
const Chunk_Regions* Region_Cache::regions(chunk_key key) {
    bool added = false;
    s32* slot = coordinate_table_put(&index_, key, &added);
    if (!added) return *slot < 0 ? nullptr : seen_[static_cast<std::size_t>(*slot - 1)];
    const Chunk* chunk = get_generated_chunk_for_pathfinding(key);
    if (!chunk) {
        *slot = -1;
        return nullptr;
    }
    // This adds to the thread's store and not to `index_`, so `slot` may still be written
    // afterwards.
    const Chunk_Regions* regions = labelled_regions(chunk);
    seen_.push_back(regions);
    *slot = static_cast<s32>(seen_.size());
    return regions;
}

// Looks nothing up and labels nothing. Null may also mean that the chunk was asked for and was not
// READY, as such chunks are not put in `seen_`.
const Chunk_Regions* Region_Cache::known(chunk_key key) const {
    for (const Chunk_Regions* regions : seen_)
        if (regions->key == key) return regions;
    return nullptr;
}

Region_Cache& region_cache_on_this_thread() {
    thread_local Region_Cache cache;
    return cache;
}

// The list is empty unless the chunks share a side: the same chunk gives a distance of 0 and a
// diagonal one 2. For a chunk to the east (dx = 1), i = 3 pairs tile (last, 3) with tile (0, 3).
// Both labels of a listed portal are non-zero, which the route code relies on when it uses them as
// flag indices.
PortalList portals_between(const Chunk_Regions& from, const Chunk_Regions& to) {
    PortalList list;
    const s64 dx = to.key.x - from.key.x;
    const s64 dy = to.key.y - from.key.y;
    if (std::abs(dx) + std::abs(dy) != 1) return list;
    const s64 last = CHUNK_TILES - 1;
    for (s64 i = 0; i < CHUNK_TILES; ++i) {
        vec2l in_from;
        vec2l in_to;
        if (dx == 1) {
            in_from = {last, i};
            in_to = {0, i};
        } else if (dx == -1) {
            in_from = {0, i};
            in_to = {last, i};
        } else if (dy == 1) {
            in_from = {i, last};
            in_to = {i, 0};
        } else {
            in_from = {i, 0};
            in_to = {i, last};
        }
        if (from.label[static_cast<std::size_t>(local_tile_index(in_from))] == 0 ||
            to.label[static_cast<std::size_t>(local_tile_index(in_to))] == 0)
            continue;
        list.portals[static_cast<std::size_t>(list.count++)] =
            ChunkPortal{chunk_tile_to_world_tile(from.key, in_from), chunk_tile_to_world_tile(to.key, in_to)};
    }
    return list;
}

u16 region_of(const Chunk_Regions& regions, world_tile tile) {
    if (!(world_tile_to_chunk_key(tile) == regions.key)) return 0;
    return label_at(regions, tile);
}

std::vector<u8> regions_reachable_from(const Chunk_Regions& regions, world_tile start) {
    // Index 0 stands for unwalkable tiles and stays unset, so a region number can be used as the
    // index directly.
    std::vector<u8> reachable(static_cast<std::size_t>(regions.count) + 1, 0);
    if (!(world_tile_to_chunk_key(start) == regions.key)) return reachable;
    const u16 own = label_at(regions, start);
    if (own != 0) {
        reachable[own] = 1;
        return reachable;
    }
    // The start itself cannot be walked, so it may border several regions that do not touch each
    // other, and each of them gets a flag. Neighbours across the chunk's border are left out.
    const vec2l local = world_tile_to_chunk_tile(start).local;
    for (s64 n = 0; n < 8; ++n) {
        const vec2l next{local.x + STEP_DX[n], local.y + STEP_DY[n]};
        if (next.x < 0 || next.y < 0 || next.x >= CHUNK_TILES || next.y >= CHUNK_TILES) continue;
        const u16 region = regions.label[static_cast<std::size_t>(local_tile_index(next))];
        if (region != 0) reachable[region] = 1;
    }
    return reachable;
}

// Two passes over the same borders: the forward one collects what the start reaches, the backward
// one keeps what also leads to the end. After a false return `out` may be partly filled and is not
// a route. `first_blocked_border` stays 0 for an empty route or a chunk that is not READY, the
// same value as for a blocked first border.
bool narrow_chunk_route(world_tile start, world_tile end, const ChunkRoute& route, Region_Cache* cache,
                        Region_Route* out, s64* first_blocked_border) {
    out->clear();
    *first_blocked_border = 0;
    const s64 places = static_cast<s64>(route.size());
    if (places == 0) return false;
    out->resize(static_cast<std::size_t>(places));
    for (s64 k = 0; k < places; ++k) {
        // The route comes destination first and `out` is start first: with three places, k = 0
        // reads route[2].
        const Chunk_Regions* regions = cache->regions(route[static_cast<std::size_t>(places - 1 - k)]);
        if (!regions) return false;
        (*out)[static_cast<std::size_t>(k)].regions = regions;
    }
    std::vector<PortalList> borders(static_cast<std::size_t>(places - 1));
    for (s64 k = 0; k + 1 < places; ++k)
        borders[static_cast<std::size_t>(k)] =
            portals_between(*(*out)[static_cast<std::size_t>(k)].regions, *(*out)[static_cast<std::size_t>(k + 1)].regions);

    // Forward: the regions a walker from the start reaches along the route.
    std::vector<std::vector<u8>> reach(static_cast<std::size_t>(places));
    reach[0] = regions_reachable_from(*(*out)[0].regions, start);
    *first_blocked_border = places - 1;
    // If every border is crossed, `first_blocked_border` keeps the border count set above, for
    // example 2 for three chunks, which tells a caller that only the end's region was missed.
    for (s64 k = 0; k + 1 < places; ++k) {
        const Chunk_Regions& here = *(*out)[static_cast<std::size_t>(k)].regions;
        const Chunk_Regions& next = *(*out)[static_cast<std::size_t>(k + 1)].regions;
        std::vector<u8>& onward = reach[static_cast<std::size_t>(k + 1)];
        onward.assign(static_cast<std::size_t>(next.count) + 1, 0);
        const PortalList& portals = borders[static_cast<std::size_t>(k)];
        for (s64 p = 0; p < portals.count; ++p) {
            const ChunkPortal& portal = portals.portals[static_cast<std::size_t>(p)];
            // Both tiles of a portal are walkable, so neither label is 0 and `onward[0]` is never
            // set; `any` therefore finds real regions only.
            if (reach[static_cast<std::size_t>(k)][label_at(here, portal.from_tile)]) onward[label_at(next, portal.to_tile)] = 1;
        }
        if (!any(onward)) {
            *first_blocked_border = k;
            return false;
        }
    }

    // Backward: of those, the regions from which the end is still reachable along the rest of the route.
    const Chunk_Regions& last = *out->back().regions;
    const u16 end_region = region_of(last, end);
    if (end_region == 0 || !reach.back()[end_region]) return false;
    out->back().allowed.assign(static_cast<std::size_t>(last.count) + 1, 0);
    out->back().allowed[end_region] = 1;
    // No place ends up without an allowed region: a region allowed at k + 1 was reached in the
    // forward pass through some portal from a reached region at k, and that portal allows its near
    // side here.
    for (s64 k = places - 2; k >= 0; --k) {
        const Chunk_Regions& here = *(*out)[static_cast<std::size_t>(k)].regions;
        const Chunk_Regions& next = *(*out)[static_cast<std::size_t>(k + 1)].regions;
        std::vector<u8>& allowed = (*out)[static_cast<std::size_t>(k)].allowed;
        allowed.assign(static_cast<std::size_t>(here.count) + 1, 0);
        const PortalList& portals = borders[static_cast<std::size_t>(k)];
        for (s64 p = 0; p < portals.count; ++p) {
            const ChunkPortal& portal = portals.portals[static_cast<std::size_t>(p)];
            const u16 from = label_at(here, portal.from_tile);
            if (reach[static_cast<std::size_t>(k)][from] && (*out)[static_cast<std::size_t>(k + 1)].allowed[label_at(next, portal.to_tile)])
                allowed[from] = 1;
        }
    }
    return true;
}

namespace {

constexpr f32 NO_SCORE = std::numeric_limits<f32>::max();
constexpr s64 CHUNK_DX[4] = {1, -1, 0, 0};
constexpr s64 CHUNK_DY[4] = {0, 0, 1, -1};
constexpr s64 REGION_SEARCH_STEP_LIMIT = 4096;

// A place of the search. `g` counts borders crossed from the start and stays NO_SCORE until the
// start's side gets there. It is 0 for start places alone, since each crossing adds 1, and the
// flood from the end recognises them by that.
struct Region_Node {
    const Chunk_Regions* regions = nullptr;
    u16 region = 0;
    f32 g = NO_SCORE;
    f32 f = NO_SCORE;
    s32 came_from = -1;
    bool closed = false;
    bool seen_from_end = false;
};

struct Region_Search {
    Region_Cache* cache;
    std::vector<Region_Node> nodes;
    Coordinate_Table index;  // (pool slot of the chunk, region) -> node + 1

    // May grow `nodes`, so a reference to a node does not outlive a call; callers keep the index,
    // or copy what they need first.
    s32 node_of(const Chunk_Regions* regions, u16 region) {
        // Chunks are told apart by their place in the cache, which is stable for the request.
        const vec2l key{reinterpret_cast<std::intptr_t>(regions), region};
        bool added = false;
        s32* slot = coordinate_table_put(&index, key, &added);
        if (added) {
            nodes.push_back({regions, region});
            *slot = static_cast<s32>(nodes.size());
        }
        return *slot - 1;
    }

    // Visits the places one border crossing away from the node, each once per portal that leads there.
    template <class Visit>
    void for_each_neighbour(s32 node, Visit&& visit) {
        // Copied out of the node before any visit, because `node_of` below can move the nodes.
        const Chunk_Regions* here = nodes[static_cast<std::size_t>(node)].regions;
        const u16 region = nodes[static_cast<std::size_t>(node)].region;
        for (s64 n = 0; n < 4; ++n) {
            const Chunk_Regions* next = cache->regions(chunk_key(here->key.x + CHUNK_DX[n], here->key.y + CHUNK_DY[n]));
            if (!next) continue;
            const PortalList portals = portals_between(*here, *next);
            // 0 matches no portal, so the first one is never skipped. Only runs are merged:
            // entered regions 2, 2, 3, 2 give the visits 2, 3, 2. The visitors have to tolerate
            // the repeat, and do so through `seen_from_end` and the comparison of `g`.
            u16 last_seen = 0;
            for (s64 p = 0; p < portals.count; ++p) {
                const ChunkPortal& portal = portals.portals[static_cast<std::size_t>(p)];
                if (label_at(*here, portal.from_tile) != region) continue;
                const u16 entered = label_at(*next, portal.to_tile);
                if (entered == last_seen) continue;  // neighbouring portals mostly share their regions
                last_seen = entered;
                visit(node_of(next, entered));
            }
        }
    }
};

}  // namespace

// Both sides share one node pool, so a place met by the flood and by the A* is the same node.
// Chunks are looked up and labelled only as either side gets to them.
bool find_region_route(world_tile start, world_tile end, Region_Cache* cache, Region_Route* out) {
    out->clear();
    const chunk_key end_key = world_tile_to_chunk_key(end);
    const Chunk_Regions* start_regions = cache->regions(world_tile_to_chunk_key(start));
    const Chunk_Regions* end_regions = cache->regions(end_key);
    if (!start_regions || !end_regions) return false;
    const u16 end_region = region_of(*end_regions, end);
    if (end_region == 0) return false;

    Region_Search search{cache, {}, {}};
    PathHeap<s32> open;
    const auto f_score = [&search](s32 node) { return search.nodes[static_cast<std::size_t>(node)].f; };
    const std::vector<u8> starts = regions_reachable_from(*start_regions, start);
    for (std::size_t r = 1; r < starts.size(); ++r) {
        if (!starts[r]) continue;
        const s32 node = search.node_of(start_regions, static_cast<u16>(r));
        search.nodes[static_cast<std::size_t>(node)].g = 0;
        // The straight distance between chunks is never more than the borders left to cross, and
        // one crossing changes it by at most 1. That is what lets a closed place stay closed and
        // still gives a route with the fewest crossings.
        search.nodes[static_cast<std::size_t>(node)].f = chunk_path_h(start_regions->key, end_key);
        heapinsert(&open, node, f_score);
    }
    const s32 goal = search.node_of(end_regions, end_region);

    // The end's side: a plain flood of the places that reach the end's region. Once it has met a start
    // place it has nothing more to tell; if it runs dry first, no route exists.
    std::vector<s32> from_end{goal};
    std::size_t from_end_next = 0;
    bool end_side_met_start = false;
    search.nodes[static_cast<std::size_t>(goal)].seen_from_end = true;
    // Start and end can share a region; then the flood is not needed, and the goal comes off the
    // heap as a route of one place.
    if (search.nodes[static_cast<std::size_t>(goal)].g == 0) end_side_met_start = true;

    NavigationCounts& counts = navigation_counts_on_this_thread();
    counts.region_searches += 1;
    s64 steps = 0;
    s32 reached = -1;
    while (open.count > 0) {
        if (steps > REGION_SEARCH_STEP_LIMIT) {
            log(LOG_WARNING, LOG_TOPIC_PATHFINDING, "Chunk A* took too long: start=% end=% steps=% open=%",
                start_regions->key, end_key, steps, open.count);
            break;
        }
        // One place of the flood is expanded per turn of the A*, so an enclosed end is noticed
        // after about as many turns as its pocket has places. Running dry proves there is no route
        // because borders work both ways: a portal from one region to another is also one back.
        if (!end_side_met_start) {
            if (from_end_next == from_end.size()) break;
            const s32 at = from_end[from_end_next++];
            search.for_each_neighbour(at, [&](s32 next) {
                Region_Node& node = search.nodes[static_cast<std::size_t>(next)];
                if (node.seen_from_end) return;
                node.seen_from_end = true;
                if (node.g == 0) end_side_met_start = true;
                from_end.push_back(next);
            });
        }
        s32 current = 0;
        heapextract(&open, f_score, &current);
        // A place whose score improved was inserted again and not moved within the heap, so a copy
        // may turn up after the place was closed. These copies do not count as steps.
        if (search.nodes[static_cast<std::size_t>(current)].closed) continue;
        search.nodes[static_cast<std::size_t>(current)].closed = true;
        if (current == goal) {
            reached = current;
            break;
        }
        const f32 g_next = search.nodes[static_cast<std::size_t>(current)].g + 1.0f;
        search.for_each_neighbour(current, [&](s32 next) {
            Region_Node& node = search.nodes[static_cast<std::size_t>(next)];
            // The strict comparison also keeps start places at the head of their chains: their `g`
            // of 0 cannot be beaten, so their `came_from` stays -1.
            if (node.closed || !(g_next < node.g)) return;
            node.g = g_next;
            node.f = g_next + chunk_path_h(node.regions->key, end_key);
            node.came_from = current;
            heapinsert(&open, next, f_score);
        });
        steps += 1;
    }
    counts.region_steps += steps;
    // The loop is left by `break` and not by `return`, so that each way out passes here and the
    // heap is released and the steps are counted.
    heapdestroy(&open);
    if (reached < 0) return false;

    // Follows `came_from` back from the goal until the -1 of a start place, which yields the route
    // end first; it is turned round below.
    for (s32 at = reached; at >= 0; at = search.nodes[static_cast<std::size_t>(at)].came_from) {
        const Region_Node& node = search.nodes[static_cast<std::size_t>(at)];
        Region_Step step{node.regions, std::vector<u8>(static_cast<std::size_t>(node.regions->count) + 1, 0)};
        // Exactly one region is allowed per place, where `narrow_chunk_route` may allow several. A
        // chunk passed twice appears as two places, each with its own region.
        step.allowed[node.region] = 1;
        out->push_back(std::move(step));
    }
    std::reverse(out->begin(), out->end());
    return true;
}
