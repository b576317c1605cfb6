#pragma once

// Finding items for workers. A search ends by reserving the stack it found (RESERVED, revision raised,
// ITEM UPDATE recorded), so that no second worker takes it. The searches read the ground of every active
// group and reserve in another group's pool, so each runs under the shared-state hold and answers with an
// id: the caller looks the stack up again inside a hold of its own.

#include "game/item/item_stack.h"

#include <string_view>

// A search candidate: a stack and its distance in world units.
struct ItemKey {
    item_id id = 0;
    f32 distance = 0;
};

// A tool candidate: a stack, its capability's multiplier as stored, and its distance in world units.
struct ToolKey {
    item_id id = 0;
    f32 work_rate_multiplier = 0;
    f32 distance = 0;
};

// -1, 0 or 1 by the sign of a - b.
s64 compare_floats(f32 a, f32 b);

// By distance alone, nearest first.
s64 compare_itemkeys(const ItemKey& a, const ItemKey& b);
// By distance, then by id: the order of searches among a player's own items.
struct By_Distance_Then_Id {};
s64 compare_itemkeys(const ItemKey& a, const ItemKey& b, By_Distance_Then_Id);

// The higher multiplier first; equal multipliers by distance, nearest first.
s64 compare_toolkeys(const ToolKey& a, const ToolKey& b);

// Marks the stack RESERVED, raises its revision and records its ITEM UPDATE; a refused record stops the
// process with "<reason> publication failed stack=<id>". Returns the stack's id through `out`.
bool reserve_item_stack(ItemStack* stack, std::string_view reason, item_id* out);

// The nearest live, unreserved ground stack of the kind with at least `minimum_count` items, of any player,
// reserved; false (and 0) when there is none. Stacks at the same distance keep their scan order (groups in
// activation order, ground slots in order). It looks only at the ground stacks of the kind, through each
// group's index by kind, so stacks of other kinds cost it nothing.
bool find_best_stack(const TypeInfo* kind, world_tile from, s64 minimum_count, item_id* out);

// The nearest free `Log` on the ground, reserved.
bool find_best_log(world_tile from, item_id* out);
