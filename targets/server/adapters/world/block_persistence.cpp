#include "targets/server/adapters/world/block_persistence.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"
#include "targets/server/adapters/world/generated_block_checkpoint_index.h"
#include "targets/server/database/connection/main_database.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

s64 generated_block_checkpoint_cursor = 0;

namespace {

bool is_generated_id(u64 id) { return (id & GENERATED_ID_BIT) != 0; }
bool is_destroyed(const Block& block) {
    return (static_cast<u8>(block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) != 0;
}

// Every live block of every READY chunk: chunks in storage order, kinds in BLOCK_TYPE order, buckets and
// slots in order. A chunk that is not READY is still being generated or hydrated by another thread, and its
// blocks are not the world's yet.
template <class Visit>
void for_each_live_block(Visit&& visit) {
    for_each_loaded_chunk([&](Chunk& chunk) {
        if (!is_chunk_ready(&chunk)) return;
        for_each_type(Block_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&chunk.blocks), [&](Kind& block) {
                if (!is_destroyed(family_base<Block>(block))) visit(block);
            });
        });
    });
}

// The visit every kind shares: a generated, live, clean block has its first visit recorded, and is due
// once 5 s have passed since its last checkpoint. True when the block may be marked now.
bool checkpoint_due(const Block& block, f64 now) {
    if (!is_generated_id(block.id) || is_destroyed(block)) return false;
    BlockPersistenceState* state = block_persistence_state(block.id, false);
    if (state && state->dirty) return false;
    f64 last = state ? state->last_generated_checkpoint_time : 0.0;
    if (last == 0.0) {
        // The first visit only starts the clock.
        block_persistence_set_checkpoint_time(&block, now);
        return false;
    }
    return now - last >= CHECKPOINT_MIN_INTERVAL_SECONDS;
}

}  // namespace

template <class Kind>
bool persist_block_if_needed(Kind* record, bool force) {
    Block* block = &family_base<Block>(*record);
    bool owned = block->owner_id != 0;
    bool generated = !owned && is_generated_id(block->id);
    if (!owned && !generated) return false;
    bool dirty = block_persistence_is_dirty(block);
    if (generated && !dirty) return false;
    if (owned && !force && !dirty) return false;

    PostgresBackend& backend = main_db_backend;
    DbWriteResult written = generated ? db_upsert_generated_block_override(backend, block) : db_upsert_block(backend, block);
    if (!written.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "block.persist failed id=% type=% owner=% pos=% error=%", block->id,
            type_display_name(block->block_type), block->owner_id, block->pos, written.error);
        return false;
    }
    // A write that went out (sent at once, or queued on the pipeline during a flush) leaves the block saved
    // and clean: `saved` tells its destruction that a row must go. A deferred write only became a dirty mark.
    if (!written.deferred) block_persistence_mark_saved(block);
    return true;
}

// The rule for each block kind, for the callers in other files that hold a block of one kind.
template bool persist_block_if_needed<Bed>(Bed*, bool);
template bool persist_block_if_needed<Bush>(Bush*, bool);
template bool persist_block_if_needed<Door>(Door*, bool);
template bool persist_block_if_needed<Exchange>(Exchange*, bool);
template bool persist_block_if_needed<Tree>(Tree*, bool);
template bool persist_block_if_needed<Wall>(Wall*, bool);
template bool persist_block_if_needed<Wheat>(Wheat*, bool);
template bool persist_block_if_needed<Workshop>(Workshop*, bool);
template bool persist_block_if_needed<IronOre>(IronOre*, bool);

s64 persist_dirty_blocks(bool force) {
    if (!server_database_connected()) return 0;
    s64 count = 0;
    for_each_live_block([&]<class Kind>(Kind& block) {
        if (persist_block_if_needed(&block, force)) count += 1;
    });
    if (count > 0 || force) log(LOG_NONE, LOG_TOPIC_DATABASE, "block.persist flush force=% rows=%", force, count);
    return count;
}

bool mark_generated_block_checkpoint(Bush* bush, f64 now) {
    if (!checkpoint_due(bush->block, now)) return false;
    // A bush that is not growing keeps its time, so it is marked on the first visit once it grows.
    if (bush->bushstate != BUSH_STATE::GROWING) return false;
    block_mark_persist_dirty(&bush->block);
    block_persistence_set_checkpoint_time(&bush->block, now);
    return true;
}

template <class Kind>
bool mark_generated_block_checkpoint(Kind* block, f64 now) {
    checkpoint_due(family_base<Block>(*block), now);
    return false;
}

