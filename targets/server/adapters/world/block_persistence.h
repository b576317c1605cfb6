#pragma once

// When blocks are written: the block persistence pass, which hands every live block of every READY chunk
// to the per-block rule, and the generated-block checkpoint, which marks growing generated bushes dirty at
// most once per 5 s each and at most 8 per frame so their growth survives a restart as override rows.
// Main thread only (the publish stage and the shutdown hook).

#include "game/object/records/block_kinds.h"
#include "game/object/records/workshop.h"
#include "game/object/records/exchange.h"

inline constexpr s64 CHECKPOINT_MARKS_PER_CALL = 8;
inline constexpr f64 CHECKPOINT_MIN_INTERVAL_SECONDS = 5.0;

// The walk index just after the last block a checkpoint marked; 0 at start.
extern s64 generated_block_checkpoint_cursor;

// Owned blocks (owner not 0) are written when forced or dirty, generated unowned blocks (bit 62) only when
// dirty, other unowned blocks never. True when a row was written or a write was accepted.
template <class Kind>
bool persist_block_if_needed(Kind* block, bool force);

// Bushes are marked while GROWING; every other kind only has its first visit recorded.
bool mark_generated_block_checkpoint(Bush* bush, f64 now);
template <class Kind>
bool mark_generated_block_checkpoint(Kind* block, f64 now);

struct CheckpointRange {
    s64 marked = 0;
    s64 next_cursor = 0;
    s64 total = 0;
};
// One walk over every live block; `end` below 0 means no upper bound. `range.marked` and
// `range.next_cursor` carry over from an earlier pass of the same call. The checkpoint itself visits only
// the blocks its index names (targets/server/adapters/world/generated_block_checkpoint_index.h), with the
// same outcome; this walk is the rule that outcome is measured against.
void checkpoint_generated_blocks_range(s64 start, s64 end, f64 now, CheckpointRange& range);

// The checkpoint at a given time (seconds since the process started); `checkpoint_generated_blocks` reads
// the clock once and calls this. Its cost follows the blocks that changed and are due, not the number of
// loaded blocks.
s64 checkpoint_generated_blocks_at(f64 now);

// The block pass (every owned live block when forced, else the dirty ones; dirty generated ones either
// way) returns the blocks written or accepted; the checkpoint returns the generated bushes it marked.
s64 persist_dirty_blocks(bool force);
s64 checkpoint_generated_blocks();
