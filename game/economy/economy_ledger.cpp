#include "game/economy/economy_ledger.h"

#include "game/chunk/chunk_group.h"
#include "game/chunk/thread_roles.h"
#include "game/item/item_store.h"
#include "game/object/empty.h"
#include "game/world_clock/world_clock.h"
#include "game/world_runtime/world_runtime_binding.h"

#include "definitions/logger.h"

#include <algorithm>
#include <cmath>

EconomyRuntime economy_runtime;

namespace {

EconomyPersistencePort installed_port;

}  // namespace

void install_economy_persistence_port(const EconomyPersistencePort& port) { installed_port = port; }
const EconomyPersistencePort& economy_persistence_port() { return installed_port; }

void economy_reset_runtime(bool keep_config) {
    require_off_group_threads("economy_reset_runtime");
    EconomyRuntime& economy = economy_runtime;
    economy.initialized = false;
    economy.accounting_epoch = -1.0;
    economy.open_day = 0;
    economy.first_day = 0;
    economy.first_day_partial = false;
    if (!keep_config) economy.configs.clear();
    economy.frozen_configs.clear();
    economy.trades.clear();
    economy.trades_by_day.clear();
    economy.quotes.clear();
    economy.holdings.clear();
    economy.holdings_by_owner.clear();
    economy.events.clear();
    economy.events_by_day.clear();
    economy.closed_days.clear();
    economy.load_generation += 1;
    economy.next_event_id.set(1);
    economy.event_id_epoch.fetch_add(1, std::memory_order_release);
}

void economy_initialize_runtime(f64 accounting_epoch, s64 open_day, const std::vector<EconomyItemConfig>& frozen_rows,
                                s64 first_day, bool first_day_partial) {
    require_off_group_threads("economy_initialize_runtime");
    EconomyRuntime& economy = economy_runtime;
    if (economy.configs.empty()) init_economy_config();
    economy.accounting_epoch = accounting_epoch;
    economy.open_day = std::max<s64>(open_day, 1);
    if (first_day > 0) {
        economy.first_day = first_day;
        economy.first_day_partial = first_day_partial;
    } else {
        economy.first_day = economy.open_day;
        economy.first_day_partial =
            static_cast<f64>(economy.first_day - 1) * WORLD_CLOCK_SECONDS_PER_DAY < accounting_epoch;
    }
    economy.frozen_configs = frozen_rows.empty() ? economy.configs : frozen_rows;
    economy.initialized = true;
    economy_remember_event_id(0);
}

s64 economy_day_from_created(f64 t) {
    if (!std::isfinite(t) || t < 0) return 0;
    return world_clock_day_number(t);
}

bool economy_accept_production_event(const EconomicProductionEvent& event, bool persist) {
    require_off_group_threads("economy_accept_production_event");
    if (event.id == 0 || event.producer_id == 0) return false;
    // A time that is no number or not finite belongs to no day, and could never be written.
    if (!std::isfinite(event.game_created) || !(event.game_created >= economy_runtime.accounting_epoch)) return false;
    auto [entry, added] = economy_runtime.events.try_emplace(event.id, event);
    if (!added) return true;
    economy_runtime.events_by_day[economy_day_from_created(event.game_created)].push_back(event.id);
    economy_remember_event_id(event.id);
    if (persist && installed_port.persist_production_event) installed_port.persist_production_event(entry->second);
    return true;
}

economic_event_id economy_allocate_event_id() {
    economic_event_id id = economy_runtime.next_event_id.take();
    if (id < 1) fatal_assertion("economic event id counter handed out %", id);
    return id;
}

economic_event_id economy_allocate_group_event_id(EconomicEventIdBlock& block) {
    // Acquire: a block reserved under a newer epoch sees the counter as the raise left it.
    const u64 epoch = economy_runtime.event_id_epoch.load(std::memory_order_acquire);
    if (block.next == block.end || block.epoch != epoch) {
        block.epoch = epoch;
        block.next = economy_runtime.next_event_id.take(ECONOMIC_EVENT_ID_BLOCK);
        block.end = block.next + ECONOMIC_EVENT_ID_BLOCK;
    }
    const economic_event_id id = block.next++;
    if (id < 1) fatal_assertion("economic event id counter handed out %", id);
    return id;
}

void economy_remember_event_id(economic_event_id id) {
    // Every block reserved so far lies below the raised counter, and so may hold ids at or below `id`.
    if (economy_runtime.next_event_id.raise_past_any(id)) {
        economy_runtime.event_id_epoch.fetch_add(1, std::memory_order_release);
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
    CommittedWorldChange change{.kind = CommittedWorldObjectKind::ECONOMIC_PRODUCTION,
                                .operation = CommittedWorldOperation::CREATE,
                                .id = id,
                                .revision = 1,
                                .scope_id = group->id};
    if (!record_committed_world_change(&group->committed_changes, change)) {
        // The event just added leaves again, not an older one that was given the same id.
        events.pop_back();
        return 0;
    }
    return id;
}

bool economy_remove_group_event(ChunkGroup* group, economic_event_id id) {
    if (!group) return false;
    EconomicEventList& events = group->economic_events.events;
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
