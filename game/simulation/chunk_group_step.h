#pragma once

// The groups' part of the simulate stage, on the main thread: what the groups may read of each other's
// creatures is built before they step, and what they asked of each other's creatures and of the exchange
// tasks out of reach is applied after. The threads, the barriers and the journals' settling are the chunk
// groups' own (game/chunk/chunk_group_threads.h); the crossers migrate before this
// (game/simulation/chunk_group_migration.h).

#include "definitions/types.h"
// The threads this stage drives: whoever steps the groups also starts and stops them.
#include "game/chunk/chunk_group_threads.h"

// One frame of the groups: the creature view (game/entity/creature_view.h) and the chunks' component labels
// (game/navigation/chunk_components.h), then the groups' frame of `dt` seconds (`pass_chunk_group_frame`: both
// barriers, the journals settled), then the effects the groups queued on each other's creatures
// (game/entity/creature_effects.h), the wake-ups they asked for (game/task/task_manager.h) and the exchange
// tasks a seek found out of its fobble's reach (game/task/exchange_task_reach.h). The caller merges the journals after it returns.
void run_chunk_groups(f64 dt);
