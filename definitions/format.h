#pragma once

// The project's "%" formatter. Every "%" in a format is replaced by the printed form of the next
// argument; a "%" with no argument left stays a literal "%", and arguments beyond the placeholders are
// ignored. There is no other escape.
//
// How each argument prints:
//   integers           decimal ("-12", "3791"); `char` prints as the character itself, the fixed-width
//                      8-bit integers (`u8`, `s8`) print as numbers
//   floating point     the shortest text that reads back to the same value ("0.1", "21600", "1e+20"),
//                      "nan", "inf", "-inf"
//   bool               "true" / "false"
//   strings            their bytes, unchanged (`const char*` null prints "(null)")
//   pointers           lower-case hex digits in groups of four from the right joined by "_"
//                      ("1f_2e3d_4c5b"); null prints "null"
//   enumerations       the value's name when a `format_value` overload for the enum exists, else the
//                      underlying number
//   lists              "[a, b, c]" for any range (`std::vector`, `std::array`, `std::span`)
//   records            through a `format_value(Format_Buffer&, const T&)` overload found by
//                      argument-dependent lookup; vectors and tiles print as "(x, y)" / "(x, y, z)"
//
// The formatted text lives in the calling thread's temporary storage until the end of the frame.

#include "definitions/arena.h"
#include "definitions/types.h"

#include <charconv>
#include <concepts>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

// A growing text in an arena. Growth copies into a larger arena allocation; the old one is left to the
// arena's reset.
class Format_Buffer {
public:
    // With `escape_control_bytes`, string and character arguments are printed with their control bytes
    // made visible (see `format_escaped`); the format's own text is never changed.
    explicit Format_Buffer(Arena& arena, bool escape_control_bytes = false)
        : arena_(arena), escape_control_bytes_(escape_control_bytes) {}

    void append(std::string_view text);
    void push(char c) { append(std::string_view(&c, 1)); }
    std::string_view view() const { return {data_, size_}; }
    bool escapes_control_bytes() const { return escape_control_bytes_; }

private:
    Arena& arena_;
    bool escape_control_bytes_ = false;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Appends the text with every control byte (below 0x20, and 0x7F) written visibly: "\0", "\t", "\n",
// "\r", and "\x" with two lower-case hex digits for the others; a byte that is not part of well-formed
// UTF-8 is written as "\x" with its two hex digits too. Every other byte, UTF-8 included, is kept.
void format_escaped(Format_Buffer& out, std::string_view text);

void format_value(Format_Buffer& out, std::string_view value);
void format_value(Format_Buffer& out, const char* value);
void format_value(Format_Buffer& out, char value);
void format_value(Format_Buffer& out, bool value);
void format_value(Format_Buffer& out, double value);
void format_value(Format_Buffer& out, float value);
void format_value(Format_Buffer& out, const void* value);
void format_signed(Format_Buffer& out, long long value);
void format_unsigned(Format_Buffer& out, unsigned long long value);

inline void format_value(Format_Buffer& out, const std::string& value) { format_value(out, std::string_view(value)); }
inline void format_value(Format_Buffer& out, char* value) { format_value(out, static_cast<const char*>(value)); }

template <class T>
concept Has_Format_Value = requires(Format_Buffer& out, const T& value) { format_value(out, value); };

template <class T>
void format_any(Format_Buffer& out, const T& value);

template <class T>
void format_list(Format_Buffer& out, const T& range) {
    out.push('[');
    bool first = true;
    for (const auto& element : range) {
        if (!first) out.append(", ");
        first = false;
        format_any(out, element);
    }
    out.push(']');
}

template <class T>
void format_any(Format_Buffer& out, const T& value) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, char> || std::is_floating_point_v<T>) {
        format_value(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) format_signed(out, value);
        else format_unsigned(out, value);
    } else if constexpr (std::is_enum_v<T>) {
        if constexpr (Has_Format_Value<T>) format_value(out, value);
        else format_any(out, static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_pointer_v<T>) {
        if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) format_value(out, static_cast<const char*>(value));
        else format_value(out, static_cast<const void*>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        format_value(out, std::string_view(value));
    } else if constexpr (Has_Format_Value<T>) {
        format_value(out, value);
    } else if constexpr (std::ranges::range<T>) {
        format_list(out, value);
    } else {
        static_assert(sizeof(T) == 0, "no printed form for this argument type: add a format_value overload");
    }
}

// One argument, type-erased so that the scan of the format is compiled once.
struct Format_Arg {
    const void* value;
    void (*print)(Format_Buffer& out, const void* value);
};

template <class T>
Format_Arg make_format_arg(const T& value) {
    return {&value, [](Format_Buffer& out, const void* v) { format_any(out, *static_cast<const T*>(v)); }};
}

void format_args(Format_Buffer& out, std::string_view format, const Format_Arg* args, std::size_t count);

template <class... Args>
std::string_view format_in(Arena& arena, std::string_view format, const Args&... args);

// Like `tprint`, but string and character arguments have their control bytes escaped: the project
// logger formats every message this way, so that text from outside (a player's name) can neither start
// a forged line nor send escape sequences to the operator's terminal.
template <class... Args>
std::string_view format_in_escaped(Arena& arena, std::string_view format, const Args&... args) {
    Format_Buffer out(arena, true);
    if constexpr (sizeof...(Args) == 0) {
        format_args(out, format, nullptr, 0);
    } else {
        const Format_Arg list[] = {make_format_arg(args)...};
        format_args(out, format, list, sizeof...(Args));
    }
    return out.view();
}

template <class... Args>
std::string_view format_in(Arena& arena, std::string_view format, const Args&... args) {
    Format_Buffer out(arena);
    if constexpr (sizeof...(Args) == 0) {
        format_args(out, format, nullptr, 0);
    } else {
        const Format_Arg list[] = {make_format_arg(args)...};
        format_args(out, format, list, sizeof...(Args));
    }
    return out.view();
}

// Formats into the calling thread's temporary storage.
template <class... Args>
std::string_view tprint(std::string_view format, const Args&... args);

// Formats into a std::string, for text that must outlive the frame.
template <class... Args>
std::string sprint(std::string_view format, const Args&... args);

#include "definitions/context.h"

template <class... Args>
std::string_view tprint(std::string_view format, const Args&... args) {
    return format_in(context().temporary_storage, format, args...);
}

template <class... Args>
std::string sprint(std::string_view format, const Args&... args) {
    Arena& arena = context().temporary_storage;
    return std::string(format_in(arena, format, args...));
}
