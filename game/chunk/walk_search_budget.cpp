/*
 * Spreads path searching over steps for one chunk group's record at a time. A step opens with
 * begin_walk_search_step; a walker then asks may_search_walk_now, and after its search
 * charge_walk_search books the tiles and ends its wait. `waiting` and `cohorts` describe the same
 * queue and must change together, so single walkers leave it through leave_queue. The failure
 * counts stand apart from the queue and run on the clock passed in, not on steps.
 */
#include "game/chunk/walk_search_budget.h"

#include "game/chunk/chunk_group.h"

#include <algorithm>
#include <array>

namespace {

std::array<WalkSearchBudget, CHUNK_GROUP_COUNT + 1> budgets;

// Past this many walkers counted, a count first sweeps out those whose second has ended.
constexpr std::size_t SWEEP_FAILED_ABOVE = 1024;

// A cohort is erased with its last waiter, because may_search_walk_now takes the first key as the
// oldest cohort: an empty one left behind would block every later one. The iterator is invalid
// afterwards.
void leave_queue(WalkSearchBudget* budget, std::unordered_map<entity_id, WalkSearchWaiter>::iterator waiter) {
    const auto cohort = budget->cohorts.find(waiter->second.since_step);
    if (cohort != budget->cohorts.end() && --cohort->second <= 0) budget->cohorts.erase(cohort);
    budget->waiting.erase(waiter);
}

}  // namespace

void begin_walk_search_step(WalkSearchBudget* budget) {
    budget->step += 1;
    // A spend of 5000 leaves 2952 at the next step, still over the limit, and 904 at the one
    // after, when searches resume.
    budget->spent = std::max<s64>(0, budget->spent - WALK_SEARCH_TILES_PER_STEP);
    if (budget->waiting.empty()) return;
    for (auto waiter = budget->waiting.begin(); waiter != budget->waiting.end();) {
        // Taken before leave_queue, which may erase the current element.
        const auto next = std::next(waiter);
        // A waiter last seen in step 6 survives the start of step 7 and is dropped at the start of
        // step 8.
        if (waiter->second.seen_step + 1 < budget->step) leave_queue(budget, waiter);
        waiter = next;
    }
}

bool may_search_walk_now(WalkSearchBudget* budget, entity_id walker) {
    const bool budget_left = budget->spent < WALK_SEARCH_TILES_PER_STEP;
    const auto waiter = budget->waiting.find(walker);
    if (waiter == budget->waiting.end()) {
        if (budget_left && budget->waiting.empty()) return true;
        budget->waiting[walker] = {budget->step, budget->step};
        budget->cohorts[budget->step] += 1;
        return false;
    }
    waiter->second.seen_step = budget->step;
    // The budget is compared before the search, whose cost is unknown yet, so the last search
    // admitted may overshoot.
    return budget_left && waiter->second.since_step == budget->cohorts.begin()->first;
}

void charge_walk_search(WalkSearchBudget* budget, entity_id walker, s64 tiles) {
    budget->spent += std::max<s64>(0, tiles);
    const auto waiter = budget->waiting.find(walker);
    if (waiter != budget->waiting.end()) leave_queue(budget, waiter);
}

void reset_walk_search_budget(WalkSearchBudget* budget) { *budget = WalkSearchBudget{}; }

WalkSearchBudget& walk_search_budget_of(chunk_group_id group) {
    return budgets[group <= static_cast<chunk_group_id>(CHUNK_GROUP_COUNT) ? group : 0];
}

bool walker_failed_searches_used_up(WalkSearchBudget* budget, entity_id walker, f64 now, s32 per_second) {
    const auto found = budget->failed.find(walker);
    return found != budget->failed.end() && now < found->second.since + 1.0 && found->second.count >= per_second;
}

void count_walker_failed_search(WalkSearchBudget* budget, entity_id walker, f64 now) {
    if (budget->failed.size() > SWEEP_FAILED_ABOVE)
        std::erase_if(budget->failed, [now](const auto& item) { return now >= item.second.since + 1.0; });
    FailedWalkSearches& counted = budget->failed[walker];
    // A fresh entry has count 0, which opens its window at `now` even when the clock reads less
    // than one second.
    if (now >= counted.since + 1.0 || counted.count == 0) counted = {now, 0};
    counted.count += 1;
}

void reset_walk_search_budgets() {
    for (WalkSearchBudget& budget : budgets) reset_walk_search_budget(&budget);
}
