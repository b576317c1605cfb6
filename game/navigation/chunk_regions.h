#pragma once

// The walkable areas of chunks and the routes over them. A chunk's walkable tiles fall into regions: the sets
// of tiles that one tile search can join (steps to any of the eight neighbours inside the chunk). Two chunks
// that share a portal may still be uncrossable from where a walker stands: the portal's tile may lie in
// another region of the chunk. Routes built from (chunk, region) steps are routes a walker can take, so the
// stitched path never depends on a border crossing it cannot reach.
//
// Threads: as the tile search (game/navigation/tile_search.h): any group thread or the main thread. Each
// thread keeps the regions it has worked out and labels a chunk again only when its walk rule may have
// changed since (a block took or left one of its tiles, its ground changed, it is another incarnation of
// the chunk): the world's structure changes only while the groups are parked, so what a thread labelled
// holds until then.

#include "game/chunk/chunk.h"
#include "game/navigation/chunk_route.h"
#include "game/navigation/coordinate_table.h"

#include <array>
#include <vector>

// The regions of one READY chunk.
struct Chunk_Regions {
    chunk_key key{};
    const Chunk* chunk = nullptr;
    // Per local tile: 0 for a tile that cannot be walked, else its region, 1 to `count`.
    std::array<u16, CHUNK_TILE_COUNT> label{};
    u16 count = 0;
};

// The regions of the chunks one path request has looked at. A chunk is looked up in the thread's labels once
// per request; what a request saw stays as it saw it until the next request on the thread starts.
class Region_Cache {
public:
    // Starts a request: the chunks are looked up afresh, as the world may have changed.
    void clear();
    // The regions of the chunk, or null when it is not loaded or not READY. Good until the next request on
    // this thread starts.
    const Chunk_Regions* regions(chunk_key key);
    // The regions of the chunk when this request has already looked them up, else null.
    const Chunk_Regions* known(chunk_key key) const;

private:
    std::vector<const Chunk_Regions*> seen_;  // this request's chunks, in the order it asked for them
    Coordinate_Table index_;                   // key -> place in `seen_` + 1, or -1 for a chunk not READY
};

// The per-thread cache of the path search.
Region_Cache& region_cache_on_this_thread();

// The portals from one labelled chunk into a 4-adjacent one, as `find_portals_between_chunks` gives them
// (same order), read from the labels: a tile is walkable exactly when it has a region.
PortalList portals_between(const Chunk_Regions& from, const Chunk_Regions& to);

// The region of a walkable tile of the labelled chunk, 0 otherwise.
u16 region_of(const Chunk_Regions& regions, world_tile tile);

// The regions a tile search from `start` can reach: the start's own region when it can be walked, else those
// of its walkable neighbours in the chunk (a walker may stand on a bed or at a workshop). Flags indexed by
// region, sized `count + 1`.
std::vector<u8> regions_reachable_from(const Chunk_Regions& regions, world_tile start);

// One place of a region route: a chunk and the regions of it that the route may pass through (flags indexed
// by region). Consecutive places are 4-adjacent chunks.
struct Region_Step {
    const Chunk_Regions* regions = nullptr;
    std::vector<u8> allowed;
};
using Region_Route = std::vector<Region_Step>;  // start first

// Narrows a chunk route (destination first, as `find_chunk_path` gives it) to the regions through which the
// end is reachable from the start along exactly these chunks. False when none are, or a chunk is not READY.
// `first_blocked_border` is then the index of the first border (counted from the start) that the regions
// reachable from the start cannot cross, or the route's border count when they reach the end chunk but not
// the end's region.
bool narrow_chunk_route(world_tile start, world_tile end, const ChunkRoute& route, Region_Cache* cache,
                        Region_Route* out, s64* first_blocked_border);

// A* over (chunk, region) places, one step per border crossed, from the regions reachable from the start to
// the end's region; it may leave the chunks of any chunk route and pass a chunk twice (through two of its
// regions). Gives up after 4096 steps with the chunk search's warning. A search from the end's side runs
// beside it and ends the call as soon as it finds the end's region enclosed, so a walk to a pocket costs
// little however large the start's side is.
bool find_region_route(world_tile start, world_tile end, Region_Cache* cache, Region_Route* out);
