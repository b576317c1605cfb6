#pragma once

// The economy's writes to the database: what the economy hands over through its persistence port, written
// on the main connection. Main thread.

#include "game/economy/economic_event.h"

// Writes one newly accepted production event. Without a database nothing is written. An event that names
// an item kind the registry does not know could never be stored: it is refused with one error line naming
// the kind, and not tried again.
void economy_persist_production_event_for_target(const EconomicProductionEvent& event);

// The port the economy writes through, installed by the start-up.
void install_server_economy_persistence_port();
