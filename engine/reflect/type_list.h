#pragma once

// An ordered list of types, the form of every per-kind list (a family's kinds in kind-code order). Tables
// and loops over kinds are made from the list, so adding a kind is one entry here.

#include <cstddef>

template <class... Types>
struct Type_List {
    static constexpr std::size_t size = sizeof...(Types);
};

// Calls `visit.template operator()<T>()` for each type of the list, in order.
template <class... Types, class F>
constexpr void for_each_type(Type_List<Types...>, F&& visit) {
    (visit.template operator()<Types>(), ...);
}
