#pragma once

// Finding items for workers. A search ends by reserving the stack it found (RESERVED, revision raised,
// ITEM UPDATE recorded), so that no second worker takes it. The searches read the ground of every active
// group and reserve in another group's pool: each reads one group at a time under that pool's lock, reserves
// in a hold of the found stack's pool after checking that it is still free, and answers with an id: the
// caller looks the stack up again inside a hold of its own. Call them holding no pool lock (or holding the
// shared-state hold, under which they see one unchanging world).
//
// The owned searches also ask whether a worker can get to a stack, which takes path searches; those never
// run under a hold, which would stall the groups waiting for it. Such a search copies its candidates out
// (each group's under that group's pool lock), sorts them and tests them outside every hold, and reserves in
// a hold of its own only a stack that is still as it was (other groups ran in between). Call them holding
// nothing.

#include "game/object/records/item.h"
#include "game/object/records/item_stack.h"

#include <string_view>
#include <vector>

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
// group's index by kind, so stacks of other kinds cost it nothing. When another group takes the stack found
// before it is reserved, the search runs again.
bool find_best_stack(const TypeInfo* kind, world_tile from, s64 minimum_count, item_id* out);

// The nearest free `Log` on the ground, reserved.
bool find_best_log(world_tile from, item_id* out);

// The best tool of the player lying on the ground for the action at the minimum power, reserved with the
// reason "tool reservation": the highest multiplier first, then the nearest to the work tile; only tools in
// chunks with a route from the worker's chunk and on to the work chunk count, and none whose tile a walk
// from the worker's place failed to reach as of `now` (task clock; game/navigation/unreachable_walk_targets.h).
// Only the best is tried: when it is no longer free, owned and on the ground by the time it is reserved, the
// answer is 0 and false.
bool find_best_owned_tool(TOOL_ACTION action, player_id owner, world_tile worker_tile, world_tile work_tile,
                          s32 minimum_power, f64 now, item_id* out);

// The player's nearest stack of the kind with at least `minimum_count` items, on the ground or in a
// stockpile (never carried, nor in a workshop or exchange), that the worker can walk to or beside within
// the stack's chunk group (corners allowed), reserved with the reason "owned item reservation"; equal
// distances take the smaller id. Only the nearest is tried, as above.
bool find_best_owned_item(const TypeInfo* kind, player_id owner, world_tile worker_tile, s64 minimum_count,
                          item_id* out);

// What an owned search keeps of a candidate once the hold has ended: copies, never pointers.
struct OwnedCandidate {
    item_id id = 0;
    world_tile tile;
    chunk_group_id group = 0;      // the chunk group of the tile (item search)
    f32 work_rate_multiplier = 0;  // the capability's multiplier as stored (tool search)
    // Where a walk over every ground (groups as activated, ground slots in order) meets the stack: the order
    // of tools whose keys are equal (tool search).
    std::size_t group_order = 0;
    s64 slot_index = 0;
};

// The owned searches' first step, each group under its pool's lock: the player's free (live, unreserved)
// tools on the ground with the capability; and the player's free stacks of the kind with the count, on the
// ground or in a stockpile, on a tile of a chunk in a group. Both come in no particular order. They look only at the
// stacks of the kinds asked for, through each group's indexes by kind (the ground's, and the stockpile-held
// stacks of its pool), so a lock is held as long as those candidates take, however many stacks of other
// kinds lie about.
std::vector<OwnedCandidate> collect_owned_tool_candidates(TOOL_ACTION action, player_id owner, s32 minimum_power);
std::vector<OwnedCandidate> collect_owned_item_candidates(const TypeInfo* kind, player_id owner, s64 minimum_count);

// The owned searches' last step, in a hold of its own: reserves the stack only when it is still live, not
// reserved, the player's, holds at least `minimum_count` items and lies on the ground (or, with
// `stockpile_too`, in a stockpile); else 0 and false.
bool reserve_owned_stack_if_still_free(item_id id, player_id owner, s64 minimum_count, bool stockpile_too,
                                       std::string_view reason, item_id* out);
