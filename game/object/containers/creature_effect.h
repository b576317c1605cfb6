#pragma once

// An effect one chunk group has on a creature of another group: the sender's thread may not write that
// creature (its own group's thread changes it meanwhile), so the effect waits in the sender's outbox and the
// main thread applies it after the groups finish (game/entity/creature_effects.h).

#include "engine/math/vec2l.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/ids.h"

#include <vector>

enum class CREATURE_EFFECT : u8 {
    NONE = 0,
    SEEK_WORK = 1,     // an idle worker is told to look for work
    DAMAGE = 2,        // `amount` health is taken (a hunter's blow)
    RELEASE_TASK = 3,  // `task` was taken away under the worker
    // No creature: the order of a craft task tree cancelled on a group thread waits again, or its cycle is
    // abandoned (game/block/craft_order_release.h); the workshop may belong to any group.
    RELEASE_CRAFT_ORDER = 4,
};
REFLECT_ENUM(CREATURE_EFFECT, NONE, SEEK_WORK, DAMAGE, RELEASE_TASK, RELEASE_CRAFT_ORDER);

struct CreatureEffect {
    entity_id target = 0;
    CREATURE_EFFECT kind = CREATURE_EFFECT::NONE;
    s64 amount = 0;
    task_id task = 0;
    // RELEASE_CRAFT_ORDER: the workshop and order, found again by tile and ids when applied.
    world_tile workshop_tile{};
    block_id workshop_id = 0;
    ::craftorder_id craftorder_id = 0;
};

// Whether the kind acts on no creature (its target is 0): such an effect is always queued on a group thread
// and applied by the main thread.
constexpr bool creature_effect_targets_world(CREATURE_EFFECT kind) { return kind == CREATURE_EFFECT::RELEASE_CRAFT_ORDER; }

// One group's effects of a frame, in the order they were sent.
struct CreatureEffectOutbox {
    std::vector<CreatureEffect> effects;
};
