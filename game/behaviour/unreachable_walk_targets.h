#pragma once

// Targets that a walk could not reach, remembered for the retry time of a failed walk: while a target is
// remembered and nothing that could open a route to it has changed (game/chunk/navigation_epoch.h), no
// walk searches for it again and no seek gives a task there, whichever fobble or task asks. A search that
// cannot succeed costs the most of any (it runs to its step limits), so a world with a few unreachable
// targets and many workers would otherwise spend its frames on them.
//
// The memory is kept by target alone. A target that one worker cannot reach is, in this world, almost
// always one that nobody can (a tree in a thicket or across water); a worker that is itself cut off fails
// every target once and is held back by its own pace of failing searches (game/behaviour/walk_leaf.h).
//
// Threads: any group thread and the main thread; the table has a lock of its own, taken inside each call
// and never while a search runs; nothing else is taken under it.

#include "engine/math/vec2l.h"
#include "definitions/types.h"

// How long a failed target stays remembered: the retry time of a failed walk.
inline constexpr f64 UNREACHABLE_WALK_TARGET_SECONDS = 10.0;

// Whether the target failed less than the retry time before `now` with nothing changed around it since; the
// time it is remembered until goes to `until` when asked.
bool walk_target_known_unreachable(world_tile target, f64 now, f64* until = nullptr);

// A search from somewhere to the target failed at `now`.
void remember_unreachable_walk_target(world_tile target, f64 now);

// Forgets every target (world reset, tests).
void forget_unreachable_walk_targets();

// Counts of the workers' walks since start-up, for tests and benchmarks: walks given a target, walks that
// arrived, plans searched, plans whose search failed, and walks failed on a remembered target without a
// search; and the seeks that passed work over because their search found no walk to it. Relaxed atomics,
// written by the group threads.
struct WalkCounts {
    s64 started = 0;
    s64 arrived = 0;
    s64 searches = 0;
    s64 failed_searches = 0;
    s64 skipped_searches = 0;
    s64 unreachable_work = 0;
};
WalkCounts walk_counts();
void count_started_walk();
void count_arrived_walk();
void count_walk_search(bool found);
void count_skipped_walk_search();
void count_unreachable_work();
