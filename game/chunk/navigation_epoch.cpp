#include "game/chunk/navigation_epoch.h"

#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/tilemap.h"

#include <array>
#include <mutex>
#include <vector>

namespace {

// Four times the chunk store's limit, so that the chunks of one neighbourhood seldom share a slot.
constexpr std::size_t EPOCH_SLOTS = 16384;

std::array<std::atomic<u64>, EPOCH_SLOTS> chunk_epochs{};
std::atomic<u64> chunks_made_ready{0};
// Every epoch advance and every chunk made READY, wherever it was.
std::atomic<u64> walk_rule_changes{0};
// The advances of READY chunks and the chunks made READY: not a generation worker's blocks, which land in a
// chunk that no walker reads yet.
std::atomic<u64> ready_walk_rule_changes{0};

std::atomic<u64>& slot_of(chunk_key key) { return chunk_epochs[Chunk_Key_Hash{}(key) % EPOCH_SLOTS]; }

// The READY chunks whose epoch grew since the last take, so that a reader of the whole world need look at
// those alone; past the bound only the overflow is kept, and the reader looks at every chunk once.
constexpr std::size_t TOUCHED_BOUND = 4096;
std::mutex touched_mutex;
std::vector<chunk_key> touched_ready;
bool touched_overflow = true;  // nothing was taken yet: the first reader looks at everything

}  // namespace

void advance_chunk_navigation_epoch(const Chunk* chunk) {
    if (!chunk) return;
    const bool ready = is_chunk_ready(chunk);
    // Kept before the counts grow: a reader that sees the new count takes the chunk too.
    if (ready) {
        std::lock_guard lock(touched_mutex);
        if (touched_ready.size() < TOUCHED_BOUND) touched_ready.push_back(chunk->key);
        else touched_overflow = true;
    }
    slot_of(chunk->key).fetch_add(1, std::memory_order_relaxed);
    walk_rule_changes.fetch_add(1, std::memory_order_relaxed);
    if (ready) ready_walk_rule_changes.fetch_add(1, std::memory_order_release);
}

bool take_advanced_ready_chunks(std::vector<chunk_key>* out) {
    std::lock_guard lock(touched_mutex);
    out->swap(touched_ready);
    touched_ready.clear();
    const bool complete = !touched_overflow;
    touched_overflow = false;
    return complete;
}

u64 ready_chunk_set_revision() { return chunks_made_ready.load(std::memory_order_acquire) + chunk_storage_revision(); }

void note_chunk_ready_for_navigation() {
    chunks_made_ready.fetch_add(1, std::memory_order_relaxed);
    walk_rule_changes.fetch_add(1, std::memory_order_relaxed);
    ready_walk_rule_changes.fetch_add(1, std::memory_order_relaxed);
}

// Both counts only grow, so their sum grows with either.
u64 walk_rule_revision() { return walk_rule_changes.load(std::memory_order_relaxed) + chunk_storage_revision(); }

u64 ready_walk_rule_revision() {
    return ready_walk_rule_changes.load(std::memory_order_relaxed) + chunk_storage_revision();
}

u64 chunk_navigation_epoch(chunk_key key) { return slot_of(key).load(std::memory_order_relaxed); }

u64 navigation_epoch_near(world_tile tile) {
    const chunk_key centre = world_tile_to_chunk_key(tile);
    // Weighted by place, so that one chunk's change is not undone by another's in the sum.
    u64 epoch = chunks_made_ready.load(std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
    u64 weight = 1;
    for (s64 dy = -1; dy <= 1; ++dy) {
        for (s64 dx = -1; dx <= 1; ++dx) {
            weight = weight * 1000003ull + 7ull;
            epoch += slot_of(chunk_key(centre.x + dx, centre.y + dy)).load(std::memory_order_relaxed) * weight;
        }
    }
    return epoch;
}
