/*
 * Moves finished generation jobs into the live world, one whole chunk at a time and within a time
 * budget. A job that no longer matches its chunk is freed unused; otherwise the chunk goes from
 * GENERATING_TILES through FINALIZING to READY while the job's creatures and stored rows are taken
 * in. The job owns those creatures and results, so it is freed only after the last step that reads
 * them.
 */
#include "targets/server/adapters/world/generated_chunk_integration.h"

#include "engine/metrics.h"
#include "engine/platform/clock.h"
#include "game/chunk/acting_blocks.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/simulation/generated_ids.h"
#include "game/chunk/navigation_epoch.h"
#include "game/chunk/tilemap.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/world/chunk_hydration.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/adapters/world/player_bootstrap.h"
#include "targets/server/runtime_state.h"

namespace {

s64 creature_count(const ChunkGenerationJob* job) {
    return job->generated_creatures ? static_cast<s64>(job->generated_creatures->count) : 0;
}

// The job still belongs to the chunk it was made for. The chunk is found by its key rather than through the
// job's pointer, so a chunk removed meanwhile is never read.
Chunk* valid_job_chunk(const ChunkGenerationJob* job) {
    Chunk* chunk = get_chunk(job->key);
    // Another pointer under the same key means the chunk was removed and made anew since the job
    // was queued.
    if (!chunk || chunk != job->chunk) return nullptr;
    // The serial catches what the pointer cannot: a chunk record at the same address that now
    // stands for a later generation.
    if (chunk->generation_serial != job->generation_serial) return nullptr;
    // A chunk already taken in is FINALIZING or READY, so a second job for it is refused here.
    if (chunk->generation_state != ChunkGenerationState::GENERATING_TILES) return nullptr;
    return chunk;
}

}  // namespace

// Can be changed at run time. At 0 the budget test holds as soon as one job is integrated, which
// gives one chunk a frame.
f64 generated_chunk_intake_budget_seconds = GENERATED_CHUNK_INTAKE_BUDGET_SECONDS;

void pre_update() {
    const f64 call_start = clock_seconds();
    const u64 frame = server_runtime_state.frame_counter;
    s64 integrated = 0;
    s64 missing = 0;
    f64 group_ms = 0, generated_entities_ms = 0, finalize_ms = 0, snapshot_ms = 0, cleanup_ms = 0, notify_ms = 0;

    advance_chunk_generation_fences();
    collect_completed_chunk_generation_jobs();
    for (;;) {
        const f64 t = clock_seconds();
        // Tested between jobs, so a chunk once begun is completed and the frame may run over by
        // one job. With 5 ms and jobs of 2 ms each, the test sees about 0, 2, 4 and 6 ms: three
        // jobs go in and the fourth waits. Stale jobs do not raise `integrated`, so they alone
        // never end the loop.
        if (integrated > 0 && t - call_start >= generated_chunk_intake_budget_seconds) break;
        ChunkGenerationJob* job = next_completed_chunk_generation_job();
        if (!job) break;
        Chunk* chunk = valid_job_chunk(job);
        if (!chunk) {
            log(LOG_VERBOSE_ONLY, LOG_TOPIC_CONTENT, "gen-complete: chunk % MISSING from tilemap; skipping (entities=%)", job->key,
                creature_count(job));
            free_chunk_generation_job(job);
            missing += 1;
            continue;
        }
        integrated += 1;
        const f64 collected = clock_seconds();
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_PERF,
            "chunk.timeline server_generation_complete key=% serial=% frame=% queue_ms=% worker_ms=% collect_ms=% total_ms=%",
            job->key, job->generation_serial, frame, perf_elapsed_ms_between(job->queued_at, job->started_at),
            perf_elapsed_ms_between(job->started_at, job->finished_at), perf_elapsed_ms_between(job->finished_at, collected),
            perf_elapsed_ms_between(job->queued_at, collected));
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_CONTENT, "gen-complete: chunk % assigning group (entities=%)", chunk->key, creature_count(job));

        chunk->generation_state = ChunkGenerationState::FINALIZING;
        // Comes before the creatures, which are attached to `chunk->group`.
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        group_ms += perf_elapsed_ms(t);
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_CONTENT, "gen-complete: chunk % -> group % (active=%)", chunk->key,
            chunk->group ? chunk->group->id : 0, world_tilemap.active_groups.size());

        f64 start = clock_seconds();
        if (job->generated_creatures && job->results.persisted_id_prefetch_failed) {
            // Which of them already have rows is unknown: attaching them could put a second copy of a stored
            // creature into the world, so none enters and the chunk keeps only its stored ones.
            log(LOG_WARNING, LOG_TOPIC_CONTENT,
                "Skipping generated entity integration for chunk % because persisted-id prefetch failed (candidates=%)",
                chunk->key, creature_count(job));
        } else if (job->generated_creatures) {
            // The stored rows the prefetch found for these creatures; the result belongs to the
            // job and is only borrowed here.
            const PGresult* persisted = job->results.persisted_generated_entities;
            for_each_type(Entity_Kinds{}, [&]<class Kind>() {
                bucket_array_for_each(&kind_array<Kind>(job->generated_creatures), [&](Kind& creature) {
                    if (!entity_is_destroyed(family_base<Entity>(creature)))
                        integrate_generated_entity(chunk->group, &creature, persisted);
                });
            });
        }
        generated_entities_ms += perf_elapsed_ms(start);

        start = clock_seconds();
        finalize_generated_chunk(chunk, &job->results);
        // Its blocks came from generation and stored rows, none through a recorded change: the indexes over
        // the world's blocks take the chunk in whole.
        rebuild_acting_blocks(chunk);
        // Set only once blocks and acting blocks are in place, because READY is what lets others,
        // such as the checkpoint index, walk the chunk's blocks.
        chunk->generation_state = ChunkGenerationState::READY;
        note_chunk_ready_for_navigation();
        note_chunk_blocks_changed(chunk);
        note_starter_chunk_changed(chunk->key);
        finalize_ms += perf_elapsed_ms(start);

        start = clock_seconds();
        // Null when nobody waits for the chunk. The snapshots are queued from the list itself, so
        // it must stay until after this loop and the count logged below.
        if (const std::vector<player_id>* waiters = server_chunk_waiter_list(chunk->key, false)) {
            for (player_id player : *waiters) queue_chunk_snapshot(chunk, player);
        }
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_CONTENT, "gen-complete: chunk % done (% players)", chunk->key,
            server_chunk_waiter_count(chunk->key));
        snapshot_ms += perf_elapsed_ms(start);

        start = clock_seconds();
        server_clear_chunk_waiters(chunk->key);
        free_chunk_generation_job(job);
        cleanup_ms += perf_elapsed_ms(start);

        start = clock_seconds();
        // Runs once for each chunk taken in, not once a frame, so a burst of chunks pays for it
        // each time; `notify_ms` shows the sum.
        notify_idle_fobbles_of_every_player();
        notify_ms += perf_elapsed_ms(start);
    }

    if (integrated > 0 || missing > 0) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_PERF,
            "gen-complete frame timing frame=% integrated=% missing=% total_ms=% group_ms=% generated_entities_ms=% "
            "finalize_ms=% snapshot_ms=% cleanup_ms=% notify_ms=%",
            frame, integrated, missing, perf_elapsed_ms(call_start), group_ms, generated_entities_ms, finalize_ms, snapshot_ms,
            cleanup_ms, notify_ms);
    }
    // Runs on every call, also when no job was finished.
    schedule_stockpile_hauling();
}
