/*
 * Finds beds for fobbles, starts their sleep and keeps the claim that ties one bed to one sleeper.
 * The claim is just an entity id in the bed, so it is checked against the claimant's current task
 * whenever it matters, and a stale one is cleared on the spot. Starting sleep runs the bed search,
 * writes the claim, creates the task, records its tree and assigns it, in that order. The ensure
 * function later lets a sleeper confirm its claim or take the bed again.
 */
#include "game/simulation/fobble_sleep.h"

#include "definitions/logger.h"
#include "game/block/bed_sleep_claim.h"
#include "game/object/records/block_kinds.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/creature_view.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/navigation/path_assembly.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_task_constructors.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/task/task_lookup.h"
#include "game/task/task_selection.h"

#include <algorithm>
#include <vector>

namespace {

// The claimant's current task id, read where this thread may read it; false when the claimant is gone.
bool claimant_task(entity_id claimant, task_id* task) {
    chunk_group_id group = 0;
    // On the main thread the first test fails, and the record is read directly below. The same
    // happens for a claimant in this thread's own group or in no group at all.
    if (on_group_thread() && find_entity_chunk_group_id(claimant, &group) && group != current_group_thread()) {
        const CreatureViewEntry* entry = find_creature_in_view(claimant);
        if (!entry || entry->kind != type_of<Fobble>()) return false;
        if ((static_cast<u8>(entry->lifecycle_state) & static_cast<u8>(ENTITY_STATE::DESTROYED)) != 0) return false;
        *task = entry->task;
        return true;
    }
    Fobble* fobble = get_fobble(claimant);
    if (!fobble) return false;
    *task = fobble->taskid;
    return true;
}

// A bed that passed every test but the path search, with what orders it.
struct Bed_Candidate {
    f32 distance = 0;
    block_id id = 0;
    Bed* bed = nullptr;
    chunk_group_id group = 0;
};

bool has_flag(const Block& block, BLOCK_STATE flag) {
    // The state is a set of bits, so it is masked: comparing for equality would miss a bed that
    // has the flag together with another one.
    return (static_cast<u8>(block.state) & static_cast<u8>(flag)) != 0;
}

}  // namespace

bool sleep_bed_claim_is_live(Bed* bed) {
    if (!bed || bed->sleeping_fobble_id == 0) return false;
    // Held from reading the claimant to clearing the claim, so that another group following the
    // same rule cannot claim the bed in between and have its fresh claim wiped.
    World_Shared_Hold hold;
    const entity_id claimant = bed->sleeping_fobble_id;
    task_id current = 0;
    const SleepTask* sleep = nullptr;
    if (claimant_task(claimant, &current) && current != 0) {
        Task* found = get_task(current);
        // The type is tested before the cast because the claimant may have gone on to another kind
        // of task.
        if (found && found->task_type == type_of<SleepTask>()) sleep = task_as<SleepTask>(found);
    }
    // Both ends must agree. If fobble 5 still stands in bed 10 but its SleepTask now names bed 11,
    // bed 10's claim is stale and is cleared below.
    if (sleep && sleep->bedid == bed->block.id && sleep->target_fobble_id == claimant) return true;
    bed->sleeping_fobble_id = 0;
    return false;
}

bool sleep_task_ensure_bed_claim(SleepTask* task, Fobble* fobble) {
    if (!task || !fobble || task->target_fobble_id != fobble->entity.id) return false;
    // Makes the test and the taking of the claim one step. The live test below takes the hold
    // again inside this one.
    World_Shared_Hold hold;
    Bed* bed = get_kind_globally_raw<Bed>(task->bedid);
    if (!bed || has_flag(bed->block, BLOCK_STATE::DESTROYED) || has_flag(bed->block, BLOCK_STATE::BUILDING) ||
        bed->block.owner_id != fobble->entity.owner_id)
        return false;
    // Must come before the live test: a sleeper's own claim is normally live, and the next line
    // would then refuse it its own bed.
    if (bed->sleeping_fobble_id == fobble->entity.id) return true;
    if (sleep_bed_claim_is_live(bed)) return false;
    bed->sleeping_fobble_id = fobble->entity.id;
    return true;
}

