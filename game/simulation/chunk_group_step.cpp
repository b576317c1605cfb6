#include "game/simulation/chunk_group_step.h"

#include "game/entity/creature_effects.h"
#include "game/entity/creature_view.h"
#include "game/navigation/chunk_components.h"
#include "game/task/exchange_task_reach.h"
#include "game/task/task_manager.h"

void run_chunk_groups(f64 dt) {
    // What the groups may read of each other's creatures, as of now (the rule beside `ChunkGroup`).
    build_creature_view();
    // The groups read the chunks' component labels without a lock: they are brought up to the world here,
    // while nothing else runs.
    refresh_chunk_components();
    pass_chunk_group_frame(dt);
    // What the groups did to each other's creatures, before the journals are merged.
    apply_queued_creature_effects();
    // The wake-ups the groups asked for during their step, one seek per woken fobble.
    run_gathered_wakeups();
    // Exchange tasks that a seek found out of its fobble's reach, judged for all of the owner's fobbles.
    cancel_unreachable_exchange_tasks();
}
