#pragma once

// The economy's writes still owed: production events by id, closed days by day, and a flag for the stored
// open day. Each is retried from what the economy holds at the time of the retry, never dropped while
// it fails: a retry that failed before goes in a batch of its own, so that it cannot take a frame's other
// writes down with it, and after three failures in a row it waits, twice as long each time (at most a
// minute), so that a write the database keeps refusing does not cost a statement every frame.
//
// The pipeline queues here what comes back failed under an economy table label; the economy port
// (targets/server/adapters/world/economy_port) queues its own refused writes, flushes and resets the
// holders. Main thread only.

#include "definitions/types.h"

#include <string_view>
#include <unordered_map>
#include <vector>

// Three failures in a row, then a wait of 1 s, doubling up to this.
inline constexpr s32 ECONOMY_RETRY_FAILURES_BEFORE_BACKOFF = 3;
inline constexpr f64 ECONOMY_RETRY_BACKOFF_LIMIT_SECONDS = 60.0;

struct EconomyRetryPace {
    s32 failures = 0;           // in a row, since the write was last stored
    f64 last_attempt = -1e300;  // seconds of the flush's clock
};

struct EconomyRetryHolders {
    std::vector<u64> event_ids;  // in the order first queued, no 0, no repeats
    std::vector<s64> days;       // in the order first queued, none below 1, no repeats
    bool open_day = false;
    std::unordered_map<u64, EconomyRetryPace> event_pace;
    std::unordered_map<s64, EconomyRetryPace> day_pace;
    EconomyRetryPace open_day_pace;
};
extern EconomyRetryHolders economy_retry_holders;

// `failed`: the write itself failed (refused at once, or the write that broke its batch), which counts
// toward the back-off; a write that only shared a rolled-back batch is queued without counting.
void queue_economy_event_persistence_retry(u64 id, bool failed = true);
void queue_economy_day_persistence_retry(s64 day, bool failed = true);
void queue_economy_open_day_persistence_retry(bool failed = true);

// Routes a write that came back by its exact table label; false, nothing queued, for a label the economy
// does not own.
bool queue_economy_persistence_retry(std::string_view table, u64 id, bool failed = true);
bool db_table_is_economy(std::string_view table);

// Whether a write with that pace may be tried at `now`: at once up to the third failure in a row, then 1 s
// after the last attempt, doubling with every further failure, at most a minute.
bool economy_retry_due(const EconomyRetryPace& pace, f64 now);
f64 economy_retry_wait_seconds(s32 failures);

// The pipeline stored an economy write: its failures in a row are over.
void economy_retry_stored(std::string_view table, u64 id);

// How many writes are owed (the shutdown counts them as unsaved).
s64 economy_retry_owed_count();
void reset_economy_retry_holders();
