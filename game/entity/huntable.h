#pragma once

// What a worker may hunt: a wild cow or pig that still lives. Fobbles, owned creatures and dead ones are
// never prey.

#include "game/entity/creature_view.h"
#include "game/object/records/entity.h"

// Present, no owner, not DESTROYED, health above 0, a `Cow` or a `Pig`; false for null.
bool is_huntable_entity(const Entity* entity);
// The same test on what the frame's creature view saw of a creature of another group.
bool is_huntable_view_entry(const CreatureViewEntry* entry);
