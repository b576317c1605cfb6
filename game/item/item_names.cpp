/*
 * Translates between item kinds and struct names, answering `Empty` or an empty string when
 * nothing matches.
 */
#include "game/item/item_names.h"

#include "game/object/empty.h"
#include "game/object/kinds.h"
#include "game/object/type_names.h"

const TypeInfo* item_type_from_name(std::string_view name) {
    const Type_Name_Lookup lookup = resolve_object_type_name(name);
    // A name of another object type is found too, so membership in `Item_Kinds` decides.
    if (lookup.found && kind_code_in<Item_Kinds>(lookup.type) != 0) return lookup.type;
    return type_of<Empty>();
}

std::string_view item_type_struct_name(u8 code) {
    const TypeInfo* kind = kind_from_code_in<Item_Kinds>(code);
    return kind == type_of<Empty>() ? std::string_view{} : std::string_view{kind->name};
}
