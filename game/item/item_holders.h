#pragma once

// The holders of item slots whose rules are not the item store's own. A stockpile lends the store a fixed
// grid of slots, one per tile of its rectangle, whose `current` it counts and whose changes it publishes; a
// creature carries its slots along, so where it puts a stack down depends on where it stands. The store
// reaches them through `item_holder_table`, by owner kind, which the stockpile code
// (`install_stockpile_item_holder`, game/stockpile/stockpile_item_holder.h) and the creature code
// (`install_entity_item_holder`, game/entity/entity_item_holder.h) fill through the game's installer
// (`install_game_rules`, game/behaviour/game_rules.h) once at start-up, before any stack is
// loaded or any group thread steps; tests that put stacks into these holders fill it the same way.
//
// A stack cannot go into a stockpile or be put down by its carrier without these rules, so a rule found
// missing where the store needs it is a broken set-up and stops the process.
//
// Threads: filled on the main thread before the group threads exist or step; read without a lock afterwards
// (the rule beside `ChunkGroup`). Each rule keeps the locking of the code it runs.

#include "game/object/ids.h"
#include "game/object/records/item_stack.h"

struct Item_Holder_Table {
    // OWNER_KIND::STOCKPILE, by stockpile id.
    struct Stockpile_Rules {
        // Writes the slot into the grid place of its tile with the stockpile as owner (building the grid
        // when it has none) and recounts `current`; false for an unknown stockpile or a tile outside it.
        bool (*store_slot)(stockpile_id id, const ItemSlot& slot) = nullptr;
        // Recounts `current` from the grid; nothing for an unknown stockpile.
        void (*recount)(stockpile_id id) = nullptr;
        // Whether the stockpile's UPDATE can be recorded: it and the group of its start tile are there.
        bool (*publishable)(stockpile_id id) = nullptr;
        // Raises the stockpile's revision and records its UPDATE; false when the stockpile or the group of its
        // start tile is missing or the record is refused.
        bool (*publish)(stockpile_id id) = nullptr;
        // The stockpile's grid of slots; null for an unknown stockpile.
        ItemSlotStorage* (*slots)(stockpile_id id) = nullptr;
    } stockpile;
    // OWNER_KIND::ENTITY, by creature id.
    struct Carrier_Rules {
        // The tile a live (not DESTROYED) creature stands on; false, and `out` untouched, when there is none.
        bool (*tile)(entity_id id, world_tile* out) = nullptr;
    } entity;
};

extern Item_Holder_Table item_holder_table;

// Stops the process: the store needed a holder rule that nobody installed.
[[noreturn]] void item_holder_rule_missing(const char* rule);

// The rules as the item store calls them.
inline bool store_stockpile_holder_slot(stockpile_id id, const ItemSlot& slot) {
    const auto rule = item_holder_table.stockpile.store_slot;
    if (!rule) item_holder_rule_missing("stockpile store_slot");
    return rule(id, slot);
}

inline void recount_stockpile_holder(stockpile_id id) {
    const auto rule = item_holder_table.stockpile.recount;
    if (!rule) item_holder_rule_missing("stockpile recount");
    rule(id);
}

inline bool stockpile_holder_publishable(stockpile_id id) {
    const auto rule = item_holder_table.stockpile.publishable;
    if (!rule) item_holder_rule_missing("stockpile publishable");
    return rule(id);
}

inline bool publish_stockpile_holder(stockpile_id id) {
    const auto rule = item_holder_table.stockpile.publish;
    if (!rule) item_holder_rule_missing("stockpile publish");
    return rule(id);
}

inline ItemSlotStorage* stockpile_holder_slots(stockpile_id id) {
    const auto rule = item_holder_table.stockpile.slots;
    if (!rule) item_holder_rule_missing("stockpile slots");
    return rule(id);
}

// The carrier's tile, or `fallback` when the creature is missing or DESTROYED.
inline world_tile carrier_tile_or(entity_id id, world_tile fallback) {
    const auto rule = item_holder_table.entity.tile;
    if (!rule) item_holder_rule_missing("entity tile");
    world_tile tile = fallback;
    rule(id, &tile);
    return tile;
}
