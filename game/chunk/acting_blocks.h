#pragma once

// The blocks of a chunk that act: the ones a group step hands to their kind's update. A kind with a step
// rule does not act in every state (a bush that is grown, a tree that nobody has worked down), and most
// blocks of a world stand still; a step visits only the blocks in this set, in the order a walk of every
// block would meet them (kinds in BLOCK_TYPE order, each in storage order), so the result is the same.
//
// A block joins when its kind's acting rule (`chunk_group_update_table.block_acts`) says it starts to act
// and leaves when it says it stops. The rule is asked again whenever the block's change is recorded
// (`record_block_committed_change`), when the chunk's blocks are all in place before it becomes READY, and
// by whatever code calls `refresh_acting_block`; `join_acting_blocks` and `leave_acting_blocks` put a
// block in or out by id whatever the rule says. A block that leaves storage leaves the set with it.
//
// Threads: the set of a chunk is its group's, like the chunk's blocks' fields: changed by the group's
// thread while the groups step and by the main thread while they are parked.

#include "game/chunk/chunk.h"
#include "game/object/block_storage.h"
#include "game/object/kind_codes.h"

#include <algorithm>

// Whether the kind's rule lets the block act now; false for a destroyed block and for a kind without a
// rule.
bool block_acts_by_rule(const Block* block);

// Puts the block in or out of its chunk's set by its kind's rule. Nothing for a null chunk or block, or a
// block not stored in that chunk.
void refresh_acting_block(Chunk* chunk, Block* block);

// Puts the chunk's block with that id (kinds in code order, the first match) in or out of the set,
// whatever the rule says. False when the chunk holds no block with that id.
bool join_acting_blocks(Chunk* chunk, block_id id);
bool leave_acting_blocks(Chunk* chunk, block_id id);

// The same for a stored block of the chunk.
void join_acting_blocks(Chunk* chunk, Block* block);
void leave_acting_blocks(Chunk* chunk, Block* block);

bool is_acting_block(const Chunk* chunk, const Block* block);

// Asks every stored block of the chunk the rule afresh (the chunk's blocks came in without their changes
// being recorded: generation, stored rows).
void rebuild_acting_blocks(Chunk* chunk);

// Empties the set; the chunk's storage is being reset.
void clear_acting_blocks(Chunk* chunk);

// The kind's places list of a chunk.
template <class Kind>
std::vector<ActingBlockPlace>& acting_places(Chunk* chunk) {
    return chunk->acting_blocks.places[static_cast<std::size_t>(block_type_code(type_of<Kind>())) - 1];
}

// Visits the chunk's acting blocks of one kind in storage order. The set may change during the visit (a
// block that stops acting leaves, another joins): the visit goes on with the first place after the one it
// visited last, so a block that joins behind the visit waits for the next step, and one ahead of it is met
// in this one, as a walk of every block would.
template <class Kind, class Visit>
void for_each_acting_block(Chunk* chunk, Visit&& visit) {
    std::vector<ActingBlockPlace>& places = acting_places<Kind>(chunk);
    std::size_t next = 0;
    while (next < places.size()) {
        const u32 place = places[next].place;
        visit(*block_as<Kind>(places[next].block));
        // The visit may have changed the list: find the first place after this one again.
        if (next < places.size() && places[next].place == place) next += 1;
        else
            next = static_cast<std::size_t>(
                std::upper_bound(places.begin(), places.end(), place,
                                 [](u32 value, const ActingBlockPlace& entry) { return value < entry.place; }) -
                places.begin());
    }
}
