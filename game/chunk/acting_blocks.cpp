/*
 * Keeps each chunk's lists of acting blocks, one per kind and sorted by storage place, in step
 * with the total beside them. A refresh asks the kind's rule and then joins or leaves; both turn
 * the block's address into its place and edit the list by binary search. A rebuild skips that
 * search: it empties the set and walks the storage in order. The total changes with the lists, so
 * neither should be edited alone.
 */
#include "game/chunk/acting_blocks.h"

#include "game/chunk/chunk_group_update.h"

namespace {

bool destroyed(const Block& block) {
    return (static_cast<u8>(block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) != 0;
}

// The storage place of a stored block of a known kind: the bucket whose slots hold its address.
template <class Kind>
bool place_of(const Chunk* chunk, const Block* block, u32* place) {
    // Searches by address, not id, so blocks that still have id 0 are found too.
    const Bucket_Array<Kind>& array = kind_array<Kind>(&chunk->blocks);
    const auto* address = reinterpret_cast<const std::byte*>(block);
    for (const Bucket<Kind>* bucket : array.buckets) {
        const std::byte* first = bucket->slots[0];
        if (address < first || address >= first + sizeof(bucket->slots)) continue;
        // The division rounds down, so a base that lies inside its record still gives the right
        // slot: with records of 200 bytes, offset 450 is slot 2.
        const u32 slot = static_cast<u32>((address - first) / sizeof(Kind));
        // The address can lie in no other bucket, so a free slot ends the search.
        if (!bucket->occupied[slot]) return false;
        *place = bucket->index * BUCKET_SLOT_COUNT + slot;
        return true;
    }
    return false;
}

// Calls `act` with the block's kind list and place, when the block is stored in the chunk.
template <class Act>
void with_place(const Chunk* chunk, const Block* block, Act&& act) {
    if (!chunk || !block) return;
    for_each_type_until(Block_Kinds{}, [&]<class Kind>() {
        // The walk over the kinds ends at the matching one whether or not the block is stored
        // there; `act` runs only if it is.
        if (block->block_type != type_of<Kind>()) return false;
        u32 place = 0;
        if (place_of<Kind>(chunk, block, &place)) {
            // Kind codes start at 1 and the lists at 0. The casts let the read-only membership
            // test share this path with the calls that edit the list.
            act(const_cast<Chunk*>(chunk)->acting_blocks.places[static_cast<std::size_t>(block_type_code(type_of<Kind>())) - 1],
                ActingBlockPlace{place, const_cast<Block*>(block)});
        }
        return true;
    });
}

std::vector<ActingBlockPlace>::iterator find_place(std::vector<ActingBlockPlace>& places, u32 place) {
    // Gives the first entry not below the place, so callers must still compare: in 3, 8, 12 a
    // search for 8 finds 8, for 9 finds 12, and for 13 the end.
    return std::lower_bound(places.begin(), places.end(), place,
                            [](const ActingBlockPlace& entry, u32 value) { return entry.place < value; });
}

void insert_place(Chunk* chunk, std::vector<ActingBlockPlace>& places, ActingBlockPlace entry) {
    auto at = find_place(places, entry.place);
    // A block already listed is left alone; a second entry would be visited twice and raise the
    // count twice.
    if (at != places.end() && at->place == entry.place) return;
    places.insert(at, entry);
    chunk->acting_blocks.count += 1;
}

void erase_place(Chunk* chunk, std::vector<ActingBlockPlace>& places, ActingBlockPlace entry) {
    auto at = find_place(places, entry.place);
    if (at == places.end() || at->place != entry.place) return;
    places.erase(at);
    chunk->acting_blocks.count -= 1;
}

Block* stored_block(Chunk* chunk, block_id id) { return chunk ? block_storage_find(&chunk->blocks, id) : nullptr; }

}  // namespace

bool block_acts_by_rule(const Block* block) {
    if (!block || destroyed(*block)) return false;
    const u8 code = static_cast<u8>(block_type_code(block->block_type));
    // Guards the table index below: only codes from 1 to the number of kinds have an entry.
    if (code == 0 || code > Block_Kinds::size) return false;
    const Block_Acting_Rule rule = chunk_group_update_table.block_acts[code - 1];
    return rule && rule(block);
}

// Safe to repeat, as joining twice or leaving while absent changes nothing; callers need not know
// whether the block is in the set. A destroyed block fails the rule and so leaves.
void refresh_acting_block(Chunk* chunk, Block* block) {
    if (block_acts_by_rule(block)) join_acting_blocks(chunk, block);
    else leave_acting_blocks(chunk, block);
}

void join_acting_blocks(Chunk* chunk, Block* block) {
    with_place(chunk, block, [&](std::vector<ActingBlockPlace>& places, ActingBlockPlace entry) {
        insert_place(chunk, places, entry);
    });
}

void leave_acting_blocks(Chunk* chunk, Block* block) {
    with_place(chunk, block, [&](std::vector<ActingBlockPlace>& places, ActingBlockPlace entry) {
        erase_place(chunk, places, entry);
    });
}

bool join_acting_blocks(Chunk* chunk, block_id id) {
    Block* block = stored_block(chunk, id);
    if (!block) return false;
    join_acting_blocks(chunk, block);
    // True means the block is stored, even if it was in the set already.
    return true;
}

bool leave_acting_blocks(Chunk* chunk, block_id id) {
    Block* block = stored_block(chunk, id);
    if (!block) return false;
    leave_acting_blocks(chunk, block);
    return true;
}

bool is_acting_block(const Chunk* chunk, const Block* block) {
    // Stays false when the lookup never reaches the lambda: null arguments or a block not stored
    // in this chunk.
    bool found = false;
    with_place(chunk, block, [&](std::vector<ActingBlockPlace>& places, ActingBlockPlace entry) {
        auto at = find_place(places, entry.place);
        found = at != places.end() && at->place == entry.place;
    });
    return found;
}

void rebuild_acting_blocks(Chunk* chunk) {
    if (!chunk) return;
    // Must come first: the loop appends to the lists and adds their whole size to the count, so
    // leftover entries would be doubled.
    clear_acting_blocks(chunk);
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        std::vector<ActingBlockPlace>& places = acting_places<Kind>(chunk);
        Bucket_Array<Kind>& array = kind_array<Kind>(&chunk->blocks);
        for (Bucket<Kind>* bucket : array.buckets) {
            for (u32 slot = 0; slot < BUCKET_SLOT_COUNT; slot += 1) {
                if (!bucket->occupied[slot]) continue;
                Block* block = &family_base<Block>(*bucket->record(slot));
                if (block_acts_by_rule(block)) places.push_back({bucket->index * BUCKET_SLOT_COUNT + slot, block});
            }
        }
        // Buckets are walked in creation order, which is their index order, so the places come sorted.
        chunk->acting_blocks.count += static_cast<s64>(places.size());
    });
}

void clear_acting_blocks(Chunk* chunk) {
    if (!chunk) return;
    // Swapping with an empty vector also gives back the memory, which `clear` would keep.
    for (std::vector<ActingBlockPlace>& places : chunk->acting_blocks.places)
        std::vector<ActingBlockPlace>().swap(places);
    chunk->acting_blocks.count = 0;
}
