/*
 * Holds the economy's process-wide state and the installed port, and takes production events into
 * that state. A reset empties it, an initialise then sets the epoch and the days, and accepting an
 * event checks it against that epoch, files it by id and by day, and may pass it to the port. The
 * last two functions work on a chunk group's own event list and leave the shared state alone.
 */
#include "game/economy/economy_ledger.h"

#include "game/chunk/chunk_group.h"
#include "game/chunk/thread_roles.h"
#include "game/item/item_store.h"
#include "game/world_clock/world_clock.h"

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
    // Counts up instead of going back to 0, so that a value remembered before the reset does not
    // match the new one.
    economy.load_generation += 1;
    economy.next_event_id.set(1);
    // Raised after the counter is back at 1: a thread that reads the new epoch with acquire order
    // also sees the writes made before it.
    economy.event_id_epoch.fetch_add(1, std::memory_order_release);
}

void economy_initialize_runtime(f64 accounting_epoch, s64 open_day, const std::vector<EconomyItemConfig>& frozen_rows,
                                s64 first_day, bool first_day_partial) {
    require_off_group_threads("economy_initialize_runtime");
    EconomyRuntime& economy = economy_runtime;
    // Loaded before the frozen rows are set, as those may be copied from here.
    if (economy.configs.empty()) init_economy_config();
    economy.accounting_epoch = accounting_epoch;
    economy.open_day = std::max<s64>(open_day, 1);
    if (first_day > 0) {
        economy.first_day = first_day;
        economy.first_day_partial = first_day_partial;
    } else {
        economy.first_day = economy.open_day;
        // With an open day of 2 and an epoch of 100000, the day began at 86400, before the ledger
        // did, so it is partial; an epoch of exactly 86400 leaves it whole.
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
    // Reached only by a new id, so a repeated event is neither listed twice under a day nor handed
    // to the port again.
    economy_runtime.events_by_day[economy_day_from_created(event.game_created)].push_back(event.id);
    economy_remember_event_id(event.id);
    if (persist && installed_port.persist_production_event) installed_port.persist_production_event(entry->second);
    return true;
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
