#pragma once

// Value names of enumerations, listed once beside the enumeration:
//
//     enum class BUSH_STATE : u8 { NONE = 0, IDLE = 1, GROWING = 2, GROWN = 3 };
//     REFLECT_ENUM(BUSH_STATE, NONE, IDLE, GROWING, GROWN);
//
// A flag set (whose values are tested bit by bit) is listed with REFLECT_FLAGS. Formats that spell
// enumerations by name (JSON) read the list.

#include <cstddef>
#include <string_view>
#include <type_traits>

template <class E>
struct Reflect_Enum;

template <class E>
concept Reflected_Enum = std::is_enum_v<E> && requires { Reflect_Enum<E>::values; };

#define REFLECT_ENUM_WITH(E, is_flags, ...)                      \
    template <>                                                  \
    struct Reflect_Enum<E> {                                     \
        using enum E;                                            \
        static constexpr bool flags = is_flags;                  \
        static constexpr E values[] = {__VA_ARGS__};             \
        static constexpr std::string_view names = #__VA_ARGS__;  \
    }
#define REFLECT_ENUM(E, ...) REFLECT_ENUM_WITH(E, false, __VA_ARGS__)
#define REFLECT_FLAGS(E, ...) REFLECT_ENUM_WITH(E, true, __VA_ARGS__)

template <Reflected_Enum E>
constexpr std::size_t enum_value_count() {
    return std::size(Reflect_Enum<E>::values);
}

// The name of the i-th listed value.
template <Reflected_Enum E>
constexpr std::string_view enum_name_at(std::size_t index) {
    std::string_view names = Reflect_Enum<E>::names;
    for (std::size_t i = 0; i < index; ++i) names.remove_prefix(names.find(',') + 1);
    while (!names.empty() && names.front() == ' ') names.remove_prefix(1);
    std::size_t end = names.find(',');
    return names.substr(0, end == std::string_view::npos ? names.size() : end);
}

// The value's name, or the empty string when no listed value equals it.
template <Reflected_Enum E>
constexpr std::string_view enum_value_name(E value) {
    for (std::size_t i = 0; i < enum_value_count<E>(); ++i)
        if (Reflect_Enum<E>::values[i] == value) return enum_name_at<E>(i);
    return {};
}

// Finds the value named exactly (case included); false when no value has that name.
template <Reflected_Enum E>
constexpr bool enum_value_from_name(std::string_view name, E& value) {
    for (std::size_t i = 0; i < enum_value_count<E>(); ++i) {
        if (enum_name_at<E>(i) == name) {
            value = Reflect_Enum<E>::values[i];
            return true;
        }
    }
    return false;
}
