#pragma once

// The CPU time the chunk-group threads spent, read from the main thread through each thread's CPU clock.
// A group benchmark's wall time mixes what the code costs with how many cores the machine had free; the CPU
// a group's thread spent per unit of work shows the first alone: when it stays where one group has it
// while eight groups work, nothing shared slows the groups down, and what is left of a wall-time ratio is
// the cores.

#include "game/chunk/tilemap.h"

#include <pthread.h>
#include <time.h>

// The CPU seconds the group's thread has spent so far; 0 when its clock cannot be read.
inline double group_thread_cpu_seconds(ChunkGroup* group) {
    clockid_t clock{};
    timespec now{};
    if (pthread_getcpuclockid(group->thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
