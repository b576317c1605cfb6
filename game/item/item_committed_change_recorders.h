#pragma once

// The recorders of stacks: a stack's change, a placement's publication and the undoing of a placement that
// was never published. The rules every recorder shares (journal choice, revisions, refusals) are in
// game/chunk/committed_change_recorders.h.

#include "game/chunk/committed_change_recorders.h"
#include "game/item/item_spawn.h"

// Revision 0 becomes 1, nothing more (the item code raises it). Journal: the group of the stack's pool. The
// stack pointer comes from the caller's shared-state hold (required on a group thread).
bool record_item_committed_change(ItemStack* stack, CommittedWorldOperation operation);
// Publishes a placement as CREATE or UPDATE of the stack that holds the items; refuses a failed result, a
// missing stack and a stack whose revision moved on since the placement. Runs in the hold of the placement
// itself (required on a group thread), so that nothing changes the stack in between.
bool record_item_spawn_committed_change(const ItemSpawnResult& result);

// Undoes a placement that was applied but not yet published: removes a created stack, or takes `count`
// back out of the stack that absorbed it and lowers that stack's revision again. In the placement's hold.
bool rollback_unpublished_item_spawn(const ItemSpawnResult& result, s64 count);
