#pragma once

#include "game/object/type_info.h"

#include <string_view>

struct Type_Name_Lookup {
    const TypeInfo* type = nullptr;
    bool found = false;
};

// The descriptor named by a struct name, compared whole and case-sensitive: the empty string and "Empty"
// give `Empty`, "Object" gives `Object`, and the name of every record type with a default-object file
// (the ten object record types and the 41 kinds) gives that type; anything else is not found.
Type_Name_Lookup resolve_object_type_name(std::string_view name);
