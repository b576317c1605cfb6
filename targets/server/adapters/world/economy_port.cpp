#include "targets/server/adapters/world/economy_port.h"

#include "definitions/logger.h"
#include "game/economy/economy_ledger.h"
#include "targets/server/database/connection/db_economy_retries.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_economy_records.h"
#include "targets/server/database/rows/db_economy_load.h"

#include <algorithm>

namespace {

// A write refused for good: an item kind the registry does not know can never be stored.
bool refuse_unregistered_day(s64 day) {
    const TypeInfo* kind = db_economic_day_unregistered_item_type(main_db_backend, day);
    if (!kind) return false;
    log(LOG_ERROR, LOG_TOPIC_DATABASE, "Economic day % not written: item kind % has no registry id", day,
        type_display_name(kind));
    return true;
}

enum class RETRY_OUTCOME { SENT, STORED, REFUSED, DROPPED };

RETRY_OUTCOME outcome_of(const DbWriteResult& written) {
    if (!written.ok) return RETRY_OUTCOME::REFUSED;
    return written.deferred ? RETRY_OUTCOME::SENT : RETRY_OUTCOME::STORED;
}

// One attempt of every queued write that is due. A write sent into the frame's batch leaves the list and
// keeps its pace until the batch stores it (a failure in the batch queues it again); a refused one stays
// and counts a failure.
template <class Key, class Write, class Requeue>
void retry_list(std::vector<Key>& list, std::unordered_map<Key, EconomyRetryPace>& paces, f64 now, Write write,
                Requeue requeue) {
    for (std::size_t i = 0; i < list.size();) {
        const Key key = list[i];
        if (auto pace = paces.find(key); pace != paces.end()) {
            if (!economy_retry_due(pace->second, now)) {
                ++i;
                continue;
            }
            pace->second.last_attempt = now;
        } else {
            paces[key].last_attempt = now;
        }
        const RETRY_OUTCOME outcome = write(key);
        if (outcome == RETRY_OUTCOME::REFUSED) {
            requeue(key);
            ++i;
            continue;
        }
        if (outcome != RETRY_OUTCOME::SENT) paces.erase(key);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

}  // namespace

void economy_persist_production_event_for_target(const EconomicProductionEvent& event) {
    if (!main_db_backend.conn) return;
    if (const TypeInfo* kind = db_economic_event_unregistered_item_type(main_db_backend, event)) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Economic production event % not written: item kind % has no registry id",
            event.id, type_display_name(kind));
        return;
    }
    // A failed send has been logged by the persistence core; a failure inside a batch comes back to it.
    if (!db_create_economic_production_event(main_db_backend, event).ok) queue_economy_event_persistence_retry(event.id);
}

void economy_persist_finalized_day_for_target(s64 day, s64 next_open_day) {
    if (!main_db_backend.conn) return;
    if (refuse_unregistered_day(day)) return;
    const DbWriteResult written = db_create_final_economic_day_atomic(main_db_backend, day, next_open_day);
    if (!written.ok) queue_economy_day_persistence_retry(day);
    // A day in the frame's batch is owed until the batch stores it: its results stay in memory meanwhile.
    else if (written.deferred) economy_retry_holders.day_pace.try_emplace(day);
}

void flush_economy_persistence_retries_at(f64 now) {
    EconomyRetryHolders& holders = economy_retry_holders;
    if (holders.event_ids.empty() && holders.days.empty() && !holders.open_day) return;
    if (!main_db_backend.conn) return;
    retry_list(
        holders.event_ids, holders.event_pace, now,
        [](u64 id) {
            auto found = economy_runtime.events.find(id);
            // An event no longer held was dropped by a load, which restored the stored ones instead (the
            // release of closed days keeps every event whose write is owed).
            if (found == economy_runtime.events.end()) return RETRY_OUTCOME::DROPPED;
            return outcome_of(db_create_economic_production_event(main_db_backend, found->second));
        },
        [](u64 id) { queue_economy_event_persistence_retry(id); });
    retry_list(
        holders.days, holders.day_pace, now,
        [](s64 day) { return outcome_of(db_create_final_economic_day_atomic(main_db_backend, day, day + 1)); },
        [](s64 day) { queue_economy_day_persistence_retry(day); });
    if (holders.open_day && economy_retry_due(holders.open_day_pace, now)) {
        holders.open_day_pace.last_attempt = now;
        holders.open_day = false;
        if (!db_update_economy_open_day(main_db_backend, economy_runtime.open_day).ok) queue_economy_open_day_persistence_retry();
    }
}

bool economy_event_write_owed(u64 id) {
    const EconomyRetryHolders& holders = economy_retry_holders;
    if (holders.event_ids.empty() && holders.event_pace.empty()) return false;
    return holders.event_pace.contains(id) ||
           std::find(holders.event_ids.begin(), holders.event_ids.end(), id) != holders.event_ids.end();
}

bool economy_day_write_owed(s64 day) {
    const EconomyRetryHolders& holders = economy_retry_holders;
    return holders.day_pace.contains(day) || std::find(holders.days.begin(), holders.days.end(), day) != holders.days.end();
}

void economy_reset_persistence_retries() { reset_economy_retry_holders(); }

bool server_load_economy_state() { return db_load_economy_state(main_db_backend); }

void install_server_economy_persistence_port() {
    install_economy_persistence_port({.persist_production_event = economy_persist_production_event_for_target,
                                      .persist_finalized_day = economy_persist_finalized_day_for_target,
                                      .day_write_owed = economy_day_write_owed,
                                      .event_write_owed = economy_event_write_owed});
}
