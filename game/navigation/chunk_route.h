#pragma once

// Routes over whole chunks: where two neighbouring chunks can be crossed (their portals), whether they can
// be crossed at all, and an A* over chunk keys whose steps are such crossings. A route only knows that
// consecutive chunks share a walkable pair of facing border tiles; the tiles themselves are searched later,
// one chunk at a time (game/navigation/path_assembly.h).
//
// Threads: as the tile search (game/navigation/tile_search.h): any group thread or the main thread, state
// local to the call and the calling thread, nothing shared written, no lock; only READY chunks are read.

#include "game/chunk/chunk.h"

#include <array>
#include <vector>

// One crossing between 4-adjacent chunks: a walkable border tile of the chunk being left and the walkable
// tile facing it in the chunk being entered.
struct ChunkPortal {
    world_tile from_tile;
    world_tile to_tile;
};

// The portals of one border, in ascending order along it; a border has at most 32.
inline constexpr s64 PORTAL_LIST_CAPACITY = CHUNK_TILES;
struct PortalList {
    std::array<ChunkPortal, PORTAL_LIST_CAPACITY> portals{};
    s64 count = 0;
};

// The crossings from chunk a into chunk b (a's tiles as `from_tile`). None unless both are READY and share
// an edge: chunks touching only at a corner, and a chunk with itself, have none.
PortalList find_portals_between_chunks(chunk_key a, chunk_key b);

// Whether a and b have at least one portal; stops at the first.
bool chunks_share_traversable_portal(chunk_key a, chunk_key b);

// The chunk search's estimate: the straight-line distance between the keys, in f32.
f32 chunk_path_h(chunk_key a, chunk_key b);

// A chunk route, destination first: element 0 is the end chunk, the last element the start chunk.
using ChunkRoute = std::vector<chunk_key>;
struct ChunkRouteResult {
    ChunkRoute route;  // empty when not found
    bool found = false;
};

// A* over READY chunks whose borders share a portal, neighbours tried right, left, up, down. Gives up after
// 4096 steps with the warning "Chunk A* took too long: ..." (steps=4097).
ChunkRouteResult find_chunk_path(chunk_key start, chunk_key end);

// Whether a walker could get from chunk a to chunk b over generated chunks: a READY chunk always reaches
// itself, whatever its tiles; other pairs need a chunk route.
bool generated_chunk_route_exists(chunk_key a, chunk_key b);