// A walk that finds a chunk's every block visited leaves the chunk here: from then on each of its generated
// blocks has its first-visit time, which nothing but a reset of the state tables takes away, so a later
// visit of a block that cannot be marked (anything but a growing bush) can change nothing and is passed
// over (the block still counts).
// Keyed by the chunk's address, checked against its generation serial and the state tables' resets.
namespace {
struct CheckpointVisitedChunk {
    u64 generation_serial = 0;
    u64 state_generation = 0;
};
std::unordered_map<const Chunk*, CheckpointVisitedChunk> checkpoint_visited_chunks;

template <class Kind>
bool may_be_marked(const Kind& block) {
    if constexpr (std::is_same_v<Kind, Bush>) return block.bushstate == BUSH_STATE::GROWING;
    else return false;
}
}  // namespace

void checkpoint_generated_blocks_range(s64 start, s64 end, f64 now, CheckpointRange& range) {
    s64 index = 0;
    for_each_loaded_chunk([&](Chunk& chunk) {
        if (!is_chunk_ready(&chunk)) return;
        auto visited = checkpoint_visited_chunks.find(&chunk);
        bool others_visited = visited != checkpoint_visited_chunks.end() &&
                              visited->second.generation_serial == chunk.generation_serial &&
                              visited->second.state_generation == persistence_state_generation;
        bool whole_chunk = true;
        for_each_type(Block_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&chunk.blocks), [&](Kind& block) {
                if (is_destroyed(family_base<Block>(block))) return;
                bool in_range = index >= start && (end < 0 || index < end) && range.marked < CHECKPOINT_MARKS_PER_CALL;
                if (!in_range) whole_chunk = false;
                if (in_range && (!others_visited || may_be_marked(block)) && mark_generated_block_checkpoint(&block, now)) {
                    range.marked += 1;
                    range.next_cursor = index + 1;
                }
                index += 1;
            });
        });
        if (whole_chunk && !others_visited) {
            checkpoint_visited_chunks[&chunk] = {chunk.generation_serial, persistence_state_generation};
        }
    });
    range.total = index;
}

namespace {

// The kind's checkpoint visit for a block whose kind is known only from its header.
bool mark_generated_block_checkpoint_of_kind(Block* block, f64 now) {
    bool marked = false;
    for_each_type_until(Block_Kinds{}, [&]<class Kind>() {
        if (block->block_type != type_of<Kind>()) return false;
        marked = mark_generated_block_checkpoint(block_as<Kind>(block), now);
        return true;
    });
    return marked;
}

// One pass over the walk indices from `start` to `end` (no end when negative) while fewer than 8 blocks
// are marked, visiting only the blocks the checkpoint index says may change: the others would be passed
// over without effect by a walk of every block, so the marks, the cursor and the stamped times come out
// the same.
void checkpoint_indexed_range(s64 start, s64 end, f64 now, CheckpointRange& range) {
    s64 from = start;
    while (range.marked < CHECKPOINT_MARKS_PER_CALL) {
        const CheckpointCandidate candidate = next_generated_block_checkpoint_candidate(from);
        if (!candidate.block || (end >= 0 && candidate.walk_index >= end)) return;
        if (mark_generated_block_checkpoint_of_kind(candidate.block, now)) {
            range.marked += 1;
            range.next_cursor = candidate.walk_index + 1;
        }
        reclassify_generated_block_checkpoint_candidate(candidate, now);
        from = candidate.walk_index + 1;
    }
}

}  // namespace

s64 checkpoint_generated_blocks_at(f64 now) {
    if (!server_database_connected()) return 0;
    // Marks made while the last batch is still out would join a pipeline that has not caught up.
    if (db_async_has_pending_work()) return 0;
    const s64 total = refresh_generated_block_checkpoint_index(now);
    s64 cursor = generated_block_checkpoint_cursor;
    CheckpointRange range;
    range.next_cursor = cursor;
    checkpoint_indexed_range(cursor, -1, now, range);
    if (total > 0 && range.marked < CHECKPOINT_MARKS_PER_CALL && cursor > 0) {
        checkpoint_indexed_range(0, std::min(cursor, total), now, range);
    }
    generated_block_checkpoint_cursor = (total <= 0 || range.next_cursor >= total) ? 0 : range.next_cursor;
    if (range.marked > 0) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "generated_block.checkpoint marked=% cursor=% total=%", range.marked,
            generated_block_checkpoint_cursor, total);
    }
    return range.marked;
}

s64 checkpoint_generated_blocks() { return checkpoint_generated_blocks_at(clock_seconds()); }
