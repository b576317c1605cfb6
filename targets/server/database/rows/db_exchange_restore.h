#pragma once

// Rebuilds an exchange's market from its stored rows when its chunk is hydrated, after its blocks and item
// stacks are in place: the resting orders into their tables and price levels (the rows' ascending ids as
// each level's first in, first out), the fills into their books. What comes back is marked saved, so its
// next change updates or deletes the existing row. Nothing is recorded, sent, reserved (the reserved
// custody came back with the stacks) or matched, and the id counters are left alone. Each of the three
// reads fails on its own: its line is logged and the other two still run. Main thread.

struct Exchange;

void restore_exchange_market(Exchange* exchange);
