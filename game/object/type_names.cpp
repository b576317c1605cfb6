/*
 * Turns a struct name into its type descriptor by walking a list gathered from the record and kind
 * type lists.
 */
#include "game/object/type_names.h"

#include "game/object/kinds.h"
#include "game/object/object.h"

#include <vector>

static std::vector<const TypeInfo*> named_types() {
    std::vector<const TypeInfo*> types{type_of<Empty>(), type_of<Object>()};
    auto add = [&]<class T>() { types.push_back(type_of<T>()); };
    for_each_type(Object_Types{}, add);
    for_each_type(Block_Kinds{}, add);
    for_each_type(Item_Kinds{}, add);
    for_each_type(Entity_Kinds{}, add);
    for_each_type(Order_Kinds{}, add);
    for_each_type(Task_Kinds{}, add);
    return types;
}

Type_Name_Lookup resolve_object_type_name(std::string_view name) {
    // Built once, by the first call, and shared by later ones.
    static const std::vector<const TypeInfo*> types = named_types();
    // The empty name counts as found, unlike a miss, which gives a null type.
    if (name.empty()) return {type_of<Empty>(), true};
    for (const TypeInfo* type : types)
        if (type->name == name) return {type, true};
    return {nullptr, false};
}
