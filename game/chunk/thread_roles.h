#pragma once

// Which role the running thread has in the frame, so that code with a thread rule (the table beside
// `ChunkGroup`) can check it is on the right side of it. A chunk-group thread marks itself when it starts;
// the thread that sets the tile map up (and so runs the frames) marks itself as the main thread; every other
// thread (generation workers, the log worker, test helpers) is neither.

#include "game/chunk/chunk.h"

#include <string_view>

// Marks the calling thread as the thread of group `id` (1 to 8), or as no group's (0).
void mark_group_thread(chunk_group_id id);
// The group whose thread is running, or 0 off the group threads.
chunk_group_id current_group_thread();
inline bool on_group_thread() { return current_group_thread() != 0; }

// Marks the calling thread as the one that runs the frames (`init_tilemap` does it).
void mark_main_thread();
bool on_main_thread();

// Whether this thread is inside a `World_Shared_Hold` (the tile map's hold of shared state).
bool world_shared_hold_is_held();
// Whether this thread holds the item lock of the pool of group `pool_id` (every pool's inside the shared-state
// hold); true for an id that names no group, whose pool nobody can reach.
bool item_pool_lock_is_held(chunk_group_id pool_id);

// Fatal checks of the thread rule. They cost one or two thread-local reads, so they stay on in every build:
// a broken rule corrupts worlds silently, and finding it in a release build is worth the read. `what` names
// the operation in the message.
//
// On a group thread, the shared-state hold must be held. Off the group threads nothing is required: the
// main thread touches the world only while the groups are parked at a barrier.
void require_shared_hold(std::string_view what);
// Not inside a `World_Shared_Hold`, on any thread: for work that searches paths, which would stall every
// group if it ran under the hold.
void require_outside_shared_hold(std::string_view what);
// On a group thread, the item lock of the pool of group `pool_id` must be held (an id that names no group
// passes); off the group threads nothing is required, as above.
void require_item_pool_hold(chunk_group_id pool_id, std::string_view what);
// Not on any group's thread (main thread, generation worker, test thread).
void require_off_group_threads(std::string_view what);
// On the thread that runs the frames, and so while the groups are parked.
void require_main_thread(std::string_view what);
// On a group thread, the object of group `owner` must be this group's own; off the group threads anything
// goes. For state a group thread may touch only when it is its own (creatures, blocks' fields).
void require_own_group(chunk_group_id owner, std::string_view what);
