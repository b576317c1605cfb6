#pragma once

// The ledger closes one game day at a time: every frame, right after the world clock moved, each day the
// clock has left is finalised (final prices, output, world wealth, every player's wealth), stored, handed
// to the database, and the next day opened. Between closes any player may ask for a snapshot: the
// provisional figures of the current day, its own wealth, and up to 30 closed days of history.
//
// Threads: main thread, groups parked (the rollover in the begin stage, a snapshot in the command stage).

#include "game/object/records/economy_snapshot.h"
#include "game/object/ids.h"

// Closes every day before the clock's day, from the open day on: the first from the market, every later
// one (a catch-up) with carried prices. Nothing before the economy is loaded.
void economy_advance_day(f64 now);

// Closes one day: its prices (carried, or from the market as final), its record and every player's
// wealth stored, then handed to the installed persistence port with the next day as the open day.
void economy_finalize_day(s64 day, bool partial, bool carried);

// Lets go of the trades and production events of the days before `before_day`: once a day is closed
// and stored, its prices and output are final and nothing reads its trades or events again, which would
// otherwise pile up for as long as the server runs. A day whose write is still owed keeps them, and so
// does an event whose own write is owed (its retry writes it from memory). The rollover calls it with the
// open day after every close; a load with the earlier of the open day and the clock's day.
void economy_release_closed_activity(s64 before_day);

// The provisional economy of the clock's day as `player` sees it. The part every player shares (prices,
// output, world wealth, the closed days) is worked out at most once a frame.
EconomySnapshot economy_build_snapshot(player_id player, f64 now);

// The closed days a snapshot can show.
inline constexpr s64 ECONOMY_HISTORY_DAYS = 30;
