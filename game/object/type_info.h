#pragma once

// Type descriptors. Every type has exactly one immutable descriptor, reached with `type_of<T>()`; a
// descriptor reference is a `const TypeInfo*`, null when unset, and two descriptors are the same type
// exactly when they are the same object: kind tests compare addresses, never names. A descriptor knows its
// type's struct name ("Tree", "BuildTask") and whether the type is a record at all.
//
// A descriptor exists for incomplete types too, so a record's own descriptor can be named inside its
// declaration (the initialiser of a concrete kind puts it in the kind member of its base).

#include "definitions/types.h"
#include "engine/wire/wire_code.h"

#include <string_view>
#include <type_traits>

struct TypeInfo {
    std::string_view name;
    bool is_record;
};

// The struct name as the compiler spells it.
template <class T>
constexpr std::string_view type_name_of() {
    std::string_view signature = __PRETTY_FUNCTION__;  // "... [with T = Tree; ...]"
    std::size_t start = signature.find("T = ") + 4;
    std::size_t end = signature.find_first_of(";]", start);
    return signature.substr(start, end - start);
}

template <class T>
inline constexpr TypeInfo type_descriptor{type_name_of<T>(), std::is_class_v<T>};

template <class T>
constexpr const TypeInfo* type_of() {
    return &type_descriptor<T>;
}

// The struct name, or "Unknown" for null or a type that is not a record.
std::string_view type_display_name(const TypeInfo* type);

// The kind families. A member that holds a type descriptor crosses the wire, and is stored wherever a kind
// must be a number, as the one-byte code of its family's enumeration.
enum class KIND_FAMILY : u8 { OBJECT, BLOCK, ENTITY, ITEM, ORDER, TASK };

u8 kind_code(KIND_FAMILY family, const TypeInfo* type);
const TypeInfo* kind_from_code(KIND_FAMILY family, u8 code);

// Which family a kind member belongs to follows from its name; every other kind member names an item kind
// (`item_type` of items, stacks, orders and trades, `material` of construction needs, ...).
constexpr KIND_FAMILY kind_family_of_member(std::string_view member_name) {
    if (member_name == "object_type") return KIND_FAMILY::OBJECT;
    if (member_name == "block_type") return KIND_FAMILY::BLOCK;
    if (member_name == "entity_type") return KIND_FAMILY::ENTITY;
    if (member_name == "task_type") return KIND_FAMILY::TASK;
    if (member_name == "order_type") return KIND_FAMILY::ORDER;
    return KIND_FAMILY::ITEM;
}

template <KIND_FAMILY Family>
u8* wire_put_kind_member(u8* out, const void* member) {
    *out = kind_code(Family, *static_cast<const TypeInfo* const*>(member));
    return out + 1;
}

// A code that names no kind of the family reads as `Empty`; that is no failure.
template <KIND_FAMILY Family>
bool wire_read_kind_member(Wire_Input& reader, void* member) {
    u8 code = 0;
    if (!wire_take(reader, &code, 1)) return false;
    *static_cast<const TypeInfo**>(member) = kind_from_code(Family, code);
    return true;
}

template <>
struct Wire_Code<const TypeInfo*> {
    static constexpr Wire_Call for_member(std::string_view member_name) {
        switch (kind_family_of_member(member_name)) {
            case KIND_FAMILY::OBJECT: return {wire_put_kind_member<KIND_FAMILY::OBJECT>, wire_read_kind_member<KIND_FAMILY::OBJECT>, 1};
            case KIND_FAMILY::BLOCK: return {wire_put_kind_member<KIND_FAMILY::BLOCK>, wire_read_kind_member<KIND_FAMILY::BLOCK>, 1};
            case KIND_FAMILY::ENTITY: return {wire_put_kind_member<KIND_FAMILY::ENTITY>, wire_read_kind_member<KIND_FAMILY::ENTITY>, 1};
            case KIND_FAMILY::ITEM: return {wire_put_kind_member<KIND_FAMILY::ITEM>, wire_read_kind_member<KIND_FAMILY::ITEM>, 1};
            case KIND_FAMILY::ORDER: return {wire_put_kind_member<KIND_FAMILY::ORDER>, wire_read_kind_member<KIND_FAMILY::ORDER>, 1};
            case KIND_FAMILY::TASK: return {wire_put_kind_member<KIND_FAMILY::TASK>, wire_read_kind_member<KIND_FAMILY::TASK>, 1};
        }
        return {};
    }
};
