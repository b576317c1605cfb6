#pragma once

// The queue between the threads that log and the log worker: a fixed ring of lines guarded by one
// mutex, a semaphore that wakes the worker, and the count of lines refused because the ring was full.
// A thread that logs holds the mutex only for one push and never waits for the worker or the disk.

#include "definitions/types.h"
#include "engine/platform/semaphore.h"

#include <memory>
#include <mutex>
#include <string_view>

constexpr s64 LOG_RING_CAPACITY = 4096;
// The fill at which the worker is hurried out of its gathering wait, far enough below the capacity that
// a burst keeps coming in while the worker gets going without the ring refusing lines.
constexpr s64 LOG_RING_HURRY_COUNT = LOG_RING_CAPACITY / 4;
// "QLOG", most significant byte first: marks an entry made by the ring's own enqueue.
constexpr u64 LOG_ENTRY_CANARY = 0x514C4F47;
// The bytes of queued lines the transport keeps in a store of its own: room for a full ring of lines of
// the usual length (a statement's line with its SQL is some 300 bytes), so that queueing a line costs a
// copy under the lock it takes anyway rather than a trip to the heap and back. A line the store has no
// room for goes on the heap, so the store's size never decides whether a line is kept.
constexpr s64 LOG_RING_STORE_BYTES = 2 * 1024 * 1024;

// One queued line. `line` views bytes that the entry owns: in the transport's line store when
// `store_bytes` is above 0 (that many bytes of it, a gap left at the store's end included), otherwise on
// the process-wide heap (`log_copy_line`), so any thread may queue and the worker may free. A free slot is
// all zero.
struct Log_Entry {
    std::string_view line;
    u32 destination_flags = 0;  // LOG_TO_CONSOLE and/or LOG_TO_FILE
    bool to_standard_error = false;
    u64 canary = 0;
    u32 store_bytes = 0;
    u32 store_generation = 0;  // the store the bytes were taken from (`Log_Line_Store::generation`)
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

// The bytes of the queued lines, taken and given back first in, first out, as the lines themselves are:
// `head` is where the oldest held bytes begin, `tail` where the next line goes. Guarded by the ring's mutex.
// A worker that closing had to leave behind may still hold lines of the store when the log opens again:
// the store is then left to it and a new one made, and `generation` tells the two apart.
struct Log_Line_Store {
    std::unique_ptr<char[]> bytes;
    s64 head = 0;
    s64 tail = 0;
    s64 used = 0;
    u32 generation = 0;
};

struct Log_Ring_Transport {
    Thread_Safe_Ring ring;
    Log_Line_Store store;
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
// Offers a copy of the line, made in the transport's line store (on the heap when the store is full), with
// the same outcomes as `log_ring_try_enqueue`; nothing is copied for a line the ring refuses.
Log_Ring_Enqueue_Result log_ring_try_enqueue_line(Log_Ring_Transport& transport, std::string_view line, u32 destinations,
                                                  bool to_stderr);
bool log_ring_try_dequeue(Log_Ring_Transport& transport, Log_Entry& out);
// Takes up to `capacity` of the oldest entries, in order, under one hold of the mutex; the number taken.
// The worker takes its lines this way, so the threads that log meet its lock once per run of lines rather
// than once per line.
s64 log_ring_try_dequeue_many(Log_Ring_Transport& transport, Log_Entry* out, s64 capacity);
// Gives back the bytes of entries taken from the ring, once their lines are written: the store's under
// one hold of the mutex, the heap's by `log_free_line`. Entries go back in the order they were taken
// (the store is first in, first out), each once; the entries are cleared.
void log_ring_release(Log_Ring_Transport& transport, Log_Entry* entries, s64 count);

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
