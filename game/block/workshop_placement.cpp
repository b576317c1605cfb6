/*
 * Covers a workshop's stay in a chunk from both ends. Placement fills a local record and hands it
 * to the chunk; the undo looks the workshop up by tile and id and refuses one already in use.
 * Teardown empties the stored record but leaves the block itself in storage.
 */
#include "game/block/workshop_placement.h"

#include "definitions/logger.h"
#include "game/block/craft_cycle.h"
#include "game/chunk/tilemap.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/block/block_removal.h"
#include "game/world_runtime/world_runtime_binding.h"

BlockSpawnResult spawn_workshop(player_id owner, world_tile tile, WORKSHOP_TYPE type) {
    BlockSpawnSpec spec = make_block_spawn_spec<Workshop>(owner, tile, 0);
    Chunk* chunk = get_chunk(tile);
    if (!chunk) return block_spawn_failure(BlockSpawnError::MISSING_CHUNK);
    spec.id = allocate_block_id();
    Workshop workshop = create_block_from_spawn_spec<Workshop>(spec);
    // Set before the construction cost is applied, because the cost depends on the type.
    workshop.type = type;
    apply_block_construction_cost(&workshop);
    return attach_block_to_world(chunk, &workshop);
}

bool remove_workshop_from_world(world_tile tile, block_id id) {
    Workshop* workshop = get_kind_from_chunk_raw<Workshop>(tile, id);
    if (!workshop) return false;
    if (!workshop->orders.empty() || !workshop->item_slots.slots.empty())
        fatal_assertion("cannot rollback populated Workshop id=%", id);
    std::vector<CraftOrder>().swap(workshop->orders);
    std::vector<ItemSlot>().swap(workshop->item_slots.slots);
    return remove_block_from_world(tile, id);
}

void deinit_workshop_authoritative_runtime(Workshop* workshop) {
    if (!workshop) return;
    std::vector<ItemSlot>& slots = workshop->item_slots.slots;
    while (!slots.empty()) {
        // A successful removal takes the slot away itself; a slot whose stack is gone is dropped here.
        std::size_t before = slots.size();
        // The id is read before the call, since a successful removal can take this slot out of the
        // list.
        item_id stack = slots.back().stack_id;
        if (stack != 0 && remove_item_from_owner(stack) && slots.size() < before) continue;
        // Only an unchanged size pops: of 3 slots, a removal that leaves 2 has already dropped
        // one, and a second pop would lose a stack still in its pool.
        if (slots.size() == before) slots.pop_back();
    }
    // The orders leave memory with the chunk: the live count no longer holds them.
    if (!workshop->orders.empty()) *world_live_craft_order_count() -= static_cast<s64>(workshop->orders.size());
    // Emptied only after the count above has read the size.
    std::vector<CraftOrder>().swap(workshop->orders);
    std::vector<ItemSlot>().swap(slots);
    clear_workshop_active_recipe(workshop);
    workshop->workshopstate = WORKSHOP_STATE::NONE;
}
