#include "game/behaviour/fobble_behaviour.h"

#include "game/behaviour/behaviour_node.h"
#include "game/object/records/animals.h"
#include "game/object/records/fobble.h"
#include "game/object/kinds.h"
#include "game/object/kind_storage.h"
#include "game/task/task_release.h"

namespace {

// The `behaviour` member of the creature's own record, found by its kind.
BehaviourNode** behaviour_slot(Entity* creature) {
    BehaviourNode** slot = nullptr;
    if (!creature) return slot;
    for_each_type_until(Entity_Kinds{}, [&]<class Kind>() {
        if (creature->entity_type != type_of<Kind>()) return false;
        static_assert(begins_with_family_base<Kind, Entity>());
        slot = &reinterpret_cast<Kind*>(creature)->behaviour;
        return true;
    });
    return slot;
}

}  // namespace

void free_fobble_behaviour(Fobble* fobble) {
    if (!fobble || !fobble->behaviour) return;
    destroy_behaviour(fobble->behaviour);
    fobble->behaviour = nullptr;
}

void free_creature_behaviour(Entity* creature) {
    BehaviourNode** slot = behaviour_slot(creature);
    if (!slot || !*slot) return;
    destroy_behaviour(*slot);
    *slot = nullptr;
}

void forget_copied_behaviour(Entity* copy) {
    if (BehaviourNode** slot = behaviour_slot(copy)) *slot = nullptr;
}

void install_behaviour_release_hook() { task_release_hooks.free_fobble_behaviour = free_fobble_behaviour; }
