#pragma once

#include "definitions/context.h"
#include "engine/threading/barrier.h"

// The loop of a worker thread that takes turns with a coordinating thread through two barriers, once per
// frame: the coordinator prepares the frame and passes `start`, the workers step while the coordinator
// waits at `finish`, and the coordinator goes on when every worker has passed `finish` too.
//
// A worker only arrives at `finish`, it does not wait there: nothing it does between `finish` and `start`
// needs the other workers to have finished, and `start` holds it until the coordinator, which does wait at
// `finish`, has had its turn. So a worker sleeps once a frame instead of twice, which on a machine with fewer
// cores than workers halves the wake-ups that take the cores from the steps.
//
// To stop the workers (shutdown, world reset) the coordinator raises their exit flags and passes both
// barriers as in any frame, then joins them. A worker that sees its flag after `start` still passes
// `finish` before it ends: the coordinator counts on all parties at `finish`, and a worker that left
// without it would keep the coordinator waiting there for good.
//
// `exit_requested()` is read after `start`, so a flag the coordinator wrote before passing `start` is seen.
template <class Exit_Requested, class Step>
void frame_worker_loop(Barrier* start, Barrier* finish, Exit_Requested&& exit_requested, Step&& step) {
    for (;;) {
        wait(start);
        const bool exiting = exit_requested();
        if (!exiting) {
            step();
            end_thread_work_unit();
        }
        arrive(finish);
        if (exiting) return;
    }
}
