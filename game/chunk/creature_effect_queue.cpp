/*
 * Turns the calling thread's group id into the outbox where the effect waits.
 */
#include "game/chunk/creature_effect_queue.h"

#include "definitions/logger.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"

void queue_creature_effect(const CreatureEffect& effect) {
    const chunk_group_id sender = current_group_thread();
    if (sender == 0) fatal_assertion("creature effect % queued off the group threads", enum_value_name(effect.kind));
    // Ids count from 1, as 0 means no group: group 3 uses slot 2.
    world_tilemap.chunk_groups[static_cast<std::size_t>(sender - 1)].creature_effects_out.effects.push_back(effect);
}
