#pragma once

// Items in the world: stacks of one item kind, and the slots that hold them.

#include "engine/math/vec2l.h"
#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/ids.h"
#include "game/object/object.h"

#include <vector>

// A flag set; bits are tested and set one by one.
enum class ITEM_STATE : u8 { NONE = 0, DESTROYED = 1, RESERVED = 2, DESTROYED_AND_RESERVED = 3 };
REFLECT_FLAGS(ITEM_STATE, NONE, DESTROYED, RESERVED, DESTROYED_AND_RESERVED);

struct ItemStack {
    Object object{type_of<ItemStack>()};
    item_id id = 0;
    player_id owner_id = 0;  // independent of the holder
    const TypeInfo* item_type = nullptr;
    s64 count = 0;
    ITEM_STATE state = ITEM_STATE::NONE;
    u64 revision = 1;
};
REFLECT(ItemStack,
    BASE(object),
    MEMBER(id),
    MEMBER(owner_id),
    MEMBER(item_type, JsonIgnore),
    MEMBER(count),
    MEMBER(state),
    MEMBER(revision, NoNetworking, JsonIgnore));

enum class OWNER_KIND : u8 { NONE = 0, CHUNK_GROUP = 1, WORKSHOP = 2, ENTITY = 3, STOCKPILE = 4, EXCHANGE = 5 };
REFLECT_ENUM(OWNER_KIND, NONE, CHUNK_GROUP, WORKSHOP, ENTITY, STOCKPILE, EXCHANGE);

// The holder of a slot storage: its kind and the id that names it.
struct ItemOwner {
    OWNER_KIND kind = OWNER_KIND::NONE;
    u64 key = 0;
};
REFLECT(ItemOwner, MEMBER(kind), MEMBER(key));

// A flag set without a zero value: a new slot carries no flag until it is filled or emptied.
enum class ITEM_SLOT_STATE : u8 { NONE = 1, RESERVED = 2, OCCUPIED = 4 };
REFLECT_FLAGS(ITEM_SLOT_STATE, NONE, RESERVED, OCCUPIED);

struct ItemSlot {
    ItemOwner owner{};
    world_tile pos{};
    s64 index = 0;
    item_id stack_id = 0;  // 0: empty
    ITEM_SLOT_STATE state{};
    chunk_group_id pool_id = 0;  // the pool holding the stack
    s64 pool_index = -1;         // the stack's index in that pool, -1 when empty
};
REFLECT(ItemSlot,
    MEMBER(owner),
    MEMBER(pos),
    MEMBER(index),
    MEMBER(stack_id),
    MEMBER(state),
    MEMBER(pool_id, NoNetworking, JsonIgnore),
    MEMBER(pool_index, NoNetworking, JsonIgnore));

struct ItemSlotStorage {
    std::vector<ItemSlot> slots{};
    // Grows whenever a slot is added, goes or moves to another tile: a walk over the slots that depends on
    // nothing else need not walk again while it stands. Run-time only: not reflected, so it stays off the
    // wire, out of the stored JSON and out of every comparison of members.
    u64 changes = 0;
};
REFLECT(ItemSlotStorage, MEMBER(slots));
