#pragma once

// The eight chunk-group threads and the main thread's side of the frame. Every frame the main thread sets
// each group's `frame_dt`, checks the groups' chunk invariants and meets the eight group threads at the
// frame start barrier; the groups then step in parallel while the main thread waits at the frame end
// barrier. Outside that window every group thread waits at the start barrier, so the main thread's stages
// never overlap a group's steps.

#include "engine/threading/barrier.h"
#include "game/chunk/chunk_group.h"

struct Tilemap;

// Nine parties each: the eight group threads and the main thread. Made by `init_tilemap`, start first.
extern Barrier frame_start_barrier;
extern Barrier frame_end_barrier;

inline constexpr std::size_t CHUNK_GROUP_TEMPORARY_STORAGE_BYTES = 16384;

// Makes both barriers, gives the eight groups their ids 1 to 8 in array order and starts their threads.
void init_chunk_group_threads(Tilemap* tilemap);

// The body of a group's thread: sets its logging context, then once per frame, between the barriers, an
// active group adds the frame's step to its accumulator and runs fixed steps while the accumulator is
// strictly greater than one step S (the f32 step widened to f64 times the time scale, read afresh on each
// test), carrying the rest; an inactive group only passes the barriers. Its temporary storage is reset
// after every frame's step.
void chunk_group_main(ChunkGroup* group);

// The main thread's side of the groups' own frame: `frame_dt` on all eight groups, both barriers (passed
// only when a group is active: otherwise the threads would only pass them and are left asleep), then what
// the groups recorded into each other's journals settled into each journal. Each active group's thread
// checks the invariants below over its own chunks before its steps. The simulate stage around it (the
// creature view before, the creature effects after) is game/simulation/chunk_group_step.h.
void pass_chunk_group_frame(f64 dt);

// For each active group, in list order, each of its chunks must be loaded ("active group % contains missing
// chunk %"), belong to it ("chunk % has inconsistent group ownership") and be READY ("group chunk % is not
// authoritative-ready"); a breach stops the process. The frame makes these checks group by group on the
// groups' threads.
void validate_chunk_runtime_invariants();

// Raises every group's exit flag and passes both barriers so that every thread leaves its loop, then joins
// the threads, also those of groups never activated. Nothing when no thread runs.
void shutdown_chunk_groups();
