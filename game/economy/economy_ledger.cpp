#include "game/economy/economy_ledger.h"

#include "game/chunk/chunk_group.h"
#include "game/item/item_store.h"
#include "game/object/empty.h"
#include "game/world_runtime/world_runtime_binding.h"

#include "definitions/logger.h"

#include <algorithm>

EconomyLedger economy_ledger;

bool economy_accept_production_event(const EconomicProductionEvent& event, bool) {
    if (event.id == 0 || event.producer_id == 0) return false;
    if (event.game_created < economy_ledger.start_game_seconds) return false;
    auto [entry, added] = economy_ledger.accepted_events.try_emplace(event.id, event);
    (void)entry;
    if (!added) return true;
    economy_remember_event_id(event.id);
    return true;
}

economic_event_id economy_allocate_event_id() {
    economic_event_id id = economy_ledger.next_event_id.take();
    if (id < 1) fatal_assertion("economic event id counter handed out %", id);
    return id;
}

void economy_remember_event_id(economic_event_id id) { economy_ledger.next_event_id.raise_past_any(id); }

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
    EconomicProductionEvent recorded = event;
    if (recorded.id != 0) {
        economy_remember_event_id(recorded.id);
    } else {
        recorded.id = economy_allocate_event_id();
    }
    if (recorded.game_created < 0) recorded.game_created = world_clock_seconds();
    group->economic_events.events.push_back(recorded);
    CommittedWorldChange change{.kind = CommittedWorldObjectKind::ECONOMIC_PRODUCTION,
                                .operation = CommittedWorldOperation::CREATE,
                                .id = recorded.id,
                                .revision = 1,
                                .scope_id = group->id};
    if (!record_committed_world_change(&group->committed_changes, change)) {
        economy_remove_group_event(group, recorded.id);
        return 0;
    }
    return recorded.id;
}

bool economy_remove_group_event(ChunkGroup* group, economic_event_id id) {
    if (!group) return false;
    std::vector<EconomicProductionEvent>& events = group->economic_events.events;
    auto found = std::find_if(events.begin(), events.end(), [id](const EconomicProductionEvent& e) { return e.id == id; });
    if (found == events.end()) return false;
    events.erase(found);
    return true;
}

EconomicProductionEvent* find_group_economic_event(ChunkGroup* group, economic_event_id id) {
    if (!group) return nullptr;
    for (EconomicProductionEvent& event : group->economic_events.events) {
        if (event.id == id) return &event;
    }
    return nullptr;
}

void economy_project_holding(const ItemStack* stack) {
    if (!stack || stack->id == 0) return;
    if (item_state_has(stack->state, ITEM_STATE::DESTROYED) || stack->count <= 0) {
        economy_ledger.holdings.erase(stack->id);
        return;
    }
    economy_ledger.holdings[stack->id] = {stack->id, stack->owner_id, stack->item_type, stack->count, stack->state};
}

void economy_remove_holding(item_id id) {
    if (id != 0) economy_ledger.holdings.erase(id);
}

void reset_economy_ledger() {
    economy_ledger.start_game_seconds = 0.0;
    economy_ledger.accepted_events.clear();
    economy_ledger.next_event_id.set(1);
    economy_ledger.holdings.clear();
}
