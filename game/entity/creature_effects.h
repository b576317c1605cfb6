#pragma once

// Effects on creatures of other chunk groups. A group thread never writes another group's creature: it
// sends the effect (`send_creature_effect`), which lands in its group's outbox; after the frame end barrier
// and before the journal merge the main thread applies every outbox (`apply_queued_creature_effects`), in
// group id order and each group's effects in send order, and records each changed creature in the journal of
// the group that holds it. An effect whose creature is gone or died meanwhile is dropped with a reason that
// stays readable until the next frame's application (`creature_effect_outcomes`). An effect on a creature of
// the sender's own group, and any effect sent off the group threads, is applied at once: the lag of one
// frame is only for effects that cross a group border.
//
// What an effect does is its kind's rule in `creature_effect_rules`: DAMAGE lowers the creature's health;
// SEEK_WORK and RELEASE_TASK are the task system's rules (game/task/task_effects.h), which the game's
// installer puts in with the groups' updates (game/behaviour/game_rules.h). An effect of kind NONE has no rule
// and is dropped (NO_RULE); any other kind found without its rule stops the process ("creature effect % has
// no rule installed"), as the effect would otherwise be lost. RELEASE_CRAFT_ORDER acts on no creature but on a workshop's order, which any group's
// thread may need changed (game/block/craft_order_release.h): it goes through the same outboxes, is always
// queued on a group thread and is applied by the main thread, its rule called with no creature; its changes
// are recorded by the rule.

#include "game/object/containers/creature_effect.h"
#include "game/object/records/entity.h"

#include <array>
#include <vector>


enum class CREATURE_EFFECT_OUTCOME : u8 {
    NONE = 0,
    APPLIED = 1,      // the rule changed the creature; its UPDATE is recorded
    UNCHANGED = 2,    // the rule found nothing to do (a worker no longer idle, another task)
    QUEUED = 3,       // sent across a border; applied after the groups finish
    DROPPED_GONE = 4,       // no group holds the creature any more
    DROPPED_DESTROYED = 5,  // the creature died
    DROPPED_NO_RULE = 6,    // the kind has no rule (NONE)
};
REFLECT_ENUM(CREATURE_EFFECT_OUTCOME, NONE, APPLIED, UNCHANGED, QUEUED, DROPPED_GONE, DROPPED_DESTROYED,
             DROPPED_NO_RULE);

// A rule changes the live creature and says whether it did.
using Creature_Effect_Rule = bool (*)(Entity* creature, const CreatureEffect& effect);

struct CreatureEffectRules {
    std::array<Creature_Effect_Rule, 5> by_kind{};  // index = CREATURE_EFFECT code
};

// Filled once at start-up before the groups step (DAMAGE and RELEASE_CRAFT_ORDER from the outset, SEEK_WORK
// and RELEASE_TASK by `install_task_effect_rules`, which `install_game_rules` calls), read-only afterwards;
// tests put their own rules in.
extern CreatureEffectRules creature_effect_rules;

// The default rules put back: DAMAGE and RELEASE_CRAFT_ORDER; the task system's rules are out until they are
// installed again.
void reset_creature_effect_rules();

// One effect as applied by the main thread, with the group that sent it (0 for the main thread).
struct CreatureEffectOutcome {
    CreatureEffect effect;
    chunk_group_id sender = 0;
    CREATURE_EFFECT_OUTCOME outcome = CREATURE_EFFECT_OUTCOME::NONE;
};

// What the last `apply_queued_creature_effects` did, in application order.
extern std::vector<CreatureEffectOutcome> creature_effect_outcomes;

// Sends the effect: applied now on the main thread and for a creature of the sender's own group, else
// queued in the sender's outbox (QUEUED).
CREATURE_EFFECT_OUTCOME send_creature_effect(const CreatureEffect& effect);

// Applies one effect now; the main thread or the thread of the creature's own group.
CREATURE_EFFECT_OUTCOME apply_creature_effect(const CreatureEffect& effect);

// The main thread's step after the frame end barrier: every outbox applied and emptied. Returns how many
// effects were looked at.
s64 apply_queued_creature_effects();

// Every outbox and the outcomes emptied, storage released (world reset).
void reset_creature_effects();
