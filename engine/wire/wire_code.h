#pragma once

// A member type that crosses the wire through procedures chosen by the member's name rather than by its
// bytes. The object model's type descriptors are such members: each goes as the one-byte code of the kind
// family its name implies (`block_type` as a BLOCK_TYPE code, `material` as an ITEM_TYPE code, ...).
//
// Specialise `Wire_Code<T>` beside the type, visible wherever records holding it are serialised:
//     template <> struct Wire_Code<T> { static constexpr Wire_Call for_member(std::string_view name); };

#include "engine/wire/packet.h"

#include <concepts>
#include <string_view>

using Wire_Write = void (*)(Packet& packet, const void* member);
using Wire_Read = bool (*)(Packet& packet, void* member);

struct Wire_Call {
    Wire_Write write = nullptr;
    Wire_Read read = nullptr;
};

template <class T>
struct Wire_Code;

template <class T>
concept Wire_Coded = requires(std::string_view name) {
    { Wire_Code<T>::for_member(name) } -> std::same_as<Wire_Call>;
};
