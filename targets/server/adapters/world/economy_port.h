#pragma once

// The economy's road to the database: its writes (each production event, each closed day with the raise
// of the stored open day), the retries of what failed, and the load of the economy's state at start-up
// and after a world reset. Main thread.

#include "game/object/containers/economic_event.h"

// Writes one newly accepted production event. Without a database nothing is written. An event that names
// an item kind the registry does not know could never be stored: it is refused with one error line naming
// the kind, and not tried again. Any other refusal queues the event for a retry.
void economy_persist_production_event_for_target(const EconomicProductionEvent& event);

// Writes one closed day with `next_open_day` as the stored open day; a refusal queues the day for a retry
// (a day naming an unregistered item kind is refused for good with one error line).
void economy_persist_finalized_day_for_target(s64 day, s64 next_open_day);

// Once a frame, with the frame's output: writes again, in this order, the queued events (one no longer held
// is dropped unwritten), the queued days and the open day, each taken off its list once sent. A write that
// failed three times in a row waits before its next attempt (see db_economy_retries.h); `now` is the
// seconds of a clock that only moves forward.
void flush_economy_persistence_retries_at(f64 now);

// Whether a write of that closed day is still owed.
bool economy_day_write_owed(s64 day);
// Whether a write of that production event is still owed: queued, or sent again and not yet stored.
bool economy_event_write_owed(u64 id);

// Empties the retry lists: a world reset drops the schema their rows belonged to.
void economy_reset_persistence_retries();

// Loads the economy's state from the main database (see database/rows/db_economy_load.h); false fails the start-up.
bool server_load_economy_state();

// The port the economy writes through, installed by the start-up.
void install_server_economy_persistence_port();
