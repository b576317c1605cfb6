#pragma once

// Which group simulates a newly generated chunk. Main thread only, while the groups wait at a barrier. A
// chunk never leaves its group while the server runs.

#include "game/chunk/chunk_group.h"

#include <array>

// The loaded chunks at (x, y+1), (x, y-1), (x+1, y), (x-1, y), in this order; null where not loaded.
std::array<Chunk*, 4> get_neighbouring_chunks(chunk_key key);

// Among the loaded neighbours whose group holds fewer than 16 chunks, the group of the one whose group holds
// the most; a later neighbour displaces an earlier choice only with strictly more. Null when none.
ChunkGroup* pick_group_for_chunk(chunk_key key);

// The first inactive group in id order, made active with its step clock, journal and chunk list emptied,
// and appended to the active list; null when all eight are active.
ChunkGroup* activate_new_group();

// The active group with the fewest chunks, the earlier activated on equal counts; null when none is active.
ChunkGroup* smallest_active_chunk_group();

// A neighbour's group with room, else a newly activated group, else the smallest active group (which may
// then hold more than 16 chunks); the chunk's key joins its list and the chunk points at it.
void add_chunk_to_a_group_or_make_a_new_one(Chunk* chunk);

// How many chunks have been given to a group since the process started: the answer of a tile's group
// changes only when this grows or a chunk record is made or taken out (`chunk_storage_revision`).
u64 chunk_group_assignment_count();
