#include "game/navigation/unreachable_walk_targets.h"

#include "game/chunk/navigation_epoch.h"
#include "game/navigation/chunk_regions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Where a search started when its start is shut in: its chunk and its walkable patch of it. `anyone` when
// the start's patch reaches a border of its chunk (or cannot be told: a start on a bed or at a workshop, or
// a chunk not READY), so that the failure holds for every worker.
struct Origin {
    bool anyone = true;
    chunk_key chunk{};
    u16 region = 0;
    bool operator==(const Origin&) const = default;
};

bool region_touches_border(const Chunk_Regions& regions, u16 region) {
    for (s64 i = 0; i < CHUNK_TILES; ++i) {
        const std::size_t top = static_cast<std::size_t>(i);
        const std::size_t bottom = static_cast<std::size_t>((CHUNK_TILES - 1) * CHUNK_TILES + i);
        const std::size_t left = static_cast<std::size_t>(i * CHUNK_TILES);
        const std::size_t right = static_cast<std::size_t>(i * CHUNK_TILES + CHUNK_TILES - 1);
        if (regions.label[top] == region || regions.label[bottom] == region || regions.label[left] == region ||
            regions.label[right] == region)
            return true;
    }
    return false;
}

Origin origin_of(world_tile from) {
    // Looked up afresh for each question: the world may have changed since the last one.
    thread_local Region_Cache cache;
    cache.clear();
    const chunk_key key = world_tile_to_chunk_key(from);
    const Chunk_Regions* regions = cache.regions(key);
    if (!regions) return {};
    const u16 region = region_of(*regions, from);
    if (region == 0 || region_touches_border(*regions, region)) return {};
    return {false, key, region};
}

struct Remembered {
    Origin origin;
    f64 until = 0;
    u64 target_epoch = 0;  // `navigation_epoch_near` each end when the search failed
    u64 origin_epoch = 0;
    // The `walk_rule_revision` at which both epochs were last found unchanged: while it stands nothing
    // anywhere has changed, and the many seeks of a frame that pass one target need not weigh the
    // neighbourhood again.
    u64 confirmed_revision = ~0ull;
};

// Past this many entries a new one first sweeps out those whose time has run out.
constexpr std::size_t SWEEP_ABOVE = 4096;

std::mutex table_mutex;
// Per target, the places a search from which failed (few: the regions of the workers that asked).
std::unordered_map<world_tile, std::vector<Remembered>, Vec2l_Hash> table;
// Whether the table holds anything, read without the lock: most seeks of a healthy world ask about
// targets while nothing is remembered.
std::atomic<bool> table_empty{true};
// Grows with every target remembered and every forgetting, once the table has changed: an answer taken
// after reading it is never older than it.
std::atomic<u64> table_version{1};

// A bit per cell of a hashed tile grid, set for every remembered target and cleared only with the whole
// table, read without the lock: a seek passes over a queue of targets, few of them remembered, and a clear
// bit answers for a target without the lock and the table's search. A set bit may be another tile's.
constexpr std::size_t FILTER_WORDS = 1024;
std::array<std::atomic<u64>, FILTER_WORDS> remembered_filter{};

std::size_t filter_bit(world_tile tile) {
    const u64 mixed = static_cast<u64>(tile.x) * 0x9E3779B97F4A7C15ull ^ static_cast<u64>(tile.y) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(mixed >> 48);  // 65 536 bits
}

bool filter_may_hold(world_tile tile) {
    const std::size_t bit = filter_bit(tile);
    return (remembered_filter[bit / 64].load(std::memory_order_acquire) >> (bit % 64)) & 1u;
}
std::atomic<s64> started_walks{0};
std::atomic<s64> arrived_walks{0};
std::atomic<s64> walk_searches{0};
std::atomic<s64> failed_searches{0};
std::atomic<s64> skipped_searches{0};
std::atomic<s64> unreachable_work{0};

}  // namespace

