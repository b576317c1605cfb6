/*
 * Names a type for display, testing for null before reading the descriptor.
 */
#include "game/object/type_info.h"

std::string_view type_display_name(const TypeInfo* type) {
    if (type == nullptr || !type->is_record) return "Unknown";
    return type->name;
}
