/*
 * Maps each failed target tile to an expiry time and the navigation epoch near it, so later
 * questions can be answered without a search. An entry counts only while its time runs and that
 * epoch is unchanged. Lookups never remove stale entries; a newer failure, the sweep or a full
 * reset does. The walk counters are separate atomics outside the lock.
 */
#include "game/behaviour/unreachable_walk_targets.h"

#include "game/chunk/navigation_epoch.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

struct Remembered {
    // Exclusive end: a failure at 100.0 gives 110.0, and at 110.0 the target may be searched
    // again.
    f64 until = 0;
    u64 epoch = 0;  // `navigation_epoch_near` the target when the search failed
};

// Past this many entries a new one first sweeps out those whose time has run out.
constexpr std::size_t SWEEP_ABOVE = 4096;

std::mutex table_mutex;
std::unordered_map<world_tile, Remembered, Vec2l_Hash> table;
// Whether the table holds anything, read without the lock: most seeks of a healthy world ask about
// targets while nothing is remembered.
std::atomic<bool> table_empty{true};
std::atomic<s64> started_walks{0};
std::atomic<s64> arrived_walks{0};
std::atomic<s64> walk_searches{0};
std::atomic<s64> failed_searches{0};
std::atomic<s64> skipped_searches{0};
std::atomic<s64> unreachable_work{0};

}  // namespace

bool walk_target_known_unreachable(world_tile target, f64 now, f64* until) {
    if (table_empty.load(std::memory_order_acquire)) return false;
    Remembered entry;
    {
        std::lock_guard lock(table_mutex);
        const auto found = table.find(target);
        if (found == table.end()) return false;
        // Copied so that the epoch is read after the lock is released.
        entry = found->second;
    }
    if (now >= entry.until) return false;
    if (entry.epoch != navigation_epoch_near(target)) return false;
    if (until) *until = entry.until;
    return true;
}

void remember_unreachable_walk_target(world_tile target, f64 now) {
    const Remembered entry{now + UNREACHABLE_WALK_TARGET_SECONDS, navigation_epoch_near(target)};
    std::lock_guard lock(table_mutex);
    // Sweeps by time only: entries outdated by their epoch wait for expiry, and the table can grow
    // further if none has expired.
    if (table.size() > SWEEP_ABOVE) std::erase_if(table, [now](const auto& item) { return now >= item.second.until; });
    table[target] = entry;
    // Set under the lock, so it cannot interleave with a concurrent clear and leave the flag
    // disagreeing with the table.
    table_empty.store(false, std::memory_order_release);
}

void forget_unreachable_walk_targets() {
    std::lock_guard lock(table_mutex);
    table.clear();
    table_empty.store(true, std::memory_order_release);
}

// Each counter is loaded separately, so totals read while groups run may be slightly out of step
// with one another.
WalkCounts walk_counts() {
    return {started_walks.load(std::memory_order_relaxed), arrived_walks.load(std::memory_order_relaxed),
            walk_searches.load(std::memory_order_relaxed), failed_searches.load(std::memory_order_relaxed),
            skipped_searches.load(std::memory_order_relaxed), unreachable_work.load(std::memory_order_relaxed)};
}

void count_started_walk() { started_walks.fetch_add(1, std::memory_order_relaxed); }
void count_arrived_walk() { arrived_walks.fetch_add(1, std::memory_order_relaxed); }

void count_walk_search(bool found) {
    walk_searches.fetch_add(1, std::memory_order_relaxed);
    if (!found) failed_searches.fetch_add(1, std::memory_order_relaxed);
}
void count_skipped_walk_search() { skipped_searches.fetch_add(1, std::memory_order_relaxed); }
void count_unreachable_work() { unreachable_work.fetch_add(1, std::memory_order_relaxed); }
