#pragma once

// One of the eight chunk groups: a set of chunks simulated by one thread, the creatures living in them,
// the item stacks that lie in them or are held there, and the committed-change journal of what changed
// inside it during a frame.

#include "engine/math/vec2l.h"
#include "game/chunk/chunk.h"
#include "game/item/item_pool.h"
#include "game/object/entity_storage.h"
#include "game/simulation/committed_change_journal.h"

#include <vector>

inline constexpr s64 CHUNK_GROUP_COUNT = 8;
// A chunk joins a neighbour's group only while that group holds fewer chunks than this.
inline constexpr s64 CHUNK_GROUP_CHUNK_LIMIT = 16;

struct ChunkGroup {
    chunk_group_id id = 0;  // 1 to 8, its place in the tile map's group array plus one
    bool active = false;    // only active groups step and are found by id
    std::vector<chunk_key> chunks;  // in the order they joined
    ItemPool item_pool;
    ItemSlotStorage world_item_slots;  // the ground of the group
    CommittedChangeJournal committed_changes;
    EntityStorage entities;  // every creature whose position lies in the group's chunks
};
