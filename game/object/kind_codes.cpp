/*
 * Picks the kind list for a family known only at run time and hands the work to the compile-time
 * lookup over that list, in both directions between code and type descriptor.
 */
#include "game/object/kind_codes.h"

u8 kind_code(KIND_FAMILY family, const TypeInfo* type) {
    switch (family) {
        case KIND_FAMILY::OBJECT: return kind_code_in<Object_Types>(type);
        case KIND_FAMILY::BLOCK: return kind_code_in<Block_Kinds>(type);
        case KIND_FAMILY::ENTITY: return kind_code_in<Entity_Kinds>(type);
        case KIND_FAMILY::ITEM: return kind_code_in<Item_Kinds>(type);
        case KIND_FAMILY::ORDER: return kind_code_in<Order_Kinds>(type);
        case KIND_FAMILY::TASK: return kind_code_in<Task_Kinds>(type);
    }
    // Reached when no case matches the family; 0 is the code of NONE.
    return 0;
}

const TypeInfo* kind_from_code(KIND_FAMILY family, u8 code) {
    switch (family) {
        case KIND_FAMILY::OBJECT: return kind_from_code_in<Object_Types>(code);
        case KIND_FAMILY::BLOCK: return kind_from_code_in<Block_Kinds>(code);
        case KIND_FAMILY::ENTITY: return kind_from_code_in<Entity_Kinds>(code);
        case KIND_FAMILY::ITEM: return kind_from_code_in<Item_Kinds>(code);
        case KIND_FAMILY::ORDER: return kind_from_code_in<Order_Kinds>(code);
        case KIND_FAMILY::TASK: return kind_from_code_in<Task_Kinds>(code);
    }
    return type_of<Empty>();
}

std::string_view object_type_name(u8 code) {
    // Codes start at 1, so the last valid one equals the list's size, hence > and not >=.
    if (code == 0 || code > Object_Types::size) return {};
    return object_type_from_code(code)->name;
}
