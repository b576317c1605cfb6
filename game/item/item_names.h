#pragma once

// Item kinds by their struct names, exactly and case-sensitively.

#include "game/object/type_info.h"

#include <string_view>

// The item kind of that name; `Empty` for any other name (callers treat it as no kind).
const TypeInfo* item_type_from_name(std::string_view name);

// The name of the item kind of an ITEM_TYPE code (1 to 11); the empty string for any other code.
std::string_view item_type_struct_name(u8 code);
