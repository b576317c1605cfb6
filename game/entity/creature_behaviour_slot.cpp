/*
 * Matches a creature's runtime kind against the entity kinds to reach the behaviour pointer in its
 * record, and nulls that pointer in copies.
 */
#include "game/entity/creature_behaviour_slot.h"

#include "game/object/records/animals.h"
#include "game/object/records/fobble.h"
#include "game/object/kinds.h"
#include "game/object/kind_storage.h"

BehaviourNode** creature_behaviour_slot(Entity* creature) {
    BehaviourNode** slot = nullptr;
    if (!creature) return slot;
    for_each_type_until(Entity_Kinds{}, [&]<class Kind>() {
        if (creature->entity_type != type_of<Kind>()) return false;
        // The cast below from header to whole record relies on the kind beginning with its Entity.
        static_assert(begins_with_family_base<Kind, Entity>());
        slot = &reinterpret_cast<Kind*>(creature)->behaviour;
        return true;
    });
    return slot;
}

void forget_copied_behaviour(Entity* copy) {
    if (BehaviourNode** slot = creature_behaviour_slot(copy)) *slot = nullptr;
}
