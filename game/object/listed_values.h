#pragma once

// Whether a value read from outside holds only values its kinds list. The wire and JSON readers copy
// bytes and validate nothing, so an enumeration member may arrive as any number of its width, and a bool
// as any byte; a reader asks this afterwards, over the same member lists the formats walk, so a new
// member is checked without a word of its own.
//
//   kind enumeration     0 (NONE) or the code of a kind of its list
//   other enumeration    a value its REFLECT_ENUM lists; a flag set only bits of listed values
//   bool                 the byte 0 or 1
//   number, string       anything
//   pointer              nothing to look at (references never travel)
//   record, array        every member and element by this rule, with distinct types as the type they stand for
//
// Two questions are asked of it. A stored row asks about every value (`values_listed`): a row whose
// enumeration names nothing this server knows is no record it can run. A client's request asks only about
// its bools (`bools_listed`): a byte other than 0 and 1 is no value of a bool at all, while an enumeration
// or kind value outside its list is still a value, and the game answers it where it is used (an item code
// that names no kind is the empty kind; a workshop type, creature kind, order side, craft-order kind or
// hour's activity outside its list is refused by the command that meets it; a contract term's kind is kept
// as sent).

#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/kind_codes.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

// Whether the value is one the enumeration lists; for a flag set, whether every bit it holds is a bit of
// a listed value.
template <Reflected_Enum E>
constexpr bool enum_value_listed(E value) {
    using U = std::underlying_type_t<E>;
    if constexpr (Reflect_Enum<E>::flags) {
        U bits = 0;
        for (E listed : Reflect_Enum<E>::values) bits = static_cast<U>(bits | static_cast<U>(listed));
        return (static_cast<U>(value) & static_cast<U>(~bits)) == 0;
    } else {
        for (E listed : Reflect_Enum<E>::values)
            if (listed == value) return true;
        return false;
    }
}

// The kind list whose codes a kind enumeration's values are (OBJECT_TYPE, whose codes are fixed, is listed
// by its REFLECT_ENUM). Such a value names something only when it is 0 (NONE) or the code of a kind of its
// list.
template <class E>
struct Kind_Code_List {};
template <>
struct Kind_Code_List<BLOCK_TYPE> { using type = Block_Kinds; };
template <>
struct Kind_Code_List<ITEM_TYPE> { using type = Item_Kinds; };
template <>
struct Kind_Code_List<ENTITY_TYPE> { using type = Entity_Kinds; };
template <>
struct Kind_Code_List<TASK_TYPE> { using type = Task_Kinds; };
template <>
struct Kind_Code_List<ORDER_TYPE> { using type = Order_Kinds; };

template <class E>
concept Kind_Code_Enum = std::is_enum_v<E> && requires { typename Kind_Code_List<E>::type; };

template <Kind_Code_Enum E>
constexpr bool kind_code_listed(E code) {
    return static_cast<std::size_t>(code) <= Kind_Code_List<E>::type::size;
}

// Which values a walk looks at: every enumeration, kind code and bool, or the bools alone.
enum class Listed_Values_Scope : u8 { EVERY_VALUE, BOOLS };

template <Listed_Values_Scope Scope, class T>
bool values_listed_in(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        u8 byte = 0;
        std::memcpy(&byte, &value, 1);
        return byte <= 1;
    } else if constexpr (std::is_enum_v<T> && Scope == Listed_Values_Scope::BOOLS) {
        return true;
    } else if constexpr (Kind_Code_Enum<T>) {
        return kind_code_listed(value);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(Reflected_Enum<T>, "list the enumeration's values with REFLECT_ENUM or REFLECT_FLAGS");
        return enum_value_listed(value);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_same_v<T, std::string>) {
        return true;
    } else if constexpr (Distinct<T>) {
        return values_listed_in<Scope>(static_cast<const distinct_base_t<T>&>(value));
    } else if constexpr (Reflected<T>) {
        bool listed = true;
        for_each_member<T>([&]<std::size_t I>(Member_Index<I>) {
            if (listed) listed = values_listed_in<Scope>(member_at<T, I>.of(value));
        });
        return listed;
    } else if constexpr (Fixed_Array<T> || Is_Std_Vector<T>::value) {
        for (const auto& element : value)
            if (!values_listed_in<Scope>(element)) return false;
        return true;
    } else {
        static_assert(sizeof(T) == 0, "this type has no rule for its values: describe it with REFLECT");
    }
}

// Every enumeration, kind code and bool of the value, at any depth, is one its list holds.
template <class T>
bool values_listed(const T& value) {
    return values_listed_in<Listed_Values_Scope::EVERY_VALUE>(value);
}

// Every bool of the value, at any depth, is the byte 0 or 1; enumerations and kind codes are not looked at.
template <class T>
bool bools_listed(const T& value) {
    return values_listed_in<Listed_Values_Scope::BOOLS>(value);
}
