#pragma once

// Item kinds by their struct names, as stored rows and data files spell them.

#include "game/object/type_info.h"

#include <string_view>

// The item kind whose struct name is exactly `name` ("Log", "Bread", ...); `Empty` for any other text,
// the names of other families' kinds included.
const TypeInfo* item_type_from_name(std::string_view name);
