#pragma once

// The rules of the two creature effects the task system sends across group borders
// (game/entity/creature_effects.h), applied by the thread of the fobble's own group or the main thread. The
// effects' table knows them only once they are put in (`install_task_effect_rules`).

#include "game/object/containers/creature_effect.h"

struct CreatureEffectRules;
struct Entity;

// SEEK_WORK: an idle fobble without a task seeks work. Answers false: an assignment records the fobble
// itself, and a seek that found nothing changed nothing worth recording.
bool seek_work_effect_rule(Entity* creature, const CreatureEffect& effect);

// RELEASE_TASK: a fobble still holding the effect's task lets go of it (cargo down, IDLE, no task); true
// when it did, so that the change is recorded.
bool release_task_effect_rule(Entity* creature, const CreatureEffect& effect);

// Puts SEEK_WORK and RELEASE_TASK into the table: once at start-up, before the groups step (the group threads
// read the table without a lock).
void install_task_effect_rules(CreatureEffectRules* rules);
