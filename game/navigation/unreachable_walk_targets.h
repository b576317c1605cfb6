#pragma once

// Targets that a walk could not reach, remembered for the retry time of a failed walk: while a target is
// remembered and nothing that could open a route to it has changed (game/chunk/navigation_epoch.h), no
// walk searches for it again and no seek gives a task there, whichever fobble or task asks (but for the
// one exception below). A search that cannot succeed costs the most of any (it runs to its step limits),
// so a world with a few unreachable targets and many workers would otherwise spend its frames on them.
//
// The memory is kept by target alone, with one exception. A target that one worker cannot reach is, in
// this world, almost always one that nobody can (a tree in a thicket or across water), and a worker that is
// merely far away fails like any other. A worker shut in on its own, though (its walkable patch of the chunk
// touches none of the chunk's borders: a fobble ringed by water or walls), fails every target, and would
// otherwise hold all work back from the workers that can walk there. Its failures are kept for that patch
// alone.
//
// Threads: any group thread and the main thread; the table has a lock of its own, taken inside each call
// and never while a search runs; nothing else is taken under it.

#include "engine/math/vec2l.h"
#include "definitions/types.h"

// How long a failed target stays remembered: the retry time of a failed walk.
inline constexpr f64 UNREACHABLE_WALK_TARGET_SECONDS = 10.0;

// Whether a search to the target failed less than the retry time before `now` (from anywhere, or from
// `from`'s own shut-in patch) with nothing changed around either end since; the time it is remembered until
// goes to `until` when asked.
bool walk_target_known_unreachable(world_tile target, world_tile from, f64 now, f64* until = nullptr);

// The answer to the question above with what it depends on: `for_every_asker` when it is the same whoever
// asks (nothing remembered of the target, or a failure from anywhere decides it); while
// `unreachable_answers_stamp` stands, such an answer holds but for the time, which the asker compares with
// `until` (an unreachable target only).
struct Unreachable_Answer {
    bool unreachable = false;
    bool for_every_asker = false;
    f64 until = 0;
};
Unreachable_Answer walk_target_unreachable_answer(world_tile target, world_tile from, f64 now);

// Changes whenever an answer above could change but by time alone: a target remembered or forgotten, or any
// walk rule changing (game/chunk/navigation_epoch.h).
struct Unreachable_Answers_Stamp {
    u64 table = 0;
    u64 walk_rule = 0;
    bool operator==(const Unreachable_Answers_Stamp&) const = default;
};
Unreachable_Answers_Stamp unreachable_answers_stamp();

// A search from `from` to the target failed at `now`.
void remember_unreachable_walk_target(world_tile target, world_tile from, f64 now);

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
