#pragma once

// A creature as a holder of the item store's slots: where it stands when it puts a carried stack down, put
// into the store's holder table (game/item/item_holders.h) under OWNER_KIND::ENTITY.

struct Item_Holder_Table;

// Fills the table's carrier rules: once at start-up, before any group thread steps.
void install_entity_item_holder(Item_Holder_Table* table);
