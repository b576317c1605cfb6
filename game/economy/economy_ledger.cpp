#include "game/economy/economy_ledger.h"

#include "game/chunk/chunk_group.h"
#include "game/item/item_store.h"

#include <algorithm>

EconomyLedger economy_ledger;

bool economy_accept_production_event(const EconomicProductionEvent& event, bool) {
    if (event.id == 0 || event.producer_id == 0) return false;
    if (event.game_created < economy_ledger.start_game_seconds) return false;
    auto [entry, added] = economy_ledger.accepted_events.try_emplace(event.id, event);
    (void)entry;
    if (!added) return true;
    economy_ledger.next_event_id = std::max(economy_ledger.next_event_id, event.id + 1);
    return true;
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

void reset_economy_ledger() { economy_ledger = EconomyLedger{}; }
