#pragma once

#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/ids.h"
#include "game/object/object.h"

enum class CRAFT_ORDER_STATE : u8 { NONE = 0, INPROGRESS = 1 };
REFLECT_ENUM(CRAFT_ORDER_STATE, NONE, INPROGRESS);

// NONE: one cycle; MANY: `amount` cycles; INFINITE: cycles until removed.
enum class CRAFT_ORDER_TYPE : u8 { NONE = 0, MANY = 1, INFINITE = 2 };
REFLECT_ENUM(CRAFT_ORDER_TYPE, NONE, MANY, INFINITE);

// One order of a workshop's owner, kept by value in the workshop's `orders`.
struct CraftOrder {
    Object object{type_of<CraftOrder>()};
    craftorder_id id = 0;
    CRAFT_ORDER_STATE state = CRAFT_ORDER_STATE::NONE;
    CRAFT_ORDER_TYPE type = CRAFT_ORDER_TYPE::NONE;
    const TypeInfo* item_type = nullptr;  // the item kind to make
    s32 amount = 0;
    u64 revision = 1;
};
REFLECT(CraftOrder,
    BASE(object),
    MEMBER(id),
    MEMBER(state),
    MEMBER(type),
    MEMBER(item_type, JsonIgnore),
    MEMBER(amount),
    MEMBER(revision, NoNetworking, JsonIgnore));
