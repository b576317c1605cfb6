#pragma once

// An effect one chunk group has on a creature of another group: the sender's thread may not write that
// creature (its own group's thread changes it meanwhile), so the effect waits in the sender's outbox and the
// main thread applies it after the groups finish (game/entity/creature_effects.h).

#include "engine/reflect/reflect_enum.h"
#include "game/object/ids.h"

#include <vector>

enum class CREATURE_EFFECT : u8 {
    NONE = 0,
    SEEK_WORK = 1,     // an idle worker is told to look for work
    DAMAGE = 2,        // `amount` health is taken (a hunter's blow)
    RELEASE_TASK = 3,  // `task` was taken away under the worker
};
REFLECT_ENUM(CREATURE_EFFECT, NONE, SEEK_WORK, DAMAGE, RELEASE_TASK);

struct CreatureEffect {
    entity_id target = 0;
    CREATURE_EFFECT kind = CREATURE_EFFECT::NONE;
    s64 amount = 0;
    task_id task = 0;
};

// One group's effects of a frame, in the order they were sent.
struct CreatureEffectOutbox {
    std::vector<CreatureEffect> effects;
};
