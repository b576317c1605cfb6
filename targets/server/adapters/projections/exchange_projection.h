#pragma once

// The market's committed changes as the server mirrors them: order and transaction changes set the
// persistence states the frame flush writes from and reach the exchange's subscribers; a player's custody
// change refreshes the economy's holdings and that player's view of the exchange's items. The market's own
// matching and settlement record these changes; the projections only follow them. Main thread.

#include "game/economy/exchange.h"
#include "game/simulation/committed_world_change.h"

// EXCHANGE_ASSETS, EXCHANGE_BID_ORDER, EXCHANGE_ASK_ORDER or EXCHANGE_TRANSACTION of the exchange named by
// the change's scope. False, with the warning "exchange change projection skipped missing exchange=% kind=%
// id=%", when that exchange is not in the world; false for a change of any other kind.
bool project_server_exchange_change(const CommittedWorldChange& change);
