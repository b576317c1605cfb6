#include "game/chunk/chunk_group_threads.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/threading/frame_worker_loop.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/world_runtime/world_runtime_binding.h"

#include <algorithm>
#include <string>

#include <pthread.h>

Barrier frame_start_barrier;
Barrier frame_end_barrier;

namespace {

// The loaded chunk of a key (null when none) checked as the frame requires it: loaded, owned by the group,
// READY.
Chunk* check_group_chunk(const ChunkGroup* group, chunk_key key, Chunk* chunk) {
    if (!chunk) fatal_assertion("active group % contains missing chunk %", group->id, key);
    if (chunk->group != group || chunk->chunk_group != group->id) fatal_assertion("chunk % has inconsistent group ownership", key);
    if (!is_chunk_ready(chunk)) fatal_assertion("group chunk % is not authoritative-ready", key);
    return chunk;
}

Chunk* checked_group_chunk(const ChunkGroup* group, chunk_key key) { return check_group_chunk(group, key, get_chunk(key)); }

constexpr u32 FRAME_BARRIER_PARTIES = CHUNK_GROUP_COUNT + 1;

// Whether the eight threads run; they start together and stop together.
bool chunk_group_threads_running = false;

f64 step_seconds() { return static_cast<f64>(world_fixed_step()) * world_time_scale(); }

// The frame's check of the group's chunks, each found once for all of the frame's steps. While no chunk was
// loaded or unloaded since the last frame found them, a chunk found then for the same key is still the loaded
// one, so only the checks run again: a lookup by hash of every chunk of the world every frame was most of an
// idle group's step.
void find_frame_chunks(ChunkGroup* group) {
    const u64 revision = chunk_storage_revision();
    const bool reusable = group->frame_chunks_revision == revision && group->frame_chunks.size() == group->chunks.size();
    group->frame_chunks_revision = revision;
    if (reusable) {
        // The chunks lie 10 KB apart and the frame's other work has pushed them out of the caches since the
        // last check: each one's first line, which holds every field checked, is fetched a few chunks ahead,
        // so the misses overlap instead of following one another.
        constexpr std::size_t AHEAD = 8;
        const std::size_t count = group->chunks.size();
        for (std::size_t i = 0; i < std::min(AHEAD, count); ++i) __builtin_prefetch(group->frame_chunks[i]);
        for (std::size_t i = 0; i < count; ++i) {
            if (i + AHEAD < count) __builtin_prefetch(group->frame_chunks[i + AHEAD]);
            const chunk_key key = group->chunks[i];
            Chunk*& chunk = group->frame_chunks[i];
            chunk = chunk->key == key ? check_group_chunk(group, key, chunk) : checked_group_chunk(group, key);
        }
    } else {
        group->frame_chunks.clear();
        for (chunk_key key : group->chunks) group->frame_chunks.push_back(checked_group_chunk(group, key));
    }
    group->frame_chunks_found = true;
}

void step_active_group(ChunkGroup* group) {
    if (!group->active) return;
    group->accumulator += group->frame_dt;
    find_frame_chunks(group);
    pre_update_chunk_group(group);
    while (group->accumulator > step_seconds()) {
        // The step handed to the updates is computed in f32, as the updates use it, not narrowed from S.
        const f32 dt = world_fixed_step() * static_cast<f32>(world_time_scale());
        update_chunk_group(group, dt);
        const f64 s = step_seconds();
        group->accumulator -= s;
        group->gt += s;
    }
    post_update_chunk_group(group);
}

}  // namespace

void chunk_group_main(ChunkGroup* group) {
    mark_group_thread(group->id);
    set_context_project_logger(context());
    context().temporary_storage.set_block_size(CHUNK_GROUP_TEMPORARY_STORAGE_BYTES);
    frame_worker_loop(
        &frame_start_barrier, &frame_end_barrier, [group] { return group->should_exit; },
        [group] { step_active_group(group); });
}

void init_chunk_group_threads(Tilemap* tilemap) {
    // The barriers cannot be made anew while threads wait at them.
    if (chunk_group_threads_running) fatal_assertion("chunk group threads started while they still run");
    init_barrier(&frame_start_barrier, FRAME_BARRIER_PARTIES);
    init_barrier(&frame_end_barrier, FRAME_BARRIER_PARTIES);
    for (s64 i = 0; i < CHUNK_GROUP_COUNT; ++i) {
        ChunkGroup* group = &tilemap->chunk_groups[static_cast<std::size_t>(i)];
        group->id = static_cast<chunk_group_id>(i + 1);
        group->should_exit = false;
        // The group's thread records into its own journal without a lock (see CommittedChangeJournal).
        group->committed_changes.owner = group->id;
        group->thread = std::thread(chunk_group_main, group);
        const std::string name = "chunk_group_" + std::to_string(i + 1);
        pthread_setname_np(group->thread.native_handle(), name.c_str());
    }
    chunk_group_threads_running = true;
}

void pass_chunk_group_frame(f64 dt) {
    for (ChunkGroup& group : world_tilemap.chunk_groups) group.frame_dt = dt;
    // The chunk invariants are checked every frame by each active group's own thread, over its own list
    // and before its steps (see `find_frame_chunks`): the same checks and texts as
    // `validate_chunk_runtime_invariants`, made by eight threads at once instead of by the main thread
    // alone, with the chunks found then kept for the frame's steps.
    // With no active group a group thread's frame is nothing but its passage through both barriers, and
    // waking eight sleeping threads four times a frame for it is most of what an idle server spends: they
    // sleep on until a group becomes active. They are parked at the start barrier either way, so what the
    // main thread may touch is the same.
    const bool any_active = std::any_of(world_tilemap.chunk_groups.begin(), world_tilemap.chunk_groups.end(),
                                        [](const ChunkGroup& group) { return group.active; });
    if (any_active) {
        wait(&frame_start_barrier);
        wait(&frame_end_barrier);
    }
    // What groups recorded into each other's journals joins each journal's own entries, so everything
    // after the step sees one list per journal.
    for (ChunkGroup& group : world_tilemap.chunk_groups) settle_committed_change_journal(&group.committed_changes);
}

void validate_chunk_runtime_invariants() {
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for (chunk_key key : group->chunks) checked_group_chunk(group, key);
    }
}

void shutdown_chunk_groups() {
    if (!chunk_group_threads_running) return;
    for (ChunkGroup& group : world_tilemap.chunk_groups) group.should_exit = true;
    wait(&frame_start_barrier);
    wait(&frame_end_barrier);
    for (ChunkGroup& group : world_tilemap.chunk_groups)
        if (group.thread.joinable()) group.thread.join();
    chunk_group_threads_running = false;
}
