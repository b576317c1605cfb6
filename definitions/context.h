#pragma once

#include "definitions/arena.h"
#include "definitions/types.h"

#include <string_view>

struct Context;
struct Log_Info;

enum Log_Level : u8 {
    NORMAL = 0,
    VERBOSE = 1,
    VERY_VERBOSE = 2,
};

using Logger_Proc = void (*)(Context& context, std::string_view message, void* logger_data, const Log_Info& info);

// Everything a thread carries implicitly: who logs its lines and how verbosely, its frame-scoped
// temporary storage, and the request it is handling. One per thread, reached through `context()`.
struct Context {
    Logger_Proc logger = nullptr;
    void* logger_data = nullptr;
    Log_Level log_level = NORMAL;
    u64 log_source_identifier = 0;

    // Reset at the end of every frame (and by worker threads at the end of each job).
    Arena temporary_storage;

    // The client or cluster node whose request the thread is serving; null outside a request.
    void* network_client = nullptr;
    void* network_node = nullptr;

    // Totals that every send to one peer which the transport accepted adds to, while a chunk snapshot is
    // being sent; null otherwise.
    s64* chunk_snapshot_byte_count = nullptr;
    s64* chunk_snapshot_packet_count = nullptr;

    // The thread's own pseudo-random generator (splitmix64). Seeded on the first draw with a seed of its
    // own, so that two threads never share a sequence; tests seed it to make draws repeatable.
    u64 random_state = 0;
    bool random_seeded = false;
};

// Inline: packets, logging and every frame's temporary storage reach the context many times per frame, and
// as an out-of-line call each reach costs more than the thread-local lookup it wraps.
inline Context& context() {
    thread_local Context ctx;
    return ctx;
}

// The next 64-bit output of the calling thread's generator.
u64 thread_random_u64();
// Restarts the calling thread's generator at `seed`: the same seed gives the same draws.
void seed_thread_random(u64 seed);

// What a thread started by the project takes over from the thread that starts it. The new thread keeps
// its own temporary storage and starts at log level NORMAL.
struct Context_Handover {
    Logger_Proc logger = nullptr;
    void* logger_data = nullptr;
};

Context_Handover context_handover();
void adopt_context(const Context_Handover& handover);

// Every thread the project starts calls this at the end of each unit of work (a group step, a generation
// job, a frame), so that what the unit took from its temporary storage never outlives it.
void end_thread_work_unit();
