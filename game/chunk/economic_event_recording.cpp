#include "game/chunk/economic_event_recording.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_group.h"
#include "game/object/empty.h"
#include "game/world_runtime/world_runtime_binding.h"

EconomicEventIds economic_event_ids;

economic_event_id economy_allocate_event_id() {
    economic_event_id id = economic_event_ids.next.take();
    if (id < 1) fatal_assertion("economic event id counter handed out %", id);
    return id;
}

economic_event_id economy_allocate_group_event_id(EconomicEventIdBlock& block) {
    // Acquire: a block reserved under a newer epoch sees the counter as the raise left it.
    const u64 epoch = economic_event_ids.epoch.load(std::memory_order_acquire);
    if (block.next == block.end || block.epoch != epoch) {
        block.epoch = epoch;
        block.next = economic_event_ids.next.take(ECONOMIC_EVENT_ID_BLOCK);
        block.end = block.next + ECONOMIC_EVENT_ID_BLOCK;
    }
    const economic_event_id id = block.next++;
    if (id < 1) fatal_assertion("economic event id counter handed out %", id);
    return id;
}

void economy_remember_event_id(economic_event_id id) {
    // Every block reserved so far lies below the raised counter, and so may hold ids at or below `id`.
    if (economic_event_ids.next.raise_past_any(id)) {
        economic_event_ids.epoch.fetch_add(1, std::memory_order_release);
    }
}

bool add_production_event_line(EconomicProductionEvent* event, const TypeInfo* item_type, s64 quantity,
                               ECONOMIC_FLOW_DIRECTION direction) {
    if (!event || !item_type || item_type == type_of<Empty>() || quantity <= 0) return false;
    if (event->line_count < 0 || event->line_count >= ECONOMIC_PRODUCTION_LINE_LIMIT) return false;
    event->lines[event->line_count] = {item_type, quantity, direction};
    event->line_count += 1;
    return true;
}

economic_event_id record_economic_production_event(ChunkGroup* group, const EconomicProductionEvent& event) {
    if (!group || event.producer_id == 0 || event.line_count <= 0) return 0;
    EconomicEventList& events = group->economic_events.events;
    // The copy is made in its place in the list: an event is large, and every harvest records one.
    EconomicProductionEvent& recorded = events.emplace_back(event);
    if (recorded.id != 0) {
        economy_remember_event_id(recorded.id);
    } else {
        recorded.id = economy_allocate_group_event_id(group->economic_events.ids);
    }
    if (recorded.game_created < 0) recorded.game_created = world_clock_seconds();
    const economic_event_id id = recorded.id;
    CommittedWorldChange change{CommittedWorldObjectKind::ECONOMIC_PRODUCTION, CommittedWorldOperation::CREATE, id, 1, group->id};
    if (!record_committed_world_change(&group->committed_changes, change)) {
        // The event just added leaves again, not an older one that was given the same id.
        events.pop_back();
        return 0;
    }
    return id;
}
