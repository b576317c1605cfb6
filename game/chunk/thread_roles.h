#pragma once

// Which role the running thread has in the frame, so that code with a thread rule (the table beside
// `ChunkGroup`) can check it is on the right side of it. A chunk-group thread marks itself when it starts;
// every other thread (the main thread, generation workers, test threads) is group 0.

#include "game/chunk/chunk.h"

#include <string_view>

// Marks the calling thread as the thread of group `id` (1 to 8), or as no group's (0).
void mark_group_thread(chunk_group_id id);
// The group whose thread is running, or 0 off the group threads.
chunk_group_id current_group_thread();
inline bool on_group_thread() { return current_group_thread() != 0; }

// Whether this thread is inside a `World_Shared_Hold` (the tile map's hold of shared state).
bool world_shared_hold_is_held();

// Fatal checks of the thread rule. They cost one thread-local read, so they stay on in every build: a
// broken rule corrupts worlds silently, and finding it in a release build is worth the read.
// `what` names the operation in the message.
void require_shared_hold(std::string_view what);
void require_off_group_threads(std::string_view what);
