#pragma once

// The queue between the threads that log and the log worker: a fixed ring of lines guarded by one
// mutex, a semaphore that wakes the worker, and the count of lines refused because the ring was full.
// A thread that logs holds the mutex only for one push and never waits for the worker or the disk.

#include "definitions/types.h"
#include "engine/platform/semaphore.h"

#include <mutex>
#include <string_view>

constexpr s64 LOG_RING_CAPACITY = 4096;
// The fill at which the worker is hurried out of its gathering wait, far enough below the capacity that
// a burst keeps coming in while the worker gets going without the ring refusing lines.
constexpr s64 LOG_RING_HURRY_COUNT = LOG_RING_CAPACITY / 4;
// "QLOG", most significant byte first: marks an entry made by the ring's own enqueue.
constexpr u64 LOG_ENTRY_CANARY = 0x514C4F47;

// One queued line. `line` views bytes on the process-wide heap that the entry owns (`log_copy_line`),
// so any thread may queue and the worker may free. A free slot is all zero.
struct Log_Entry {
    std::string_view line;
    u32 destination_flags = 0;  // LOG_TO_CONSOLE and/or LOG_TO_FILE
    bool to_standard_error = false;
    u64 canary = 0;
};

// First in, first out; every one of the slots is usable, so the ring is full at LOG_RING_CAPACITY.
struct Thread_Safe_Ring {
    Log_Entry items[LOG_RING_CAPACITY];
    s64 head = 0;  // slot of the oldest entry
    s64 tail = 0;  // slot the next entry takes
    s64 entry_count = 0;
    // Guards the ring and the flags of the transport that holds it.
    std::mutex mutex;
};

struct Log_Ring_Transport {
    Thread_Safe_Ring ring;
    s64 dropped_count = 0;  // lines refused since the worker last took the count
    bool accepting = false;
    bool stop_requested = false;
    bool suppress_console = false;
    // Released when a line enters an empty ring and once when the log closes; not guarded by the mutex.
    Semaphore wake;
    // Released when the ring fills up to LOG_RING_HURRY_COUNT and when the log closes: ends the worker's
    // wait for a run of lines to gather. Not guarded by the mutex.
    Semaphore hurry;
};

enum class Log_Ring_Enqueue_Result : u8 {
    ENQUEUED = 0,
    FULL = 1,
    CLOSED = 2,
};

struct Ring_Push_Result {
    bool pushed = false;
    bool was_empty = false;
};

// The process's one transport, used by the log file's sinks and worker.
extern Log_Ring_Transport log_ring_transport;

// Empties the ring (a fatal assertion when it still holds entries), clears the drop count and the flags.
void log_ring_transport_init(Log_Ring_Transport& transport);
void thread_safe_ring_init(Thread_Safe_Ring& ring);

Ring_Push_Result thread_safe_ring_try_push_locked(Thread_Safe_Ring& ring, const Log_Entry& entry);
bool thread_safe_ring_try_pop_locked(Thread_Safe_Ring& ring, Log_Entry& out);
bool thread_safe_ring_try_pop(Thread_Safe_Ring& ring, Log_Entry& out);

// Offers an entry; a full ring refuses and counts it, a ring that is not accepting refuses it. Wakes
// the worker exactly when the ring goes from empty to not empty, and hurries it when the ring fills up to
// LOG_RING_HURRY_COUNT.
Log_Ring_Enqueue_Result log_ring_try_enqueue(Log_Ring_Transport& transport, const Log_Entry& entry);
bool log_ring_try_dequeue(Log_Ring_Transport& transport, Log_Entry& out);
// Takes up to `capacity` of the oldest entries, in order, under one hold of the mutex; the number taken.
// The worker takes its lines this way, so the threads that log meet its lock once per run of lines rather
// than once per line.
s64 log_ring_try_dequeue_many(Log_Ring_Transport& transport, Log_Entry* out, s64 capacity);

// A copy of the line on the process-wide heap, whatever allocator the calling thread uses, so that
// the worker can free it; an empty line gives an empty copy without bytes.
std::string_view log_copy_line(std::string_view line);
void log_free_line(std::string_view line);

// The asynchronous sink of the project logger: queues a copy of the line for the worker. A full ring
// loses the line (counted); a closed ring writes its console part at once.
void log_ring_enqueue(std::string_view line, u32 destinations, bool to_stderr);
// Writes the line to the console when the destinations name it, and does nothing else.
void log_ring_fallback_write(std::string_view line, u32 destinations, bool to_stderr);

// Fatal assertion when the entry lacks the canary or holds an invalid line.
void log_assert_entry_valid(const Log_Entry& entry, std::string_view stage);
