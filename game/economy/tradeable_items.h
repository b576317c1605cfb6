#pragma once

// The item kinds that can be traded: those whose record carries the `Tradeable` note (Berry, ItemBed,
// ItemWheat, Log, IronOreItem, RawMeat, Bread, Flour). The exchange keeps a book for each of them and
// refuses orders, deposits and withdrawals of any other kind; the price calculation prices the others at
// their base price. Gold, Axe and Pickaxe are not tradeable.
//
// Depends on nothing but its argument, so any thread may call it.

#include "game/object/type_info.h"

bool item_type_is_tradeable(const TypeInfo* item_type);
