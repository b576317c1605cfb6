#pragma once

// Taking a block out of the world: its slot in the chunk's storage, its tile's occupancy cell and its entry
// in the block index go together. Main thread only, while the chunk groups are parked.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"

// The tile only picks the chunk: the first block of that chunk with the id (kinds in code order) is removed
// wherever in the chunk it stands, and its own tile is freed. False, with nothing changed, when the chunk
// is not loaded or holds no block with the id. Id 0 removes the chunk's first block without an id.
bool remove_block_from_world(world_tile tile, block_id id);

// The same, for callers to whom a block already gone is no news.
void destroy_block_from_chunk(world_tile tile, block_id id);

struct Chunk;
struct TypeInfo;

// The same for a block whose place in its kind's array is known (a caller that indexed the chunk's blocks
// once), so that no scan runs: `bucket` and `slot` as the array's walk reports them. False, with nothing
// changed, when the place holds no block of that kind.
bool remove_block_from_world_at(Chunk* chunk, const TypeInfo* kind, u32 bucket, u32 slot);
