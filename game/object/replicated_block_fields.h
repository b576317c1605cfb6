#pragma once

// Copies the members of a block that cross the wire from one record onto another record of the same block,
// so a stored row can be applied to a block already standing in the world. Which members those are follows
// from the wire rule's notes: a new member is picked up, or left alone, by its note alone.

#include "engine/wire/wire_rule.h"
#include "game/object/block_storage.h"

#include <cstddef>
#include <type_traits>

template <class T>
void copy_value(T& destination, const T& source) {
    if constexpr (std::is_array_v<T>) {
        for (std::size_t i = 0; i < std::extent_v<T>; ++i) copy_value(destination[i], source[i]);
    } else {
        destination = source;
    }
}

// Member by member in declaration order; an embedded base is entered so that its own left-out members
// (a block's `revision`) keep the destination's values.
template <class T>
void copy_wire_members(T& destination, const T& source) {
    for_each_member<T>([&]<std::size_t I>(Member_Index<I>) {
        constexpr auto& member = member_at<T, I>;
        if constexpr (wire_left_out(member)) {
            return;
        } else if constexpr (member.base && Reflected<member_type_at<T, I>>) {
            copy_wire_members(member.of(destination), member.of(source));
        } else {
            copy_value(member.of(destination), member.of(source));
        }
    });
}

// False, with nothing copied, unless both records have the same id and the same position. A list member
// (a workshop's `orders`) is copied as a whole list: the destination ends up with its own copy of the
// source's elements and its former list is released.
template <Block_Kind Kind>
bool copy_replicated_block_fields(Kind* destination, const Kind* source) {
    const Block& from = family_base<Block>(*source);
    const Block& to = family_base<Block>(*destination);
    if (from.id != to.id || !vec2l_equals(from.pos, to.pos)) return false;
    copy_wire_members(*destination, *source);
    return true;
}
