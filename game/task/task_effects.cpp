/*
 * Applies task effects sent to a creature, each rule checking the creature as it is now, since it
 * may have changed after the effect was sent. A rule's answer tells the caller whether there is a
 * change to record.
 */
#include "game/task/task_effects.h"

#include "game/entity/creature_effects.h"
#include "game/object/records/fobble.h"
#include "game/task/task_release.h"
#include "game/task/task_selection.h"

namespace {

Fobble* as_fobble(Entity* creature) {
    // The type check must come first: the cast itself checks nothing.
    if (!creature || creature->entity_type != type_of<Fobble>()) return nullptr;
    return reinterpret_cast<Fobble*>(creature);
}

}  // namespace

bool seek_work_effect_rule(Entity* creature, const CreatureEffect&) {
    Fobble* fobble = as_fobble(creature);
    if (!fobble || fobble->assigned || fobble->state != FOBBLE_STATE::IDLE) return false;
    fobble_seek_task(fobble);
    return false;
}

bool release_task_effect_rule(Entity* creature, const CreatureEffect& effect) {
    Fobble* fobble = as_fobble(creature);
    // An effect for task 12 leaves a fobble that now holds task 15 alone; without the zero test,
    // an effect naming no task would match a fobble without one.
    if (!fobble || effect.task == 0 || fobble->taskid != effect.task) return false;
    release_fobble_from_task(fobble);
    return true;
}

void install_task_effect_rules(CreatureEffectRules* rules) {
    rules->by_kind[static_cast<std::size_t>(CREATURE_EFFECT::SEEK_WORK)] = seek_work_effect_rule;
    rules->by_kind[static_cast<std::size_t>(CREATURE_EFFECT::RELEASE_TASK)] = release_task_effect_rule;
}
