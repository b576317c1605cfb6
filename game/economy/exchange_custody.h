#pragma once

// Custody in an exchange: the items and Gold a player has handed to the exchange, part of them reserved
// for the player's open orders and pending withdrawals.
//
// Reservations do not exist yet: nothing places an order or a withdrawal that reserves custody, so there is
// nothing to give back, and the release below gives nothing back. It keeps the place (and the signature)
// where the release of a cancelled withdrawal or order goes once custody is reserved.
//
// Threads: under the shared-state hold on a group thread (a cancelled withdrawal task), like every change
// of exchange custody.

#include "game/object/ids.h"
#include "game/object/type_info.h"

struct Exchange;

// Moves `amount` of the player's custody of the kind from reserved to free. Nothing is ever reserved yet,
// so it moves nothing and answers false.
bool release_exchange_asset(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount);
