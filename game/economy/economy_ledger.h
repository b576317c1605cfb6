#pragma once

// What the economy takes in from the running world: the production events the chunk groups recorded
// (accepted once each, by id) and its mirror of the item stacks in the world (the holdings, by item id).
// The daily prices, output and wealth are computed from these; this file keeps only the intake.
//
// Threads: main thread, while the chunk groups are parked.

#include "game/economy/economic_event.h"
#include "game/item/item_stack.h"

#include <unordered_map>

struct ChunkGroup;

// One stack as the economy sees it.
struct EconomyHolding {
    item_id id = 0;
    player_id owner_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 count = 0;
    ITEM_STATE state = ITEM_STATE::NONE;
};

struct EconomyLedger {
    // World-clock seconds at which the economy began; events made earlier belong to no day of it.
    f64 start_game_seconds = 0.0;
    std::unordered_map<economic_event_id, EconomicProductionEvent> accepted_events;
    // The id the next event takes; raised past every accepted id.
    economic_event_id next_event_id = 1;
    std::unordered_map<item_id, EconomyHolding> holdings;
};

extern EconomyLedger economy_ledger;

// Takes the event into the economy: false for id 0, producer 0 or an event created before the economy's
// start; true without effect for an id already accepted. `persist` asks for the event's rows to be written;
// the economy has no rows of its own yet, so nothing is written.
bool economy_accept_production_event(const EconomicProductionEvent& event, bool persist);

// Removes the first event with that id from the group's list, keeping the order of the others; false for a
// null group or an id it does not hold.
bool economy_remove_group_event(ChunkGroup* group, economic_event_id id);

// The group's first event with that id, or null (also for a null group).
EconomicProductionEvent* find_group_economic_event(ChunkGroup* group, economic_event_id id);

// Mirrors one stack: a DESTROYED stack or one with a count of 0 or less leaves the holdings, any other is
// stored with its owner, kind, count and state. Nothing for null or id 0.
void economy_project_holding(const ItemStack* stack);
void economy_remove_holding(item_id id);

// Empties the ledger (start-up, world reset, shutdown).
void reset_economy_ledger();
