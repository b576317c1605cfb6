#include "game/simulation/chunk_group_step.h"

#include "game/entity/creature_effects.h"
#include "game/entity/creature_view.h"
#include "game/task/exchange_task_reach.h"

void run_chunk_groups(f64 dt) {
    // What the groups may read of each other's creatures, as of now (the rule beside `ChunkGroup`).
    build_creature_view();
    pass_chunk_group_frame(dt);
    // What the groups did to each other's creatures, before the journals are merged.
    apply_queued_creature_effects();
    // Exchange tasks that a seek found out of its fobble's reach, judged for all of the owner's fobbles.
    cancel_unreachable_exchange_tasks();
}