bool sleep_bed_has_access_tile(const Bed* bed) {
    if (!bed) return false;
    const world_tile p = bed->block.pos;
    const world_tile sides[4] = {{p.x + 1, p.y}, {p.x - 1, p.y}, {p.x, p.y + 1}, {p.x, p.y - 1}};
    for (const world_tile& side : sides)
        if (is_traversable(side)) return true;
    return false;
}

Bed* find_available_sleep_bed(Fobble* fobble) {
    if (!fobble) return nullptr;
    require_off_group_threads("bed search");
    // The cheap tests on every bed, stale claims cleared on the way; the path searches only afterwards, the
    // nearest bed first (the lower id on a tie), stopping at the first bed a path reaches: the bed the
    // search over all of them would choose.
    static std::vector<Bed_Candidate> candidates;
    // The list is static and keeps its capacity between calls; clearing it drops the bed pointers
    // of the previous search. Sharing one list relies on the thread check above.
    candidates.clear();
    const player_id owner = fobble->entity.owner_id;
    for_each_loaded_chunk([&](Chunk& chunk) {
        if (chunk.generation_state != ChunkGenerationState::READY) return;
        bucket_array_for_each(&kind_array<Bed>(&chunk.blocks), [&](Bed& bed) {
            if (bed.block.owner_id != owner) return;
            if (has_flag(bed.block, BLOCK_STATE::DESTROYED) || has_flag(bed.block, BLOCK_STATE::BUILDING)) return;
            // The claim test runs first, so a stale claim is cleared even on a bed that is then
            // skipped for having no side to walk on.
            if (sleep_bed_claim_is_live(&bed) || !sleep_bed_has_access_tile(&bed)) return;
            const ChunkGroup* group = get_chunk_group(bed.block.pos);
            if (!group) return;
            candidates.push_back({distance(fobble->entity.p, tile_to_world(bed.block.pos, 0)), bed.block.id, &bed, group->id});
        });
    });
    // Beds 9, 8 and 3 at distances 4, 2 and 2 are tried in the order 3, 8, 9, whatever order the
    // chunks were visited in.
    std::sort(candidates.begin(), candidates.end(), [](const Bed_Candidate& a, const Bed_Candidate& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
    });
    const world_tile from = world_to_tile(fobble->entity.p, 0);
    for (const Bed_Candidate& candidate : candidates) {
        if (find_interaction_path(from, candidate.bed->block.pos, candidate.group, true).found) return candidate.bed;
    }
    return nullptr;
}

bool fobble_start_sleep(Fobble* fobble) {
    if (!fobble || fobble->entity.owner_id == 0 || fobble->taskid != 0) return false;
    Player* player = get_player(fobble->entity.owner_id);
    if (!player) return false;
    Bed* bed = find_available_sleep_bed(fobble);
    if (!bed) return false;
    const block_id bed_id = bed->block.id;
    const entity_id fobble_id = fobble->entity.id;
    // While the fobble's `taskid` is still 0, `sleep_bed_claim_is_live` would count this claim as
    // stale and clear it, so nothing before the assignment may test this bed.
    bed->sleeping_fobble_id = fobble_id;
    SleepTask* sleep = create_authoritative_sleep_task(player, fobble, bed);
    if (!sleep) {
        release_bed_sleep_claim(bed_id, fobble_id);
        return false;
    }
    const task_id id = sleep->task.id;
    // The tree is recorded before the assignment, and `task_assign` is not tried if the recording
    // is refused.
    const bool recorded = record_task_tree_committed_change(id, CommittedWorldOperation::CREATE, 1);
    const bool assigned = recorded && task_assign(&sleep->task, fobble);
    if (recorded && !assigned) release_bed_sleep_claim(bed_id, fobble_id);
    // By now the task exists and its tree may already be in the host journal, so a failure here is
    // treated as a broken invariant and not as an ordinary false.
    if (!assigned) fatal_assertion("SleepTask publication failed task=% fobble=%", id, fobble_id);
    return true;
}
