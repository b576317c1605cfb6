#pragma once

// The exchange orders' storage: one bucket array per order kind (asks before bids) and a running count, made
// by the storage rule from the order kind list. Its only operation is the reset; the exchanges keep their
// orders in their own tables, so nothing holds one of these yet.

#include "game/object/records/order.h"
#include "game/object/kind_storage.h"
#include "game/object/kinds.h"

using OrderStorage = Kind_Storage<Order, Order_Kinds>;

// Every bucket released, kinds in code order, then `count` 0.
void reset_order_storage(OrderStorage* storage);
