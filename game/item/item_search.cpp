#include "game/item/item_search.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/item.h"
#include "game/object/stack_index/ground_stack_index.h"
#include "game/item/item_hold.h"
#include "game/item/item_store.h"
#include "game/item/item_tools.h"
#include "game/navigation/chunk_components.h"
#include "game/navigation/path_assembly.h"
#include "game/navigation/unreachable_walk_targets.h"
#include "game/item/item_committed_change_recorders.h"

#include <algorithm>
#include <array>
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

// A stack an index names, met in the walk over the grounds.
struct Indexed_Stack {
    const ItemSlot* slot = nullptr;
    const ItemStack* stack = nullptr;
};

// The slot and stack of a ground stack the index names, reached through the index's slot and the slot's
// backlink, under the lock of the ground's group. Null when the stack lies in another pool, whose lock is
// not held: `deferred` then gets the id, to be looked at under that pool's lock.
Indexed_Stack ground_stack(const ChunkGroup* group, const GroundStackRef& ref, std::vector<item_id>* deferred) {
    const std::vector<ItemSlot>& slots = group->world_item_slots.slots;
    if (ref.slot_index < 0 || static_cast<std::size_t>(ref.slot_index) >= slots.size()) return {};
    const ItemSlot* slot = &slots[static_cast<std::size_t>(ref.slot_index)];
    if (slot->stack_id != ref.id) return {};
    if (!item_pool_lock_is_held(slot->pool_id)) {
        deferred->push_back(ref.id);
        return {};
    }
    return {slot, slot_get_stack(slot)};
}

// The same for a stack looked up by id in a hold of its own.
Indexed_Stack stack_by_id(item_id id) {
    const ItemSlot* slot = get_item_slot_raw(id);
    return {slot, slot ? slot_get_stack(slot) : nullptr};
}

// Where a walk over the active groups starts on this thread: each group thread at its own place, so that
// searches running side by side on several groups queue behind each other's pool locks as little as they
// can. The walk's `order` values, and so the answers, do not depend on it.
std::size_t first_group_to_walk() {
    const std::size_t count = world_tilemap.active_groups.size();
    return count == 0 ? 0 : static_cast<std::size_t>(current_group_thread()) % count;
}

bool free_stack_with(const ItemStack* stack, s64 minimum_count) {
    return stack && !item_state_has(stack->state, ITEM_STATE::DESTROYED) && stack->count >= minimum_count &&
           !item_state_has(stack->state, ITEM_STATE::RESERVED);
}

}  // namespace

namespace {

// A ground in a nearest-stack search: its group, the group's place in the activation order, and the least
// distance from the origin any of its stacks can have (to the nearest tile of its extent).
struct Ground_To_Walk {
    const ChunkGroup* group = nullptr;
    std::size_t order = 0;
    f32 nearest = 0;
};

// Computed as a stack's own distance is: each axis of the extent's nearest tile is no farther from the origin
// than that axis of any tile in the extent, and every step of `distance` keeps that order, so no stack of the
// ground has a smaller distance, rounding included.
f32 nearest_distance_in(Tile_Box box, world_tile from, world_pos origin) {
    const world_tile nearest(std::clamp(from.x, box.low.x, box.high.x), std::clamp(from.y, box.low.y, box.high.y));
    return distance(tile_to_world(nearest), origin);
}

}  // namespace

