#pragma once

// The blocks the generated-block checkpoint can have work for, kept from frame to frame so that a
// checkpoint visits those and not every loaded block. Of all live blocks in READY chunks, a checkpoint
// call changes only two sorts: a generated block never visited (its first visit starts its clock) and a
// generated bush that is GROWING, clean and 5 s past its last checkpoint (it is marked). Every other block
// is passed over without effect, so the walk needs only their number, for the walk indices and the total.
//
// The index holds: per READY chunk its number of live blocks, summed by chunk storage order in a tree of
// prefix sums (a block's walk index is the sum before its chunk plus its place among the chunk's live
// blocks); the first visits still to make; the due bushes; and the growing bushes not yet due, by the
// time they become due. A chunk is looked at again, whole, when its blocks changed (a recorded change, an
// insertion or removal, becoming READY: game/chunk/chunk_block_changes.h), when chunks come or go, and
// after the persistence state tables were reset. A grown or idle bush leaves the index until its chunk
// changes: only a recorded change can make it grow again. The cost of a call thus follows what changed
// and what is due, not the number of loaded blocks.
//
// Main thread only, in the publish stage.

#include "definitions/types.h"

struct Block;
struct Chunk;

// One block the checkpoint may act on, with its walk index. The other members say where the index keeps
// it.
struct CheckpointCandidate {
    Block* block = nullptr;
    s64 walk_index = 0;
    Chunk* chunk = nullptr;
    u32 chunk_place = 0;  // the chunk's place in the chunk storage
    u32 local_index = 0;  // its place among the chunk's live blocks in walk order
    u32 version = 0;      // the chunk's look this entry came from
};

// Brings the index up to date with the world and with the time `now`; returns the number of live blocks
// in READY chunks (the walk's total).
s64 refresh_generated_block_checkpoint_index(f64 now);

// The first candidate whose walk index is at least `from`, or a null block. Valid until the next call of
// any procedure here.
CheckpointCandidate next_generated_block_checkpoint_candidate(s64 from);

// Puts a candidate in the part of the index its present state calls for, after the checkpoint acted on it.
void reclassify_generated_block_checkpoint_candidate(const CheckpointCandidate& candidate, f64 now);

// Forgets everything (tests, and a world reset, start the index afresh at the next refresh).
void reset_generated_block_checkpoint_index();
