#pragma once

// How much path search a chunk group's walkers may do in one step. A group whose walkers all need a plan
// at once (a task announced to every worker, a stockpile's hauls made in one frame) would otherwise run
// every search inside one step and hold the other groups at the frame's end barrier; with the budget the
// searches spread over the following steps. A search that ran over the budget leaves its excess as a debt
// that the next steps pay off first, so a long failing search does not take a second budget right after.
//
// Walkers that had to wait plan in the order they began to wait: those that began in the same step form
// one cohort, the oldest cohort plans first, and no walker that did not wait plans while any waits.
// A waiter that stops asking (its task ended, it migrated, it died) drops out after one step.
//
// The same record keeps each walker's searches that found no route in the current second, so that a
// walker cut off from everything (which fails every target) searches at a bounded pace.
//
// Threads: a group's record is its thread's own (one per group id, and one more for the threads without a
// group, the main thread and tests, which never run beside the groups); the main thread resets them while
// the groups are parked.

#include "definitions/types.h"
#include "game/object/ids.h"

#include <cstdint>

#include <map>
#include <unordered_map>

// Tiles expanded by the walk plans of one group in one step: two searches within one chunk at their step
// limit, or one plan across a few borders.
inline constexpr s64 WALK_SEARCH_TILES_PER_STEP = 2048;

struct WalkSearchWaiter {
    u64 since_step = 0;  // the step it began to wait in: its cohort
    u64 seen_step = 0;   // the last step it asked in
};

// A walker's searches without a route in the second that began at `since` (task clock seconds).
struct FailedWalkSearches {
    f64 since = 0;
    s32 count = 0;
};

struct WalkSearchBudget {
    u64 step = 0;
    s64 spent = 0;  // tiles expanded this step, with the debt of earlier steps
    std::unordered_map<entity_id, WalkSearchWaiter> waiting;
    std::map<u64, s64> cohorts;  // since_step -> walkers of that cohort still waiting
    std::unordered_map<entity_id, FailedWalkSearches> failed;
};

// The record of the group with the id (1 to 8), or for 0 that of the threads without a group.
WalkSearchBudget& walk_search_budget_of(chunk_group_id group);

// Whether the walker has used up its searches without a route for the second running at `now`.
bool walker_failed_searches_used_up(WalkSearchBudget* budget, entity_id walker, f64 now, s32 per_second);

// One more search without a route for the walker at `now`.
void count_walker_failed_search(WalkSearchBudget* budget, entity_id walker, f64 now);

// A new step: the budget is renewed less the debt left, and waiters that did not ask in the last step
// leave the queue.
void begin_walk_search_step(WalkSearchBudget* budget);

// Whether the walker may search now; when not, it is (or stays) queued and asks again next step.
bool may_search_walk_now(WalkSearchBudget* budget, entity_id walker);

// The walker searched and expanded `tiles`: charged to the step, and the walker leaves the queue.
void charge_walk_search(WalkSearchBudget* budget, entity_id walker, s64 tiles);

// No waiter, nothing spent, no failures counted.
void reset_walk_search_budget(WalkSearchBudget* budget);

// Every group's record and that of the threads without a group reset (world reset).
void reset_walk_search_budgets();
