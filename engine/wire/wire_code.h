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

// `put` writes the member's bytes at `out`, into room the record's writer has already made, and returns
// the end of what it wrote; it always writes exactly `bytes` bytes, so that the writer knows the size of
// the whole record before it writes any of it and makes room once.
using Wire_Put = u8* (*)(u8* out, const void* member);
// `read` reads the member at the reader's position and moves it on; false when the bytes are not there
// (the reader stays in front of them).
using Wire_Read = bool (*)(Wire_Input& reader, void* member);

struct Wire_Call {
    Wire_Put put = nullptr;
    Wire_Read read = nullptr;
    u32 bytes = 0;
};

template <class T>
struct Wire_Code;

template <class T>
concept Wire_Coded = requires(std::string_view name) {
    { Wire_Code<T>::for_member(name) } -> std::same_as<Wire_Call>;
};
