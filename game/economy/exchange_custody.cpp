#include "game/economy/exchange_custody.h"

bool release_exchange_asset(Exchange*, player_id, const TypeInfo*, s64) { return false; }
