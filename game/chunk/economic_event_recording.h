#pragma once

// The recording of production events: what a block or creature produced or consumed in one act is recorded,
// on the thread of the chunk group where it happened, into that group's list of events and its journal,
// with an id from the one event-id counter. The economy takes the events in on the main thread once the
// groups have finished their step (game/economy/economy_ledger.h); the recording stands here, with the
// groups that hold the lists, so that every subsystem's step can record what it produced.
//
// Threads: the recording runs on the group threads, each touching only its own group's list, journal and
// block of reserved ids, and the shared counter and epoch, which change only atomically.

#include "game/object/containers/economic_event.h"
#include "game/object/id_counter.h"

#include <atomic>

struct ChunkGroup;

// The event ids: the counter the next id is taken from, raised past every accepted or recorded id, and
// the epoch, raised whenever ids that groups reserved earlier may no longer be handed out (a reset, and a
// remembered id that raises the counter). The group threads take and raise the counter at the same time,
// mostly a block of ids at once; each sits on a cache line of its own, as the group threads read the epoch
// at every event.
struct EconomicEventIds {
    alignas(64) Id_Counter next;
    alignas(64) std::atomic<u64> epoch{0};
};
extern EconomicEventIds economic_event_ids;

// The next event id (never 0), straight from the counter; any thread.
economic_event_id economy_allocate_event_id();
// The next event id of the group's block, reserving a new block from the counter when it is used up or of
// an older epoch; on the group's thread.
economic_event_id economy_allocate_group_event_id(EconomicEventIdBlock& block);
// How many ids a group reserves at once.
inline constexpr u64 ECONOMIC_EVENT_ID_BLOCK = 256;
// Makes sure that ids handed out later are greater than `id`; never lowers the counter. A raise drops the
// groups' reserved blocks, which lie below it. Any thread.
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
