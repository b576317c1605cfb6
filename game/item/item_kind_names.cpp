/*
 * Finds an item kind by a linear, exact comparison of names.
 */
#include "game/item/item_kind_names.h"

#include "game/object/kinds.h"

const TypeInfo* item_type_from_name(std::string_view name) {
    for (const TypeInfo* kind : kind_table<Item_Kinds>)
        if (kind->name == name) return kind;
    return type_of<Empty>();
}
