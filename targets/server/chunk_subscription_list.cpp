/*
 * Keeps the entries in a dense array with two lookups beside it: entry to array position, and
 * chunk to its players. Adding and removing change all three together, and `remove_at` relies on
 * their agreement when it uses the audience it finds untested. The index is missing before the
 * first add and after `clear`, so the readers test for it.
 */
#include "targets/server/chunk_subscription_list.h"

#include <algorithm>

Chunk_Subscription_List::Index& Chunk_Subscription_List::index() {
    if (!index_) index_ = std::make_unique<Index>();
    return *index_;
}

bool Chunk_Subscription_List::contains(player_id id, chunk_key key) const { return index_ && index_->positions.contains({id, key}); }

bool Chunk_Subscription_List::add(player_id id, chunk_key key) {
    // One lookup both rejects a duplicate and records the position, which is the size before the
    // push.
    auto [at, added] = index().positions.try_emplace({id, key}, entries_.size());
    if (!added) return false;
    entries_.push_back({id, key});
    index_->audiences[key].push_back(id);
    return true;
}

bool Chunk_Subscription_List::remove(player_id id, chunk_key key) {
    if (!index_) return false;
    auto at = index_->positions.find({id, key});
    if (at == index_->positions.end()) return false;
    remove_at(at->second);
    return true;
}

void Chunk_Subscription_List::remove_at(std::size_t position) {
    Index& idx = index();
    const ChunkSubscription gone = entries_[position];
    idx.positions.erase({gone.player_id, gone.chunk_key});
    auto audience = idx.audiences.find(gone.chunk_key);
    std::vector<player_id>& players = audience->second;
    players.erase(std::find(players.begin(), players.end(), gone.player_id));
    if (players.empty()) idx.audiences.erase(audience);
    // Removing position 1 of 4 moves entry 3 there and records position 1. The last entry skips
    // this, since `[]` would insert its erased key again.
    if (position + 1 != entries_.size()) {
        entries_[position] = entries_.back();
        idx.positions[{entries_[position].player_id, entries_[position].chunk_key}] = position;
    }
    entries_.pop_back();
}

void Chunk_Subscription_List::remove_player(player_id id) {
    std::size_t position = 0;
    while (position < entries_.size()) {
        if (entries_[position].player_id != id) {
            ++position;
            continue;
        }
        // The former last entry now stands here and is examined next.
        remove_at(position);
    }
}

// The reference points into the index; do not hold it across an add, removal or `clear`.
const std::vector<player_id>& Chunk_Subscription_List::audience(chunk_key key) const {
    static const std::vector<player_id> nobody;
    if (!index_) return nobody;
    auto at = index_->audiences.find(key);
    return at == index_->audiences.end() ? nobody : at->second;
}

void Chunk_Subscription_List::clear() {
    entries_.clear();
    index_.reset();
}
