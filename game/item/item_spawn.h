#pragma once

// Putting new item stacks into the world. Placement publishes nothing: the caller publishes the returned
// result once all of its later steps have succeeded (record_item_spawn_committed_change), or takes the
// placement back (rollback_unpublished_item_spawn). Each placement takes the item lock of the pool it places
// into (the shared-state hold for a stockpile); a caller that publishes the placement holds that lock (or the
// hold) around both.

#include "game/object/records/item_stack.h"
#include "game/object/kinds.h"

struct ChunkGroup;

enum class ItemSpawnOperation : u8 { NONE = 0, CREATE = 1, UPDATE = 2 };

enum class ItemSpawnError : u8 {
    NONE = 0,
    INVALID_ITEM_TYPE = 1,
    INVALID_ID = 2,
    INVALID_COUNT = 3,
    COUNT_OVERFLOW = 4,
    IDENTITY_CONFLICT = 5,
    MISSING_CHUNK_GROUP = 6,
    CHUNK_GROUP_MISMATCH = 7,
    STORAGE_INSERT_FAILED = 8,
};

// `id` is the stack that now holds the items: the new stack (CREATE) or the ground stack that absorbed
// them (UPDATE); `revision` is that stack's revision right after the placement.
struct ItemSpawnResult {
    bool ok = false;
    item_id id = 0;
    u64 revision = 0;
    ItemSpawnOperation operation = ItemSpawnOperation::NONE;
    ItemSpawnError error = ItemSpawnError::NONE;
};

ItemSpawnResult make_item_spawn_success(item_id id, ItemSpawnOperation operation, u64 revision);
ItemSpawnResult make_item_spawn_failure(ItemSpawnError error);

// A stack value of the kind; id 0 takes a fresh id from the item-id counter, a given id raises the counter
// past it. Nothing is stored.
ItemStack create_item_stack(const TypeInfo* kind, s64 count, item_id id, player_id owner);

// Puts the stack under the owner at the tile. For the ground it first merges into the first live stack of
// the same kind (and, verifying, the same owner) on that tile; otherwise the stack is added to the pool of
// the owner's group. With `verify` the result is checked against the store and a mismatch is undone.
ItemSpawnResult attach_item_stack_mutation(ItemStack* stack, ItemOwner owner, world_tile tile, s64 slot_index,
                                           bool verify);

// The ground form: the group must be active and hold the tile.
ItemSpawnResult attach_item_to_world(ChunkGroup* group, ItemStack* stack, world_tile tile);

// A new stack of the kind on the ground at the tile, merged into a live stack of the same kind and owner
// there.
ItemSpawnResult spawn_item_in_world(const TypeInfo* kind, world_tile tile, s64 count, player_id owner);

// One per kind; the argument orders differ as the callers have them. Tools come one at a time, and a bed
// item belongs to nobody.
ItemSpawnResult spawn_berry(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_gold(player_id owner, world_tile tile, s64 count);
ItemSpawnResult spawn_itembed(world_tile tile, s64 count);
ItemSpawnResult spawn_itemwheat(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_log(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_axe(player_id owner, world_tile tile);
ItemSpawnResult spawn_iron_ore_item(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_pickaxe(player_id owner, world_tile tile);
ItemSpawnResult spawn_raw_meat(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_bread(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_flour(world_tile tile, s64 count, player_id owner);