Unreachable_Answer walk_target_unreachable_answer(world_tile target, world_tile from, f64 now) {
    if (table_empty.load(std::memory_order_acquire) || !filter_may_hold(target)) return {false, true, 0};
    auto any_place = [](const Remembered& r) { return r.origin.anyone; };
    Remembered entry;
    bool found_entry = false;
    {
        std::lock_guard lock(table_mutex);
        const auto found = table.find(target);
        if (found == table.end()) return {false, true, 0};
        const auto same = std::find_if(found->second.begin(), found->second.end(), any_place);
        if (same != found->second.end()) {
            entry = *same;
            found_entry = true;
        }
    }
    // Only a target that failed from a shut-in patch costs the labelling of the asker's chunk, and the answer is
    // then the asker's own.
    if (!found_entry) {
        const Origin origin = origin_of(from);
        if (origin.anyone) return {false, false, 0};
        std::lock_guard lock(table_mutex);
        const auto found = table.find(target);
        if (found == table.end()) return {false, false, 0};
        auto same = std::find_if(found->second.begin(), found->second.end(), any_place);
        if (same == found->second.end())
            same = std::find_if(found->second.begin(), found->second.end(), [&](const Remembered& r) { return r.origin == origin; });
        if (same == found->second.end()) return {false, false, 0};
        entry = *same;
    }
    const bool for_every_asker = entry.origin.anyone;
    if (now >= entry.until) return {false, for_every_asker, 0};
    const u64 revision = walk_rule_revision();
    if (entry.confirmed_revision != revision) {
        if (entry.target_epoch != navigation_epoch_near(target)) return {false, for_every_asker, 0};
        if (!entry.origin.anyone && entry.origin_epoch != navigation_epoch_near(from)) return {false, false, 0};
        std::lock_guard lock(table_mutex);
        const auto found = table.find(target);
        if (found != table.end())
            for (Remembered& r : found->second)
                if (r.origin == entry.origin && r.until == entry.until) r.confirmed_revision = revision;
    }
    return {true, for_every_asker, entry.until};
}

bool walk_target_known_unreachable(world_tile target, world_tile from, f64 now, f64* until) {
    const Unreachable_Answer answer = walk_target_unreachable_answer(target, from, now);
    if (answer.unreachable && until) *until = answer.until;
    return answer.unreachable;
}

Unreachable_Answers_Stamp unreachable_answers_stamp() {
    return {table_version.load(std::memory_order_acquire), walk_rule_revision()};
}

void remember_unreachable_walk_target(world_tile target, world_tile from, f64 now) {
    const Remembered entry{origin_of(from), now + UNREACHABLE_WALK_TARGET_SECONDS, navigation_epoch_near(target),
                           navigation_epoch_near(from)};
    std::lock_guard lock(table_mutex);
    if (table.size() > SWEEP_ABOVE) {
        for (auto item = table.begin(); item != table.end();) {
            std::erase_if(item->second, [now](const Remembered& r) { return now >= r.until; });
            item = item->second.empty() ? table.erase(item) : std::next(item);
        }
    }
    const std::size_t bit = filter_bit(target);
    remembered_filter[bit / 64].fetch_or(u64{1} << (bit % 64), std::memory_order_release);
    std::vector<Remembered>& places = table[target];
    const auto same = std::find_if(places.begin(), places.end(), [&](const Remembered& r) { return r.origin == entry.origin; });
    if (same != places.end()) *same = entry;
    else places.push_back(entry);
    table_empty.store(false, std::memory_order_release);
    table_version.fetch_add(1, std::memory_order_acq_rel);
}

void forget_unreachable_walk_targets() {
    std::lock_guard lock(table_mutex);
    table.clear();
    for (std::atomic<u64>& word : remembered_filter) word.store(0, std::memory_order_relaxed);
    table_empty.store(true, std::memory_order_release);
    table_version.fetch_add(1, std::memory_order_acq_rel);
}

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
