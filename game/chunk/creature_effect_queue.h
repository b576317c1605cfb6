#pragma once

// The queueing of an effect on another group's creature (or on the world) into the sending group's outbox.
// A group thread never writes what another group owns, so what it wants changed there waits in its own
// group's outbox until the main thread applies it after the groups finish. What an effect does, and when
// it is applied at once instead, is the creature effects' (game/entity/creature_effects.h); the queue is
// here, below them, so that any floor's code on a group thread can leave an effect for the main thread.

#include "game/object/containers/creature_effect.h"

// Appends the effect to the outbox of the running thread's own group, behind the effects it sent before. Only
// a group thread queues (checked): only it writes its group's outbox while the groups run, and the main
// thread empties the outboxes while they are parked.
void queue_creature_effect(const CreatureEffect& effect);