bool find_best_stack(const TypeInfo* kind, world_tile from, s64 minimum_count, item_id* out) {
    *out = 0;
    const world_pos origin = tile_to_world(from);
    // Each group's ground is read under that group's lock alone, so the groups keep working on their own
    // items meanwhile; the stack found is reserved in a hold of its own after a check that it is still free
    // and on the ground, and the search runs again when another group took it in between. Inside the
    // shared-state hold nothing changes meanwhile and the first round stands.
    for (;;) {
        // One pass keeps the first of the takeable candidates in (distance, group, slot) order: the stack a
        // sort of every candidate followed by a walk to the first takeable one would give.
        bool found = false;
        Ground_Candidate best;
        const auto consider = [&](const Indexed_Stack& at, std::size_t order, const ChunkGroup* group) {
            if (!free_stack_with(at.stack, minimum_count)) return;
            const Ground_Candidate candidate{{at.stack->id, distance(tile_to_world(at.slot->pos), origin)}, order,
                                             at.slot - group->world_item_slots.slots.data()};
            if (!found || comes_before(candidate, best)) best = candidate;
            found = true;
        };
        // The grounds nearest first, by their extents, read without their locks: once a candidate is nearer
        // than what a ground's extent allows, neither that ground nor any after it can hold a better one, and
        // their locks are never taken. So a search costs the candidates of its kind near it, and the groups
        // searching side by side each read their own ground and do not queue on each other's locks. An extent
        // read before another group widened it answers as the walk over that ground would have, had it come
        // first; the order among equals is still the activation order, whatever the walk's.
        std::array<Ground_To_Walk, CHUNK_GROUP_COUNT> grounds;
        std::size_t ground_count = 0;
        const std::size_t groups = std::min<std::size_t>(world_tilemap.active_groups.size(), grounds.size());
        for (std::size_t walked = 0, first = first_group_to_walk(); walked < groups; ++walked) {
            const std::size_t order = (first + walked) % groups;
            const ChunkGroup* group = world_tilemap.active_groups[order];
            const Tile_Box extent = ground_stack_index_extent(&group->ground_stacks);
            if (!extent.empty) grounds[ground_count++] = {group, order, nearest_distance_in(extent, from, origin)};
        }
        std::stable_sort(grounds.begin(), grounds.begin() + static_cast<std::ptrdiff_t>(ground_count),
                         [](const Ground_To_Walk& a, const Ground_To_Walk& b) { return a.nearest < b.nearest; });
        for (std::size_t i = 0; i < ground_count; ++i) {
            const Ground_To_Walk& ground = grounds[i];
            if (found && ground.nearest > best.key.distance) break;
            const ChunkGroup* group = ground.group;
            std::vector<item_id> deferred;
            {
                Item_Pools_Hold hold(item_pool_bit(group->id));
                const std::vector<GroundStackRef>* refs = ground_stacks_of_kind(&group->ground_stacks, kind);
                if (!refs) continue;
                for (const GroundStackRef& ref : *refs) consider(ground_stack(group, ref, &deferred), ground.order, group);
            }
            for (item_id id : deferred) {
                Item_Hold hold({id});
                const Indexed_Stack at = stack_by_id(id);
                if (at.slot && same_item_owner(at.slot->owner, make_chunk_group_item_owner(group->id)))
                    consider(at, ground.order, group);
            }
        }
        if (!found) return false;
        Item_Hold hold({best.key.id});
        const Indexed_Stack at = stack_by_id(best.key.id);
        if (at.slot && at.slot->owner.kind == OWNER_KIND::CHUNK_GROUP && free_stack_with(at.stack, minimum_count))
            return reserve_item_stack(get_item(best.key.id), "item reservation", out);
    }
}

bool find_best_log(world_tile from, item_id* out) { return find_best_stack(type_of<Log>(), from, 1, out); }

namespace {

bool free_and_owned(const ItemStack* stack, player_id owner) {
    return stack && stack->owner_id == owner && !item_state_has(stack->state, ITEM_STATE::DESTROYED) &&
           !item_state_has(stack->state, ITEM_STATE::RESERVED);
}

// Route answers between chunk pairs, asked once per search (a lookup in the component labels, each).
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
        const bool exists = chunks_joined(a, b);
        answers.push_back({a, b, exists});
        return exists;
    }
};

}  // namespace

std::vector<OwnedCandidate> collect_owned_tool_candidates(TOOL_ACTION action, player_id owner, s32 minimum_power) {
    std::vector<OwnedCandidate> out;
    const auto consider = [&](const Indexed_Stack& at, const ToolCapability* capability, std::size_t order,
                              const ChunkGroup* group) {
        if (!free_and_owned(at.stack, owner)) return;
        out.push_back({at.stack->id, at.slot->pos, 0, capability->work_rate_multiplier, order,
                       at.slot - group->world_item_slots.slots.data()});
    };
    const std::size_t groups = world_tilemap.active_groups.size();
    for (std::size_t walked = 0, first = first_group_to_walk(); walked < groups; ++walked) {
        const std::size_t order = (first + walked) % groups;
        const ChunkGroup* group = world_tilemap.active_groups[order];
        std::vector<item_id> deferred;
        std::vector<const ToolCapability*> deferred_capabilities;
        {
            Item_Pools_Hold hold(item_pool_bit(group->id));
            // A ground holds stacks of a handful of kinds, so asking each kind for its capability is cheap; the
            // stacks of the kinds without one are never looked at.
            for (const auto& [kind, refs] : group->ground_stacks.by_kind) {
                const ToolCapability* capability = item_tool_capability(kind, action, minimum_power);
                if (!capability) continue;
                for (const GroundStackRef& ref : refs) {
                    const std::size_t before = deferred.size();
                    consider(ground_stack(group, ref, &deferred), capability, order, group);
                    if (deferred.size() != before) deferred_capabilities.push_back(capability);
                }
            }
        }
        for (std::size_t i = 0; i < deferred.size(); ++i) {
            Item_Hold hold({deferred[i]});
            const Indexed_Stack at = stack_by_id(deferred[i]);
            if (at.slot && same_item_owner(at.slot->owner, make_chunk_group_item_owner(group->id)))
                consider(at, deferred_capabilities[i], order, group);
        }
    }
    return out;
}

