/*
 * Collects the keys of chunks whose blocks changed in one list per writer and hands them over as a
 * single batch. The flag on the chunk ties the two halves together: noting sets it and files the
 * key, and taking the batch clears it so that the chunk can be noted again. Two growing counters
 * beside the lists mark changes of the chunk storage itself.
 */
#include "game/chunk/chunk_block_changes.h"

#include "game/chunk/chunk_group.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"

#include <array>
#include <atomic>
#include <mutex>

namespace {

// List 0 is for threads without a group (the main thread, tests' own threads); list g for group g.
std::array<std::vector<chunk_key>, CHUNK_GROUP_COUNT + 1> noted_chunks;
std::mutex no_group_list_mutex;
std::atomic<u64> storage_revision{1};
std::atomic<u64> store_resets{1};

}  // namespace

void note_chunk_blocks_changed(Chunk* chunk) {
    // `exchange` answers the flag's earlier value, so when several callers note one chunk, a
    // single one goes on to file its key.
    if (!chunk || chunk->blocks_change_noted.exchange(true, std::memory_order_acq_rel)) return;
    const chunk_group_id thread = current_group_thread();
    if (thread != 0 && thread <= static_cast<chunk_group_id>(CHUNK_GROUP_COUNT)) {
        noted_chunks[thread].push_back(chunk->key);
        return;
    }
    std::lock_guard lock(no_group_list_mutex);
    noted_chunks[0].push_back(chunk->key);
}

void take_chunks_with_changed_blocks(std::vector<chunk_key>* keys) {
    keys->clear();
    std::lock_guard lock(no_group_list_mutex);
    for (std::vector<chunk_key>& list : noted_chunks) {
        keys->insert(keys->end(), list.begin(), list.end());
        list.clear();
    }
    for (chunk_key key : *keys) {
        if (Chunk* chunk = get_chunk(key)) chunk->blocks_change_noted.store(false, std::memory_order_release);
    }
}

u64 chunk_storage_revision() { return storage_revision.load(std::memory_order_acquire); }

void advance_chunk_storage_revision() { storage_revision.fetch_add(1, std::memory_order_acq_rel); }

u64 chunk_store_resets() { return store_resets.load(std::memory_order_acquire); }

void advance_chunk_store_resets() {
    store_resets.fetch_add(1, std::memory_order_acq_rel);
    // A reset moves the storage revision as well, so an index that watches that counter alone
    // notices it too.
    advance_chunk_storage_revision();
}
