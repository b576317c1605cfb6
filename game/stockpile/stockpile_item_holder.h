#pragma once

// A stockpile as a holder of the item store's slots: its grid, its `current` and its publication, put into
// the store's holder table (game/item/item_holders.h) under OWNER_KIND::STOCKPILE.

struct Item_Holder_Table;

// Fills the table's stockpile rules: once at start-up, before any stack is loaded or any group thread steps.
void install_stockpile_item_holder(Item_Holder_Table* table);
