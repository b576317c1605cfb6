#pragma once

// Haul scheduling: once a frame every loose Log gets a haul task towards the nearest stockpile of the player
// whose fobble stands nearest it, the target tile and the stack reserved, the task queued and published and
// the player's idle fobbles woken. Also what a haul gives back when it ends undelivered: its reserved tile,
// and a 10 s wait before the same stack is scheduled again, so that a log whose stockpile cannot be reached
// does not get a haul made and cancelled every few frames.
//
// Threads: scheduling and haul creation run on the main thread while the groups are parked (checked), without
// the hold. A haul's stack, target slot and carrier may lie in three groups; the scheduler writes the stack's
// RESERVED, the slot, `current` and the owner's task manager and records into the stockpile's, the stack's
// and the host journal. The release of a cancelled haul runs wherever the cancellation runs, inside the
// shared-state hold (taken here when the caller does not hold it), which also guards the wait table.

#include "game/object/records/stockpile.h"
#include "game/object/records/task_kinds.h"

struct Player;
struct TaskManager;

// How long a stack whose haul was cancelled waits before it is scheduled again (task clock seconds).
inline constexpr f64 STOCKPILE_HAUL_RETRY_SECONDS = 10.0;

// A new `StockpileHaulTask` root (QUEUED, revision 1, the tile as its location) stored in the manager and
// appended to its queue; nothing published. Null for a missing manager or storage, a 0 id or owner, or a
// refused store.
StockpileHaulTask* stockpile_add_haul_task_unpublished(TaskManager* manager, item_id item, stockpile_id stockpile,
                                                       world_tile tile, player_id owner);

// Takes an unpublished haul out of the queue and the storage again; false for nulls or a task the storage
// does not hold.
bool stockpile_remove_haul_task_unpublished(TaskManager* manager, StockpileHaulTask* task);

// One haul for the stack into the stockpile's tile: the checks (player with a task storage; a live, unreserved
// stack of at least one; the player's stockpile below capacity; a free grid slot at the tile) refuse with
// null and nothing changed; then the task, the tile's reservation (its undo takes the task out again), the
// stack's reservation, the stockpile's revision, the three publications (a refused one is logged, nothing
// undone) and the wake-up of the player's idle fobbles.
StockpileHaulTask* schedule_stockpile_haul_transaction(Player* player, ItemStack* stack, Stockpile* stockpile,
                                                       world_tile tile);

// Schedules a haul for every loose, unreserved Log of every active group's ground that can have one; the
// number of hauls made.
s64 schedule_stockpile_hauling();

// What a haul gives back when it ends with its stack not delivered (cancelled or paused): while it still
// names its stack, the reservation of its target tile when the tile is still RESERVED with no stack (freed,
// recounted and published), and a wait of the stack before its next haul. Nothing once the task has let go
// of its stack, so a second release frees nothing.
void stockpile_release_haul_reservation(StockpileHaulTask* task);

// Whether the stack still waits after a cancelled haul at the time given (task clock).
bool stockpile_haul_is_waiting(item_id stack, f64 now);

// Forgets every wait (world reset).
void reset_stockpile_haul_waits();

// Puts `stockpile_release_haul_reservation` into the tasks' claim hooks (game/task/task_claims.h), so that a
// cancelled haul gives its tile back: once at start-up, before the groups step.
void install_stockpile_haul_claim();
