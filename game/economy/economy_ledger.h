#pragma once

// What the economy takes in from the running world: the production events the chunk groups recorded
// (accepted once each, by id) and its mirror of the item stacks in the world (the holdings, by item id).
// The daily prices, output and wealth are computed from these; this file keeps only the intake.
//
// Threads: main thread, while the chunk groups are parked.

#include "game/economy/economic_event.h"
#include "game/item/item_stack.h"
#include "game/object/id_counter.h"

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
    // The id the next event takes; raised past every accepted or recorded id. The group threads take and
    // raise it at the same time, so it is changed only atomically.
    Id_Counter next_event_id;
    std::unordered_map<item_id, EconomyHolding> holdings;
};

extern EconomyLedger economy_ledger;

// The next event id (never 0); any thread.
economic_event_id economy_allocate_event_id();
// Makes sure that ids handed out later are greater than `id`; never lowers the counter. Any thread.
void economy_remember_event_id(economic_event_id id);

// Appends a line; false and the event unchanged for a null event, no item kind, a quantity of 0 or less,
// or an event whose line count is below 0 or already at the limit.
bool add_production_event_line(EconomicProductionEvent* event, const TypeInfo* item_type, s64 quantity,
                               ECONOMIC_FLOW_DIRECTION direction);

// Records an event into the group that holds its place of production, on that group's thread: a copy gets
// an id (a non-zero one is kept and remembered) and the world clock's time when its own is negative, joins
// the group's list and is published as the group's ECONOMIC_PRODUCTION CREATE. Returns the id; 0 with
// nothing changed for a null group, producer 0, no lines, or a journal that refuses the change.
economic_event_id record_economic_production_event(ChunkGroup* group, const EconomicProductionEvent& event);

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
