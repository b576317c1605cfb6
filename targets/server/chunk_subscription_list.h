#pragma once

// The chunk-subscription entries {player, chunk} of all players, in insertion order except that a removal
// moves the last entry into the freed place, never two equal ones; beside them the audience of every chunk
// (its subscribers in the order they came), so that a send to a chunk's subscribers, a test for one entry
// and an add or removal cost the same however many chunks the other players watch. Main thread only.

#include "engine/containers/flat_id_map.h"
#include "game/chunk/chunk_geometry.h"
#include "game/object/ids.h"

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

// Which player receives which chunk.
struct ChunkSubscription {
    ::player_id player_id = 0;
    ::chunk_key chunk_key;
};

class Chunk_Subscription_List {
public:
    using const_iterator = std::vector<ChunkSubscription>::const_iterator;

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const ChunkSubscription& operator[](std::size_t i) const { return entries_[i]; }

    bool contains(player_id id, chunk_key key) const;
    // Appends the entry; false (nothing changed) when it is there already.
    bool add(player_id id, chunk_key key);
    // Removes the entry, the last one taking its place; false when it is absent.
    bool remove(player_id id, chunk_key key);
    // Removes every entry of the player; the last entry fills each gap and is examined in its place.
    void remove_player(player_id id);
    // The players subscribed to the chunk, each once, in the order they subscribed; empty for none.
    const std::vector<player_id>& audience(chunk_key key) const;
    void clear();

private:
    struct Entry_Key {
        ::player_id player_id = 0;
        ::chunk_key chunk_key;
        bool operator==(const Entry_Key& other) const { return player_id == other.player_id && chunk_key == other.chunk_key; }
    };
    struct Entry_Key_Hash {
        std::size_t operator()(const Entry_Key& key) const {
            return static_cast<std::size_t>(hash_chunk_key(key.chunk_key)) ^ (static_cast<std::size_t>(key.player_id) * 0x9E3779B97F4A7C15ull);
        }
    };

    struct Index {
        std::unordered_map<Entry_Key, std::size_t, Entry_Key_Hash> positions;
        // Looked up for every creature update the frame publishes: a flat table, where a node per chunk made
        // each lookup a cache miss or two.
        Flat_Key_Map<chunk_key, std::vector<player_id>, Chunk_Key_Rule> audiences;
    };

    void remove_at(std::size_t position);
    Index& index();

    std::vector<ChunkSubscription> entries_;
    // Made by the first add, so that the list itself is constant-initialised with the runtime state.
    std::unique_ptr<Index> index_;
};
