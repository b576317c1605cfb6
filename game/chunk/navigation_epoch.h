#pragma once

// Whether something that could open a route has changed since a walk found none: a block placed on or
// taken off a tile near the target (a felled tree, a wall), or any chunk becoming READY (a route may run
// through it). A failed walk remembers the epoch around its target; while it stands and the retry time has
// not passed, searching again could only fail again.
//
// The epochs are kept per chunk key in a fixed table of counters, a key's slot chosen by its hash: two keys
// that share a slot only make each other's failures be searched again sooner.
//
// Threads: the epochs grow on the main thread (occupancy changes, chunks made READY) and on a generation
// worker placing the blocks of a chunk that is not READY; any thread reads them (atomics, relaxed: a reader
// needs only a value that was once true, and the main thread never runs beside the groups).

#include "game/chunk/chunk.h"

#include <vector>

// A block took or left a tile of the chunk; nothing for null.
void advance_chunk_navigation_epoch(const Chunk* chunk);

// A chunk became READY: every remembered failure may be out of date.
void note_chunk_ready_for_navigation();

// The epoch of the one chunk: it grows with every block taking or leaving one of its tiles (a chunk sharing
// its slot may make it grow too). Equal values at two times mean no block changed the chunk's walk rule.
u64 chunk_navigation_epoch(chunk_key key);

// The epoch of the chunks around a target tile: its chunk and the eight around it, plus the count of chunks
// made READY. Equal values at two times mean no such change happened near the tile in between.
u64 navigation_epoch_near(world_tile tile);

// A count of every change of what `is_traversable` answers anywhere in the loaded world: a block taking or
// leaving a tile, a chunk made READY, a chunk added or removed (a tile's terrain is set only before its
// chunk is READY). Equal values at two times mean every answer given at the first still holds at the second.
u64 walk_rule_revision();

// The same count for the READY chunks alone: a block taking or leaving a tile of a READY chunk, a chunk made
// READY, a chunk added or removed. A generation worker's blocks do not move it, so it stands while the groups
// step (the structure of READY chunks changes only while they are parked).
u64 ready_walk_rule_revision();

// The READY chunks whose epoch grew since the last call (a chunk may come more than once), into `out`; false
// when more changed than were kept, and the caller must look at every chunk. One reader takes them: the
// chunk components.
bool take_advanced_ready_chunks(std::vector<chunk_key>* out);

// A count of the changes of which chunks are READY: a chunk made READY, a chunk added or removed. Equal
// values at two times mean the READY chunks are the same ones.
u64 ready_chunk_set_revision();
