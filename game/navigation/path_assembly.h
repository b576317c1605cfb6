#pragma once

// Paths across the world: a chunk route first, then one tile segment per chunk of it, each from the tile
// where the previous one entered, joined into one path. Each border is crossed by the best portal among those
// that lead on to the end (game/navigation/chunk_regions.h), so a portal on the far side of a row of trees or
// into a pen is never chosen over one that leads on; when no walk follows the shortest chunk route at all, a
// route over the chunks' walkable regions goes round, through other chunks where needed. A path is therefore
// found whenever a walk exists through READY chunks, within the searches' bounds on work. Every outcome of
// `find_path` is explained by one verbose line on the Pathfinding topic.
//
// Threads: as the tile search (game/navigation/tile_search.h).

#include "game/chunk/chunk.h"
#include "game/navigation/path.h"
#include "game/navigation/tile_search.h"

struct PortalSegment {
    Path segment;            // goal first: the chosen portal's `from_tile` back to the current tile
    world_tile entry{0, 0};  // the chosen portal's `to_tile`
    bool found = false;
};

// The portal of the border from `from` to `to` whose local segment from `current`, in tiles, plus the
// straight-line distance from its entry to `target` is smallest; of equal costs the one earlier along the
// border. Portals are tried in ascending order of that cost's lower bound (a segment has at least the
// Chebyshev distance + 1 tiles), and only while the bound can still beat the best found: the same choice
// as searching every portal, at a fraction of the tile searches.
PortalSegment choose_portal_segment(world_tile current, chunk_key from, chunk_key to, world_tile target);

// The path from start to end (end first, start last), through a chunk route when they lie in different
// chunks, or when the end lies in the start's chunk but can only be reached through another. Empty and not
// found when the start is no valid origin, the end is not walkable, or no walk leads from one to the other.
PathResult find_path(world_tile start, world_tile end);

struct InteractionPathResult {
    Path path;                 // goal first; empty when not found
    world_tile reached{0, 0};  // the target or the neighbour the path ends on; (0, 0) when not found
    bool found = false;
};

// A path to the target when it is walkable, else to the best walkable tile beside it (the four sides, and
// with `allow_diagonal` the four corners too). With a non-zero `group` only tiles in chunks of that group
// count. The neighbours in the start's chunk are searched together; one in another chunk replaces that
// answer only with strictly fewer tiles. Neighbours in the start's chunk that cannot be reached inside it are
// tried like the others, through the chunks around. Mind the fourth argument: the walking and hunting behaviours call
// the flag they pass here "restrict" (as if it kept the stand tile in the group), but what keeps it in the
// group is a non-zero `group`; the flag only admits the corner tiles.
InteractionPathResult find_interaction_path(world_tile start, world_tile target, chunk_group_id group,
                                            bool allow_diagonal);

// Whether `find_interaction_path` with the same arguments would find a path: the same stand tiles (the
// target when it qualifies, else beside it), judged over the walkable regions of the chunks rather than
// tile by tile, one region search per distinct region of the stand tiles. Cheap enough to ask before work
// is given out, so that a worker is not sent where no walk leads.
bool interaction_target_reachable(world_tile start, world_tile target, chunk_group_id group, bool allow_diagonal);
