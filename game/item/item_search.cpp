#include "game/item/item_search.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/item/item.h"
#include "game/item/ground_stack_index.h"
#include "game/item/item_store.h"
#include "game/item/item_tools.h"
#include "game/navigation/chunk_route.h"
#include "game/navigation/path_assembly.h"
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

namespace {

bool free_and_owned(const ItemStack* stack, player_id owner) {
    return stack && stack->owner_id == owner && !item_state_has(stack->state, ITEM_STATE::DESTROYED) &&
           !item_state_has(stack->state, ITEM_STATE::RESERVED);
}

// Route answers between chunk pairs, asked once per search.
struct Route_Memo {
    struct Answer {
        chunk_key a;
        chunk_key b;
        bool exists;
    };
    std::vector<Answer> answers;

    bool route_exists(chunk_key a, chunk_key b) {
        for (const Answer& answer : answers)
            if (answer.a == a && answer.b == b) return answer.exists;
        const bool exists = generated_chunk_route_exists(a, b);
        answers.push_back({a, b, exists});
        return exists;
    }
};

}  // namespace

std::vector<OwnedCandidate> collect_owned_tool_candidates(TOOL_ACTION action, player_id owner, s32 minimum_power) {
    std::vector<OwnedCandidate> out;
    World_Shared_Hold hold;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            if (!free_and_owned(stack, owner)) continue;
            const ToolCapability* capability = item_tool_capability(stack->item_type, action, minimum_power);
            if (capability) out.push_back({stack->id, slot.pos, 0, capability->work_rate_multiplier});
        }
    }
    return out;
}

std::vector<OwnedCandidate> collect_owned_item_candidates(const TypeInfo* kind, player_id owner, s64 minimum_count) {
    std::vector<OwnedCandidate> out;
    World_Shared_Hold hold;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        const ItemPool& pool = group->item_pool;
        for (std::size_t i = 0; i < pool.stacks.size(); ++i) {
            const ItemStack& stack = pool.stacks[i];
            if (stack.item_type != kind || stack.count < minimum_count || !free_and_owned(&stack, owner)) continue;
            const OWNER_KIND holder = pool.placements[i].owner.kind;
            if (holder != OWNER_KIND::CHUNK_GROUP && holder != OWNER_KIND::STOCKPILE) continue;
            const ItemSlot* slot = get_item_slot(stack.id);
            if (!slot) continue;
            const ChunkGroup* tile_group = get_chunk_group(slot->pos);
            if (tile_group) out.push_back({stack.id, slot->pos, tile_group->id, 0});
        }
    }
    return out;
}

bool reserve_owned_stack_if_still_free(item_id id, player_id owner, s64 minimum_count, bool stockpile_too,
                                       std::string_view reason, item_id* out) {
    *out = 0;
    World_Shared_Hold hold;
    ItemStack* stack = get_item(id);
    if (!free_and_owned(stack, owner) || stack->count < minimum_count) return false;
    ItemOwner holder;
    if (!get_item_owner(id, &holder)) return false;
    if (holder.kind != OWNER_KIND::CHUNK_GROUP && !(stockpile_too && holder.kind == OWNER_KIND::STOCKPILE)) return false;
    return reserve_item_stack(stack, reason, out);
}

bool find_best_owned_tool(TOOL_ACTION action, player_id owner, world_tile worker_tile, world_tile work_tile,
                          s32 minimum_power, item_id* out) {
    *out = 0;
    const chunk_key worker_chunk = world_tile_to_chunk_key(worker_tile);
    const chunk_key work_chunk = world_tile_to_chunk_key(work_tile);
    const world_pos work_pos = tile_to_world(work_tile);
    const std::vector<OwnedCandidate> candidates = collect_owned_tool_candidates(action, owner, minimum_power);

    struct Ranked {
        ToolKey key;
        std::size_t candidate;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const OwnedCandidate& c = candidates[i];
        ranked.push_back({{c.id, c.work_rate_multiplier, distance(tile_to_world(c.tile), work_pos)}, i});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return compare_toolkeys(a.key, b.key) < 0; });

    // The first reachable in sorted order is the first of the reachable ones sorted.
    Route_Memo memo;
    for (const Ranked& r : ranked) {
        const chunk_key tool_chunk = world_tile_to_chunk_key(candidates[r.candidate].tile);
        if (!memo.route_exists(worker_chunk, tool_chunk) || !memo.route_exists(tool_chunk, work_chunk)) continue;
        return reserve_owned_stack_if_still_free(r.key.id, owner, 0, false, "tool reservation", out);
    }
    return false;
}

bool find_best_owned_item(const TypeInfo* kind, player_id owner, world_tile worker_tile, s64 minimum_count,
                          item_id* out) {
    *out = 0;
    const world_pos worker_pos = tile_to_world(worker_tile);
    const std::vector<OwnedCandidate> candidates = collect_owned_item_candidates(kind, owner, minimum_count);

    struct Ranked {
        ItemKey key;
        std::size_t candidate;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        ranked.push_back({{candidates[i].id, distance(tile_to_world(candidates[i].tile), worker_pos)}, i});
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return compare_itemkeys(a.key, b.key, By_Distance_Then_Id{}) < 0;
    });

    for (const Ranked& r : ranked) {
        const OwnedCandidate& c = candidates[r.candidate];
        if (!find_interaction_path(worker_tile, c.tile, c.group, true).found) continue;
        return reserve_owned_stack_if_still_free(c.id, owner, minimum_count, true, "owned item reservation", out);
    }
    return false;
}
