#pragma once

#include "engine/math/vec2l.h"
#include "engine/reflect/reflect.h"
#include "game/object/records/item_stack.h"
#include "game/object/ids.h"
#include "game/object/object.h"

// A rectangle of tiles that takes in items: x from start.x to end.x - 1, y from start.y to end.y - 1, one
// slot per tile in row-major order.
struct Stockpile {
    Object object{type_of<Stockpile>()};
    stockpile_id id = 0;
    player_id owner_id = 0;
    world_tile start{};
    world_tile end{};
    s64 current = 0;   // slots reserved or occupied
    s64 capacity = 0;  // (end.x - start.x) × (end.y - start.y), unclamped
    u64 revision = 0;
    ItemSlotStorage item_slots{};
};
REFLECT(Stockpile,
    BASE(object),
    MEMBER(id),
    MEMBER(owner_id),
    MEMBER(start),
    MEMBER(end),
    MEMBER(current),
    MEMBER(capacity),
    MEMBER(revision),
    MEMBER(item_slots));
