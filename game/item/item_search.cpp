#include "game/item/item_search.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/item/item.h"
#include "game/item/ground_stack_index.h"
#include "game/item/item_store.h"
#include "game/simulation/committed_change_recorders.h"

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
    require_shared_hold("item reservation");
    item_state_set(&stack->state, ITEM_STATE::RESERVED);
    bump_item_stack_revision(stack);
    if (!record_item_committed_change(stack, CommittedWorldOperation::UPDATE))
        fatal_assertion("% publication failed stack=%", reason, stack->id);
    *out = stack->id;
    return true;
}

namespace {

// A ground stack of the kind with what orders it among equals: the group's place in the activation order,
// then the stack's ground slot, which is the order a walk over every ground would meet them in.
struct Ground_Candidate {
    ItemKey key;
    std::size_t group_order = 0;
    s64 slot_index = 0;
};

bool comes_before(const Ground_Candidate& a, const Ground_Candidate& b) {
    const s64 by_distance = compare_itemkeys(a.key, b.key);
    if (by_distance != 0) return by_distance < 0;
    if (a.group_order != b.group_order) return a.group_order < b.group_order;
    return a.slot_index < b.slot_index;
}

}  // namespace

bool find_best_stack(const TypeInfo* kind, world_tile from, s64 minimum_count, item_id* out) {
    *out = 0;
    World_Shared_Hold hold;
    const world_pos origin = tile_to_world(from);
    // One pass keeps the first of the takeable candidates in (distance, group, slot) order: the stack a sort
    // of every candidate followed by a walk to the first takeable one would give.
    bool found = false;
    Ground_Candidate best;
    for (std::size_t order = 0; order < world_tilemap.active_groups.size(); ++order) {
        const ChunkGroup* group = world_tilemap.active_groups[order];
        const std::vector<item_id>* ids = ground_stacks_of_kind(&group->ground_stacks, kind);
        if (!ids) continue;
        for (item_id id : *ids) {
            // The index names the ground's own stacks, so the slot lies in this group's ground storage.
            const ItemSlot* slot = get_item_slot_raw(id);
            const ItemStack* stack = slot ? slot_get_stack(slot) : nullptr;
            if (!stack || item_state_has(stack->state, ITEM_STATE::DESTROYED) || stack->count < minimum_count ||
                item_state_has(stack->state, ITEM_STATE::RESERVED))
                continue;
            const Ground_Candidate candidate{{id, distance(tile_to_world(slot->pos), origin)}, order,
                                             slot - group->world_item_slots.slots.data()};
            if (!found || comes_before(candidate, best)) best = candidate;
            found = true;
        }
    }
    if (!found) return false;
    return reserve_item_stack(get_item(best.key.id), "item reservation", out);
}

bool find_best_log(world_tile from, item_id* out) { return find_best_stack(type_of<Log>(), from, 1, out); }
