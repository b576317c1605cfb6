#include "game/item/item_search.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/item/item.h"
#include "game/item/item_store.h"
#include "game/simulation/committed_change_recorders.h"

#include <algorithm>
#include <vector>

s64 compare_floats(f32 a, f32 b) {
    const f32 d = a - b;
    if (d < 0) return -1;
    if (d > 0) return 1;
    return 0;
}

s64 compare_itemkeys(const ItemKey& a, const ItemKey& b) { return compare_floats(a.distance, b.distance); }

s64 compare_itemkeys(const ItemKey& a, const ItemKey& b, By_Distance_Then_Id) {
    const s64 by_distance = compare_floats(a.distance, b.distance);
    if (by_distance != 0) return by_distance;
    return a.id < b.id ? -1 : (a.id > b.id ? 1 : 0);
}

s64 compare_toolkeys(const ToolKey& a, const ToolKey& b) {
    const s64 by_rate = compare_floats(b.work_rate_multiplier, a.work_rate_multiplier);
    return by_rate != 0 ? by_rate : compare_floats(a.distance, b.distance);
}

bool reserve_item_stack(ItemStack* stack, std::string_view reason, item_id* out) {
    World_Shared_Hold hold;
    item_state_set(&stack->state, ITEM_STATE::RESERVED);
    bump_item_stack_revision(stack);
    if (!record_item_committed_change(stack, CommittedWorldOperation::UPDATE))
        fatal_assertion("% publication failed stack=%", reason, stack->id);
    *out = stack->id;
    return true;
}

bool find_best_stack(const TypeInfo* kind, world_tile from, s64 minimum_count, item_id* out) {
    *out = 0;
    World_Shared_Hold hold;
    const world_pos origin = tile_to_world(from);
    std::vector<ItemKey> keys;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            if (stack && stack->item_type == kind) keys.push_back({stack->id, distance(tile_to_world(slot.pos), origin)});
        }
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const ItemKey& a, const ItemKey& b) { return compare_itemkeys(a, b) < 0; });
    for (const ItemKey& key : keys) {
        ItemStack* stack = get_item(key.id);
        if (!stack || stack->count < minimum_count || item_state_has(stack->state, ITEM_STATE::RESERVED)) continue;
        return reserve_item_stack(stack, "item reservation", out);
    }
    return false;
}

bool find_best_log(world_tile from, item_id* out) { return find_best_stack(type_of<Log>(), from, 1, out); }
