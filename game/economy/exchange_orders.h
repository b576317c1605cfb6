#pragma once

// The orders in an exchange's tables are the exchange's own, made with `new` by whoever places them; an
// order that has left its book for good is marked removed and waits there until its row is dealt with.

#include "game/economy/exchange.h"
#include "game/object/kind_codes.h"

// Deletes the order from the exchange's table of its kind and frees it, only when it is marked removed.
// Nothing for null or an id the table does not hold.
void remove_projected_exchange_order(Exchange* exchange, ORDER_TYPE kind, u64 id);
