/*
 * Carries effects to creatures or to the world, either at once or through the sending group's
 * outbox. Sending picks the path by thread and by the group holding the target; both paths end in
 * the same apply step, which looks up the target, runs the rule for the effect's kind and records
 * an UPDATE if a creature changed. The main thread drains the outboxes and keeps one outcome per
 * queued effect, so the rule table must be filled before effects are applied.
 */
#include "game/entity/creature_effects.h"

#include "definitions/logger.h"
#include "game/block/craft_order_release.h"
#include "game/chunk/creature_effect_queue.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/entity/entity_committed_change_recorders.h"

#include <algorithm>
#include <limits>

namespace {

bool take_health(Entity* creature, const CreatureEffect& effect) {
    // Returning false for a zero amount yields UNCHANGED, so no UPDATE is recorded.
    if (effect.amount == 0) return false;
    // The difference is taken in 64 bits, then clamped to the s32 range. It does not stop at zero:
    // health 10 less 25 is stored as -15, and the lifecycle state is left alone here.
    const s64 lowered = std::clamp<s64>(static_cast<s64>(creature->health) - effect.amount,
                                        std::numeric_limits<s32>::min(), std::numeric_limits<s32>::max());
    creature->health = static_cast<s32>(lowered);
    return true;
}

CreatureEffectRules default_creature_effect_rules() {
    CreatureEffectRules rules;
    rules.by_kind[static_cast<std::size_t>(CREATURE_EFFECT::DAMAGE)] = take_health;
    rules.by_kind[static_cast<std::size_t>(CREATURE_EFFECT::RELEASE_CRAFT_ORDER)] = craft_order_release_effect_rule;
    return rules;
}

Creature_Effect_Rule rule_of(CREATURE_EFFECT kind) {
    const std::size_t code = static_cast<std::size_t>(kind);
    return code < creature_effect_rules.by_kind.size() ? creature_effect_rules.by_kind[code] : nullptr;
}

// An effect of kind NONE has no rule by design; every other kind's rule is installed at start-up, and one
// found empty would lose the effect (a worker keeping a task taken from it), so it stops the process.
bool kind_without_rule(CREATURE_EFFECT kind) {
    // A code beyond the table counts as having no rule, like NONE, and is dropped instead of
    // stopping the process.
    if (kind == CREATURE_EFFECT::NONE || static_cast<std::size_t>(kind) >= creature_effect_rules.by_kind.size()) return true;
    fatal_assertion("creature effect % has no rule installed", enum_value_name(kind));
}

CREATURE_EFFECT_OUTCOME apply_effect_to_live_creature(const CreatureEffect& effect) {
    // World effects branch off before the creature lookup, since their target names no creature;
    // the rule gets null and no UPDATE is recorded here.
    if (creature_effect_targets_world(effect.kind)) {
        const Creature_Effect_Rule rule = rule_of(effect.kind);
        if (!rule && kind_without_rule(effect.kind)) return CREATURE_EFFECT_OUTCOME::DROPPED_NO_RULE;
        return rule(nullptr, effect) ? CREATURE_EFFECT_OUTCOME::APPLIED : CREATURE_EFFECT_OUTCOME::UNCHANGED;
    }
    Entity* creature = get_entity_raw(effect.target);
    if (!creature) return CREATURE_EFFECT_OUTCOME::DROPPED_GONE;
    if (entity_is_destroyed(*creature)) return CREATURE_EFFECT_OUTCOME::DROPPED_DESTROYED;
    const Creature_Effect_Rule rule = rule_of(effect.kind);
    if (!rule && kind_without_rule(effect.kind)) return CREATURE_EFFECT_OUTCOME::DROPPED_NO_RULE;
    // The rule is non-null here: a missing one has either returned above or stopped the process.
    if (!rule(creature, effect)) return CREATURE_EFFECT_OUTCOME::UNCHANGED;
    if (!record_entity_committed_change(creature, CommittedWorldOperation::UPDATE))
        fatal_assertion("creature effect publication failed entity=% effect=%", effect.target,
                        enum_value_name(effect.kind));
    return CREATURE_EFFECT_OUTCOME::APPLIED;
}

bool dropped(CREATURE_EFFECT_OUTCOME outcome) {
    return outcome == CREATURE_EFFECT_OUTCOME::DROPPED_GONE || outcome == CREATURE_EFFECT_OUTCOME::DROPPED_DESTROYED ||
           outcome == CREATURE_EFFECT_OUTCOME::DROPPED_NO_RULE;
}

}  // namespace

CreatureEffectRules creature_effect_rules = default_creature_effect_rules();
std::vector<CreatureEffectOutcome> creature_effect_outcomes;

void reset_creature_effect_rules() { creature_effect_rules = default_creature_effect_rules(); }

CREATURE_EFFECT_OUTCOME send_creature_effect(const CreatureEffect& effect) {
    const chunk_group_id sender = current_group_thread();
    // Group id 0 means the caller is not on a group thread.
    if (sender == 0) return apply_creature_effect(effect);
    chunk_group_id holder = 0;
    // A target that no group holds is queued too, so its drop is reported when the outbox is
    // drained.
    if (!creature_effect_targets_world(effect.kind) && find_entity_chunk_group_id(effect.target, &holder) &&
        holder == sender)
        return apply_creature_effect(effect);
    queue_creature_effect(effect);
    return CREATURE_EFFECT_OUTCOME::QUEUED;
}

CREATURE_EFFECT_OUTCOME apply_creature_effect(const CreatureEffect& effect) {
    if (creature_effect_targets_world(effect.kind)) require_off_group_threads("applying a world effect");
    if (on_group_thread()) {
        chunk_group_id holder = 0;
        // An unheld target passes this check and comes back as DROPPED_GONE.
        if (find_entity_chunk_group_id(effect.target, &holder)) require_own_group(holder, "applying a creature effect");
    }
    return apply_effect_to_live_creature(effect);
}

s64 apply_queued_creature_effects() {
    require_main_thread("applying the queued creature effects");
    creature_effect_outcomes.clear();
    s64 looked_at = 0;
    for (ChunkGroup& group : world_tilemap.chunk_groups) {
        std::vector<CreatureEffect>& effects = group.creature_effects_out.effects;
        // Effects build on each other: two DAMAGE effects of 3 take health 10 to 7, then 4. A rule
        // that sends from here applies at once, so this vector does not grow during the loop.
        for (const CreatureEffect& effect : effects) {
            const CREATURE_EFFECT_OUTCOME outcome = apply_effect_to_live_creature(effect);
            creature_effect_outcomes.push_back({effect, group.id, outcome});
            if (dropped(outcome))
                log(LOG_VERBOSE_ONLY, LOG_TOPIC_TASKS, "creature.effect dropped target=% effect=% sender=% reason=%",
                    effect.target, enum_value_name(effect.kind), group.id, enum_value_name(outcome));
        }
        looked_at += static_cast<s64>(effects.size());
        effects.clear();
    }
    return looked_at;
}

void reset_creature_effects() {
    require_off_group_threads("resetting the creature effects");
    // Swapping with an empty vector frees the capacity, which the clear after each drain keeps for
    // reuse.
    for (ChunkGroup& group : world_tilemap.chunk_groups)
        std::vector<CreatureEffect>().swap(group.creature_effects_out.effects);
    std::vector<CreatureEffectOutcome>().swap(creature_effect_outcomes);
}