std::vector<OwnedCandidate> collect_owned_item_candidates(const TypeInfo* kind, player_id owner, s64 minimum_count) {
    std::vector<OwnedCandidate> out;
    const auto consider = [&](const Indexed_Stack& at, std::size_t order) {
        if (!free_and_owned(at.stack, owner) || at.stack->count < minimum_count) return;
        const ChunkGroup* tile_group = get_chunk_group(at.slot->pos);
        if (tile_group) out.push_back({at.stack->id, at.slot->pos, tile_group->id, 0, order, 0});
    };
    const std::size_t groups = world_tilemap.active_groups.size();
    for (std::size_t walked = 0, first = first_group_to_walk(); walked < groups; ++walked) {
        const std::size_t order = (first + walked) % groups;
        const ChunkGroup* group = world_tilemap.active_groups[order];
        std::vector<item_id> deferred;
        {
            Item_Pools_Hold hold(item_pool_bit(group->id));
            if (const std::vector<GroundStackRef>* refs = ground_stacks_of_kind(&group->ground_stacks, kind))
                for (const GroundStackRef& ref : *refs) consider(ground_stack(group, ref, &deferred), order);
            // The stockpile-held stacks of the group's own pool: the pool's lock covers them.
            if (const std::vector<GroundStackRef>* refs = ground_stacks_of_kind(&group->stockpile_stacks, kind))
                for (const GroundStackRef& ref : *refs) consider(stack_by_id(ref.id), order);
        }
        for (item_id id : deferred) {
            Item_Hold hold({id});
            const Indexed_Stack at = stack_by_id(id);
            if (at.slot && same_item_owner(at.slot->owner, make_chunk_group_item_owner(group->id))) consider(at, order);
        }
    }
    return out;
}

bool reserve_owned_stack_if_still_free(item_id id, player_id owner, s64 minimum_count, bool stockpile_too,
                                       std::string_view reason, item_id* out) {
    *out = 0;
    Item_Hold hold({id});
    ItemStack* stack = get_item(id);
    if (!free_and_owned(stack, owner) || stack->count < minimum_count) return false;
    ItemOwner holder;
    if (!get_item_owner(id, &holder)) return false;
    if (holder.kind != OWNER_KIND::CHUNK_GROUP && !(stockpile_too && holder.kind == OWNER_KIND::STOCKPILE)) return false;
    return reserve_item_stack(stack, reason, out);
}

bool find_best_owned_tool(TOOL_ACTION action, player_id owner, world_tile worker_tile, world_tile work_tile,
                          s32 minimum_power, f64 now, item_id* out) {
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
    // Equal keys keep the order of a walk over every ground, groups as activated and slots in order.
    std::sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
        const s64 by_key = compare_toolkeys(a.key, b.key);
        if (by_key != 0) return by_key < 0;
        const OwnedCandidate& ca = candidates[a.candidate];
        const OwnedCandidate& cb = candidates[b.candidate];
        if (ca.group_order != cb.group_order) return ca.group_order < cb.group_order;
        return ca.slot_index < cb.slot_index;
    });

    // The first reachable in sorted order is the first of the reachable ones sorted. A tool that a walk failed
    // to reach a moment ago, with nothing changed around it since, is passed over as a seek passes over such
    // work: each worker of the owner would otherwise claim it in turn and fail its walk to it.
    Route_Memo memo;
    for (const Ranked& r : ranked) {
        const world_tile tool_tile = candidates[r.candidate].tile;
        const chunk_key tool_chunk = world_tile_to_chunk_key(tool_tile);
        if (!memo.route_exists(worker_chunk, tool_chunk) || !memo.route_exists(tool_chunk, work_chunk)) continue;
        if (walk_target_known_unreachable(tool_tile, worker_tile, now)) continue;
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
