/*
 * Creates, removes and tears down stockpiles, writes their slots with publication, and picks where
 * a haul should drop its stack. Creation builds a record outside the table, stores it and then
 * records the CREATE, taking the entry out again if that fails. The choice walks only the owner's
 * list, takes each stockpile's next free tile from `get_next_stockpile_tile` and ranks by
 * distance; the reachable variant also asks for a path. Adding to or taking from the table is
 * checked to run off the group threads.
 */
#include "game/stockpile/stockpile_world.h"

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/world_shared_hold.h"
#include "game/chunk/tilemap.h"
#include "game/item/item_store.h"
#include "game/navigation/path_assembly.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/stockpile/stockpile_table.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

void init_stockpile(Stockpile* stockpile, player_id owner, world_tile start, world_tile end) {
    if (!stockpile) return;
    stockpile->id = next_stockpile_id;
    next_stockpile_id += 1;
    stockpile->owner_id = owner;
    stockpile->start = start;
    stockpile->end = end;
    stockpile->revision = 1;
    // The end corner is exclusive: (2, 3) to (6, 5) gives (6 - 2) * (5 - 3) = 8 tiles.
    stockpile->capacity = (end.x - start.x) * (end.y - start.y);
    init_stockpile_slots(stockpile);
}

Stockpile* create_stockpile_in_world(player_id owner, world_tile start, world_tile end) {
    require_off_group_threads("stockpile creation");
    Stockpile fresh;
    init_stockpile(&fresh, owner, start, end);
    if (fresh.capacity <= 0) return nullptr;
    const stockpile_id id = fresh.id;
    // The CREATE is recorded from the stored copy, so the store comes first. The id was kept above
    // because `fresh` is moved from here.
    Stockpile* stored = store_stockpile(std::move(fresh));
    if (!stockpile_publish_create(stored)) {
        erase_stockpile(id);
        return nullptr;
    }
    return stored;
}

bool remove_stockpile_from_world(stockpile_id id) {
    require_off_group_threads("stockpile removal");
    Stockpile* stockpile = get_stockpile(id);
    if (!stockpile) return false;
    for (const ItemSlot& slot : stockpile->item_slots.slots)
        if (slot.stack_id != 0 || slot.state == ITEM_SLOT_STATE::OCCUPIED) return false;
    return erase_stockpile(id);
}

void deinit_authoritative_stockpiles() {
    require_off_group_threads("stockpile teardown");
    reset_authoritative_stockpiles();
    reset_stockpile_haul_waits();
    // The table reset leaves the counter alone; with no stockpile left, ids can start over.
    next_stockpile_id = 1;
}

bool stockpile_set_slot(Stockpile* stockpile, const ItemSlot& slot) {
    // Held until the return, over the slot, the revision and the record alike. A refused record
    // leaves the slot stored and the revision raised.
    World_Shared_Hold hold;
    if (!stockpile_store_slot_in_memory(stockpile, slot)) return false;
    bump_stockpile_revision(stockpile);
    return stockpile_publish_update(stockpile);
}

std::pair<world_tile, bool> get_next_stockpile_tile(stockpile_id id) {
    Stockpile* stockpile = get_stockpile(id);
    if (!stockpile) return {world_tile{}, false};
    if (stockpile->item_slots.slots.empty()) init_stockpile_slots(stockpile);
    const std::vector<ItemSlot>& slots = stockpile->item_slots.slots;
    // The recount keeps the first free slot: every change of a slot's state recounts, so while that slot is
    // still free no earlier one is. A slot taken since (or a stockpile the index does not know) falls back to
    // the walk.
    const s64 hint = stockpile_first_free_slot_hint(stockpile);
    // The hint is checked against the grid as it is now. With hint 3 and slot 3 free, slots 0 to 2
    // are not read; -1 goes on to the walk, since it also stands for a stockpile the index does
    // not know.
    if (hint >= 0 && static_cast<std::size_t>(hint) < slots.size() &&
        slots[static_cast<std::size_t>(hint)].state == ITEM_SLOT_STATE::NONE)
        return {slots[static_cast<std::size_t>(hint)].pos, true};
    for (const ItemSlot& slot : slots)
        if (slot.state == ITEM_SLOT_STATE::NONE) return {slot.pos, true};
    return {world_tile{}, false};
}

Stockpile* find_best_stockpile_for_owner(player_id owner, world_tile from) {
    Stockpile* best = nullptr;
    f32 best_distance = std::numeric_limits<f32>::max();
    const world_pos origin = tile_to_world(from);
    // Only the owner's own stockpiles; the choice (nearest, then lowest id) does not depend on the order.
    for (stockpile_id id : stockpiles_of_owner(owner)) {
        Stockpile* stockpile = get_stockpile(id);
        if (!stockpile || stockpile->owner_id != owner || stockpile->current >= stockpile->capacity) continue;
        const auto [tile, found] = get_next_stockpile_tile(stockpile->id);
        if (!found) continue;
        const f32 d = distance(origin, tile_to_world(tile));
        // At equal distance 5, id 4 replaces id 9 and not the reverse, so the result is the same
        // in any order.
        if (!best || d < best_distance || (d == best_distance && stockpile->id < best->id)) {
            best = stockpile;
            best_distance = d;
        }
    }
    return best;
}

Stockpile* find_best_reachable_stockpile_for_owner(player_id owner, world_tile from) {
    struct Candidate {
        f32 d;
        Stockpile* stockpile;
        world_tile tile;
    };
    std::vector<Candidate> candidates;
    const world_pos origin = tile_to_world(from);
    for (stockpile_id id : stockpiles_of_owner(owner)) {
        Stockpile* stockpile = get_stockpile(id);
        if (!stockpile || stockpile->owner_id != owner || stockpile->current >= stockpile->capacity) continue;
        const auto [tile, found] = get_next_stockpile_tile(stockpile->id);
        if (!found) continue;
        candidates.push_back({distance(origin, tile_to_world(tile)), stockpile, tile});
    }
    // Sorted so that paths are tried in order of preference: with ids 8 and 2 at distance 3 and id
    // 1 at 7, the order is 2, 8, 1, and no path is looked for past the first one found.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.d < b.d || (a.d == b.d && a.stockpile->id < b.stockpile->id);
    });
    for (const Candidate& candidate : candidates) {
        // The path search takes the group of the drop-off tile, so a tile without one cannot be
        // tried.
        const ChunkGroup* group = get_chunk_group(candidate.tile);
        if (!group) continue;
        if (find_interaction_path(from, candidate.tile, group->id, true).found) return candidate.stockpile;
    }
    return nullptr;
}

bool stockpile_publish_create(Stockpile* stockpile) {
    if (!stockpile) return false;
    return record_stockpile_committed_change(stockpile, CommittedWorldOperation::CREATE);
}

bool stockpile_publish_item_update(ItemStack* stack) {
    if (!stack) return false;
    // Raised before the record and not lowered again if the record is refused.
    bump_item_stack_revision(stack);
    return record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
}

bool stockpile_publish_haul_task_create(const StockpileHaulTask* task) {
    if (!task) return false;
    return record_task_tree_committed_change(task->task.id, CommittedWorldOperation::CREATE, 1);
}
