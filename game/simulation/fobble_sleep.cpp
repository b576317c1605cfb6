#include "game/simulation/fobble_sleep.h"

#include "game/block/block_kinds.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/creature_view.h"
#include "game/entity/entity_lookups.h"
#include "game/entity/fobble.h"
#include "game/object/block_lookups.h"
#include "game/task/task_lookup.h"

namespace {

// The claimant's current task id, read where this thread may read it; false when the claimant is gone.
bool claimant_task(entity_id claimant, task_id* task) {
    chunk_group_id group = 0;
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

bool has_flag(const Block& block, BLOCK_STATE flag) {
    return (static_cast<u8>(block.state) & static_cast<u8>(flag)) != 0;
}

}  // namespace

bool sleep_bed_claim_is_live(Bed* bed) {
    if (!bed || bed->sleeping_fobble_id == 0) return false;
    World_Shared_Hold hold;
    const entity_id claimant = bed->sleeping_fobble_id;
    task_id current = 0;
    const SleepTask* sleep = nullptr;
    if (claimant_task(claimant, &current) && current != 0) {
        Task* found = get_task(current);
        if (found && found->task_type == type_of<SleepTask>()) sleep = task_as<SleepTask>(found);
    }
    if (sleep && sleep->bedid == bed->block.id && sleep->target_fobble_id == claimant) return true;
    bed->sleeping_fobble_id = 0;
    return false;
}

bool sleep_task_ensure_bed_claim(SleepTask* task, Fobble* fobble) {
    if (!task || !fobble || task->target_fobble_id != fobble->entity.id) return false;
    World_Shared_Hold hold;
    Bed* bed = get_bed_globally_raw(task->bedid);
    if (!bed || has_flag(bed->block, BLOCK_STATE::DESTROYED) || has_flag(bed->block, BLOCK_STATE::BUILDING) ||
        bed->block.owner_id != fobble->entity.owner_id)
        return false;
    if (bed->sleeping_fobble_id == fobble->entity.id) return true;
    if (sleep_bed_claim_is_live(bed)) return false;
    bed->sleeping_fobble_id = fobble->entity.id;
    return true;
}
