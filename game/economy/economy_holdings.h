#pragma once

// The holdings mirror's two changes, which keep its index by owner with it: every update of the mirror
// goes through these. Main thread, groups parked.

#include "game/economy/economy_ledger.h"

// Stores the holding under its id, replacing the one there (a stack that changed hands moves to its new
// owner's list).
void economy_put_holding(const EconomyHolding& holding);
// Takes out the holding with that id, if there is one.
void economy_erase_holding(item_id id);
