#pragma once

#include "engine/reflect/reflect.h"
#include "game/object/type_info.h"

// The header at the start of every object record. `object_type` names the record's type at the level of
// OBJECT_TYPE: the family base for a family's base and all its kinds, else the record's own type. Each
// record's initialiser sets it, so it is never null in a live object.
struct Object {
    const TypeInfo* object_type = nullptr;
};
REFLECT(Object, MEMBER(object_type, JsonIgnore));
