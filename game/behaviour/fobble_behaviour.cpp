/*
 * Frees a creature's behaviour tree through the pointer that holds it and then nulls that pointer,
 * so a repeated call finds nothing to free; the installer hands the fobble form to the task
 * release hooks.
 */
#include "game/behaviour/fobble_behaviour.h"

#include "game/behaviour/behaviour_node.h"
#include "game/entity/creature_behaviour_slot.h"
#include "game/object/records/fobble.h"
#include "game/task/task_release.h"

void free_fobble_behaviour(Fobble* fobble) {
    if (!fobble || !fobble->behaviour) return;
    destroy_behaviour(fobble->behaviour);
    fobble->behaviour = nullptr;
}

void free_creature_behaviour(Entity* creature) {
    BehaviourNode** slot = creature_behaviour_slot(creature);
    if (!slot || !*slot) return;
    destroy_behaviour(*slot);
    *slot = nullptr;
}

void install_behaviour_release_hook() { task_release_hooks.free_fobble_behaviour = free_fobble_behaviour; }
