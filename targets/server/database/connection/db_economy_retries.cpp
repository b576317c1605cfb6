/*
 * Keeps the list of economy writes still owed and decides when each may be tried again. A failed
 * write arrives through the table router or a queue function, which records its id, day or flag
 * once in the shared holders and, if the write itself failed, raises its failure count. That count
 * sets the wait checked before the next attempt, and a successful store clears it. Storing leaves
 * the owed lists as they are; only the pace is dropped here.
 */
#include "targets/server/database/connection/db_economy_retries.h"

#include "definitions/logger.h"

#include <algorithm>
#include <cmath>

EconomyRetryHolders economy_retry_holders;

namespace {

// One line when a write starts to wait, not one per failure: a refused close would otherwise log every
// few seconds for as long as the database refuses it.
void count_failure(EconomyRetryPace& pace, std::string_view what, s64 id) {
    pace.failures += 1;
    // Equality rather than at-least keeps the fourth and later failures silent until a store
    // resets the count.
    if (pace.failures == ECONOMY_RETRY_FAILURES_BEFORE_BACKOFF) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Economy write of % % failed % times in a row; retrying it ever less often",
            what, id, pace.failures);
    }
}

}  // namespace

void queue_economy_event_persistence_retry(u64 id, bool failed) {
    if (id == 0) return;
    EconomyRetryHolders& holders = economy_retry_holders;
    if (std::find(holders.event_ids.begin(), holders.event_ids.end(), id) == holders.event_ids.end())
        holders.event_ids.push_back(id);
    // Counted even when the id was already queued, so repeated failures lengthen the wait without
    // adding entries.
    if (failed) count_failure(holders.event_pace[id], "production event", static_cast<s64>(id));
}

void queue_economy_day_persistence_retry(s64 day, bool failed) {
    if (day <= 0) return;
    EconomyRetryHolders& holders = economy_retry_holders;
    if (std::find(holders.days.begin(), holders.days.end(), day) == holders.days.end()) holders.days.push_back(day);
    if (failed) count_failure(holders.day_pace[day], "closed day", day);
}

void queue_economy_open_day_persistence_retry(bool failed) {
    economy_retry_holders.open_day = true;
    // The 1 only fills the id slot of the log line.
    if (failed) count_failure(economy_retry_holders.open_day_pace, "open day", 1);
}

bool db_table_is_economy(std::string_view table) {
    return table == "economic_production_events" || table == "economic_production_lines" ||
           table == "daily_item_prices" || table == "daily_economy" || table == "daily_player_wealth" ||
           table == "daily_player_wealth_items" || table == "economy_state";
}

bool queue_economy_persistence_retry(std::string_view table, u64 id, bool failed) {
    if (table == "economic_production_events" || table == "economic_production_lines") {
        queue_economy_event_persistence_retry(id, failed);
        return true;
    }
    // These tables share one entry per day: failures in two of them for day 12 queue it once but
    // count twice.
    if (table == "daily_item_prices" || table == "daily_economy" || table == "daily_player_wealth" ||
        table == "daily_player_wealth_items") {
        queue_economy_day_persistence_retry(static_cast<s64>(id), failed);
        return true;
    }
    if (table == "economy_state") {
        queue_economy_open_day_persistence_retry(failed);
        return true;
    }
    return false;
}

f64 economy_retry_wait_seconds(s32 failures) {
    if (failures < ECONOMY_RETRY_FAILURES_BEFORE_BACKOFF) return 0.0;
    // Capping the exponent at 6 keeps the power small: 3 failures give 1 s, 5 give 4 s, and 9 or
    // more give 64 s, cut to 60.
    const s32 doublings = std::min(failures - ECONOMY_RETRY_FAILURES_BEFORE_BACKOFF, 6);
    return std::min(std::ldexp(1.0, doublings), ECONOMY_RETRY_BACKOFF_LIMIT_SECONDS);
}

bool economy_retry_due(const EconomyRetryPace& pace, f64 now) {
    return now >= pace.last_attempt + economy_retry_wait_seconds(pace.failures);
}

void economy_retry_stored(std::string_view table, u64 id) {
    EconomyRetryHolders& holders = economy_retry_holders;
    // Only these three labels end a run of failures; a stored production line or daily price
    // leaves the count standing.
    if (table == "economic_production_events") holders.event_pace.erase(id);
    else if (table == "daily_economy") holders.day_pace.erase(static_cast<s64>(id));
    else if (table == "economy_state") holders.open_day_pace = EconomyRetryPace{};
}

s64 economy_retry_owed_count() {
    const EconomyRetryHolders& holders = economy_retry_holders;
    return static_cast<s64>(holders.event_ids.size() + holders.days.size()) + (holders.open_day ? 1 : 0);
}

void reset_economy_retry_holders() { economy_retry_holders = EconomyRetryHolders{}; }
