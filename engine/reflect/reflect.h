#pragma once

// Member descriptions of plain records. A record's members are listed once, beside its declaration:
//
//     struct Tree {
//         Block block{.block_type = type_of<Tree>()};
//         s64 material = 0;
//         player_id economic_producer_id = 0;
//     };
//     REFLECT(Tree,
//         BASE(block),
//         MEMBER(material),
//         MEMBER(economic_producer_id, NoNetworking));
//
// Every format (wire, JSON, database JSON, default objects) is one generic rule over these lists, so a new
// member is one new line here and every format picks it up. The list is a compile-time constant: the rules
// walk it during constant evaluation or with `if constexpr`, never by looking anything up at run time.
//
// A member is listed with its name, its member pointer, its byte offset and its notes, in declaration
// order. `BASE` marks the embedded header or family base whose members count as the record's own (they are
// written in place, with no key or wrapper of their own). Constants of a record are simply not listed.

#include "definitions/types.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// Notes that steer the formats. `NoNetworking` keeps a member off the wire and `Networking` keeps it on;
// `JsonIgnore` keeps it out of JSON and `Json` keeps it in; `DbTypeName` stores a kind member as its type
// name in database JSON; `DbCustomJson` marks a base whose database JSON is written by hand; `Editor` marks
// members a tool may edit; `Tradeable` marks the item kinds that have an order book at every exchange.
enum Note : u8 { NoNetworking, Networking, JsonIgnore, Json, DbTypeName, DbCustomJson, Editor, Tradeable };

// A member's (or record's) notes in declaration order. Of two opposing notes the first one decides, so
// the order matters and is kept.
struct Notes {
    static constexpr std::size_t CAPACITY = 4;
    Note list[CAPACITY] = {};
    u8 count = 0;

    constexpr Notes() = default;
    constexpr Notes(std::initializer_list<Note> notes) {
        for (Note note : notes) {
            if (count == CAPACITY) throw "a member has more notes than Notes::CAPACITY";
            list[count++] = note;
        }
    }

    constexpr bool has(Note note) const {
        for (u8 i = 0; i < count; ++i)
            if (list[i] == note) return true;
        return false;
    }

    // +1 when `keep` comes before `leave`, -1 when `leave` comes first, 0 when neither is there.
    constexpr int decide(Note keep, Note leave) const {
        for (u8 i = 0; i < count; ++i) {
            if (list[i] == keep) return 1;
            if (list[i] == leave) return -1;
        }
        return 0;
    }
};

template <class Record, class Type>
struct Member {
    using record_type = Record;
    using type = Type;

    std::string_view name;
    Type Record::*pointer;
    std::size_t offset;
    Notes notes;
    bool base;  // the embedded header or family base

    constexpr const Type& of(const Record& record) const { return record.*pointer; }
    constexpr Type& of(Record& record) const { return record.*pointer; }
};

template <class Record, class Type>
constexpr Member<Record, Type> reflect_member(std::string_view name, Type Record::*pointer, std::size_t offset,
                                              bool base, Notes notes) {
    return {name, pointer, offset, notes, base};
}

// Specialised by REFLECT for every described record.
template <class T>
struct Reflect;

template <class T>
concept Reflected = requires { Reflect<T>::members; };

// Notes on a record type as a whole; specialise for a record that carries any.
template <class T>
inline constexpr Notes record_notes = {};

// A distinct type stands for another type (`world_tile` for `vec2l`, `world_pos` for `vec2`) and declares
// it as `using distinct_base = ...;`. Every format treats it as the type it stands for.
template <class T>
concept Distinct = requires { typename T::distinct_base; } && std::is_base_of_v<typename T::distinct_base, T>;

template <class T>
struct Distinct_Base {
    using type = T;
};
template <Distinct T>
struct Distinct_Base<T> {
    using type = typename T::distinct_base;
};
// The type a member stands for, one step only, as the member rules of the formats take it.
template <class T>
using distinct_base_t = typename Distinct_Base<T>::type;

template <class T>
constexpr std::size_t member_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Reflect<T>::members)>>;
}

// The I-th listed member of T, a compile-time constant.
template <class T, std::size_t I>
inline constexpr const auto& member_at = std::get<I>(Reflect<T>::members);

// Calls `visit(Member_Index<I>{})` for every listed member of T in declaration order. The visitor names
// the member as `member_at<T, I>`, so its notes and type can steer `if constexpr`: a rule never even
// instantiates code for a member it leaves out.
template <std::size_t I>
using Member_Index = std::integral_constant<std::size_t, I>;

template <class T, class F>
constexpr void for_each_member(F&& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (visit(Member_Index<I>{}), ...);
    }(std::make_index_sequence<member_count<T>()>());
}

// The type of the I-th listed member of T.
template <class T, std::size_t I>
using member_type_at = typename std::remove_cvref_t<decltype(member_at<T, I>)>::type;

// Container shapes the rules tell apart.
template <class T>
struct Is_Std_Array : std::false_type {};
template <class E, std::size_t N>
struct Is_Std_Array<std::array<E, N>> : std::true_type {};

template <class T>
struct Is_Std_Vector : std::false_type {};
template <class E>
struct Is_Std_Vector<std::vector<E>> : std::true_type {};

// A fixed array: a C array or std::array.
template <class T>
concept Fixed_Array = std::is_array_v<T> || Is_Std_Array<T>::value;

#define REFLECT(Record, ...)                                              \
    template <>                                                           \
    struct Reflect<Record> {                                              \
        using Self = Record;                                              \
        static constexpr auto members = std::make_tuple(__VA_ARGS__);     \
    }

#define MEMBER(name, ...) reflect_member(#name, &Self::name, offsetof(Self, name), false, Notes{__VA_ARGS__})
#define BASE(name, ...) reflect_member(#name, &Self::name, offsetof(Self, name), true, Notes{__VA_ARGS__})
