#include "engine/log_ring.h"

#include "definitions/logger.h"

#include <cstdlib>
#include <cstring>

Log_Ring_Transport log_ring_transport;

void thread_safe_ring_init(Thread_Safe_Ring& ring) {
    std::unique_lock lock(ring.mutex);
    if (ring.entry_count != 0) {
        lock.unlock();
        fatal_assertion("Resetting a non-empty thread-safe ring.");
    }
    for (Log_Entry& slot : ring.items) slot = Log_Entry{};
    ring.head = 0;
    ring.tail = 0;
    ring.entry_count = 0;
}

void log_ring_transport_init(Log_Ring_Transport& transport) {
    thread_safe_ring_init(transport.ring);
    std::lock_guard lock(transport.ring.mutex);
    // Bytes still held belong to a worker that closing left behind, which may yet write them: that store
    // is left to it, never freed, and the new log gets a store of its own.
    if (transport.store.used != 0) {
        (void)transport.store.bytes.release();
        transport.store.generation += 1;
    }
    if (!transport.store.bytes) transport.store.bytes = std::make_unique<char[]>(LOG_RING_STORE_BYTES);
    transport.store.head = 0;
    transport.store.tail = 0;
    transport.store.used = 0;
    transport.dropped_count = 0;
    transport.accepting = false;
    transport.stop_requested = false;
    transport.suppress_console = false;
}

Ring_Push_Result thread_safe_ring_try_push_locked(Thread_Safe_Ring& ring, const Log_Entry& entry) {
    if (ring.entry_count == LOG_RING_CAPACITY) return {};
    ring.items[ring.tail] = entry;
    ring.tail = (ring.tail + 1) % LOG_RING_CAPACITY;
    bool was_empty = ring.entry_count == 0;
    ring.entry_count++;
    return {true, was_empty};
}

bool thread_safe_ring_try_pop_locked(Thread_Safe_Ring& ring, Log_Entry& out) {
    if (ring.entry_count == 0) return false;
    out = ring.items[ring.head];
    ring.items[ring.head] = Log_Entry{};
    ring.head = (ring.head + 1) % LOG_RING_CAPACITY;
    ring.entry_count--;
    return true;
}

bool thread_safe_ring_try_pop(Thread_Safe_Ring& ring, Log_Entry& out) {
    std::lock_guard lock(ring.mutex);
    return thread_safe_ring_try_pop_locked(ring, out);
}

namespace {

// Where `size` bytes of a line go in the store, or null when it has no room for them in one piece; sets
// `reserved` to what the line then holds of it: its own bytes, and the unused end of the store when the
// line had to start again at the front. The caller holds the ring's mutex.
char* store_take_locked(Log_Line_Store& store, s64 size, u32& reserved) {
    if (!store.bytes || size <= 0 || size > LOG_RING_STORE_BYTES) return nullptr;
    if (store.used == 0) {
        store.head = 0;
        store.tail = 0;
    }
    s64 at;
    s64 gap = 0;
    if (store.tail >= store.head) {
        // Free: from the tail to the end, and from the front to the head.
        if (size <= LOG_RING_STORE_BYTES - store.tail) {
            at = store.tail;
        } else if (size <= store.head) {
            gap = LOG_RING_STORE_BYTES - store.tail;
            at = 0;
        } else {
            return nullptr;
        }
    } else {
        // Free: from the tail to the head.
        if (size > store.head - store.tail) return nullptr;
        at = store.tail;
    }
    store.tail = at + size;
    store.used += gap + size;
    reserved = static_cast<u32>(gap + size);
    return store.bytes.get() + at;
}

void store_give_back_locked(Log_Line_Store& store, u32 reserved) {
    store.head += reserved;
    if (store.head >= LOG_RING_STORE_BYTES) store.head -= LOG_RING_STORE_BYTES;
    store.used -= reserved;
    if (store.used == 0) {
        store.head = 0;
        store.tail = 0;
    }
}

// What a push owes the worker once the ring's mutex is released: a worker woken while the producer still
// held it would find the mutex taken, sleep on it and be woken a second time, two switches of the
// producer's core where one will do.
struct Push_Outcome {
    Log_Ring_Enqueue_Result result = Log_Ring_Enqueue_Result::FULL;
    bool wake = false;
    bool hurry = false;
};

// The caller holds the ring's mutex and has checked that the transport accepts lines; it calls `signal_worker`
// with the outcome after releasing the mutex.
Push_Outcome push_locked(Log_Ring_Transport& transport, const Log_Entry& entry) {
    Ring_Push_Result push = thread_safe_ring_try_push_locked(transport.ring, entry);
    if (push.pushed) {
        // The worker only waits after finding the ring empty, so one release per empty-to-not-empty
        // change is enough and none is ever lost: the release comes after the line is in the ring, and a
        // worker that took the line before the release merely wakes once more to an empty ring.
        return {Log_Ring_Enqueue_Result::ENQUEUED, push.was_empty, transport.ring.entry_count == LOG_RING_HURRY_COUNT};
    }
    transport.dropped_count++;
    return {};
}

Log_Ring_Enqueue_Result signal_worker(Log_Ring_Transport& transport, const Push_Outcome& outcome) {
    if (outcome.wake) transport.wake.release();
    if (outcome.hurry) transport.hurry.release();
    return outcome.result;
}

}  // namespace

Log_Ring_Enqueue_Result log_ring_try_enqueue(Log_Ring_Transport& transport, const Log_Entry& entry) {
    Push_Outcome outcome;
    {
        std::lock_guard lock(transport.ring.mutex);
        if (!transport.accepting) return Log_Ring_Enqueue_Result::CLOSED;
        outcome = push_locked(transport, entry);
    }
    return signal_worker(transport, outcome);
}

Log_Ring_Enqueue_Result log_ring_try_enqueue_line(Log_Ring_Transport& transport, std::string_view line, u32 destinations,
                                                  bool to_stderr) {
    Log_Entry entry;
    entry.destination_flags = destinations;
    entry.to_standard_error = to_stderr;
    entry.canary = LOG_ENTRY_CANARY;
    Push_Outcome outcome;
    bool pushed = false;
    {
        std::lock_guard lock(transport.ring.mutex);
        if (!transport.accepting) return Log_Ring_Enqueue_Result::CLOSED;
        u32 reserved = 0;
        if (transport.ring.entry_count == LOG_RING_CAPACITY || line.empty()) {
            outcome = push_locked(transport, entry);  // a full ring refuses and counts it
            pushed = true;
        } else if (char* bytes = store_take_locked(transport.store, static_cast<s64>(line.size()), reserved)) {
            std::memcpy(bytes, line.data(), line.size());
            entry.line = std::string_view(bytes, line.size());
            entry.store_bytes = reserved;
            entry.store_generation = transport.store.generation;
            outcome = push_locked(transport, entry);
            pushed = true;
        }
    }
    if (pushed) return signal_worker(transport, outcome);
    // The store is taken up by long lines: this one waits on the heap instead.
    entry.line = log_copy_line(line);
    Log_Ring_Enqueue_Result result = log_ring_try_enqueue(transport, entry);
    if (result != Log_Ring_Enqueue_Result::ENQUEUED) log_free_line(entry.line);
    return result;
}

bool log_ring_try_dequeue(Log_Ring_Transport& transport, Log_Entry& out) {
    return thread_safe_ring_try_pop(transport.ring, out);
}

s64 log_ring_try_dequeue_many(Log_Ring_Transport& transport, Log_Entry* out, s64 capacity) {
    std::lock_guard lock(transport.ring.mutex);
    s64 taken = 0;
    while (taken < capacity && thread_safe_ring_try_pop_locked(transport.ring, out[taken])) taken++;
    return taken;
}

void log_ring_release(Log_Ring_Transport& transport, Log_Entry* entries, s64 count) {
    bool any_stored = false;
    for (s64 i = 0; i < count && !any_stored; ++i) any_stored = entries[i].store_bytes != 0;
    if (any_stored) {
        std::lock_guard lock(transport.ring.mutex);
        for (s64 i = 0; i < count; ++i) {
            const Log_Entry& entry = entries[i];
            if (entry.store_bytes != 0 && entry.store_generation == transport.store.generation) {
                store_give_back_locked(transport.store, entry.store_bytes);
            }
        }
    }
    for (s64 i = 0; i < count; ++i) {
        if (entries[i].store_bytes == 0) log_free_line(entries[i].line);
        entries[i] = Log_Entry{};
    }
}

std::string_view log_copy_line(std::string_view line) {
    log_assert_line_valid(line, "log_copy_line input");
    if (line.empty()) return {};
    char* bytes = static_cast<char*>(std::malloc(line.size()));
    if (!bytes) fatal_assertion("Out of memory copying a log line of % bytes.", line.size());
    std::memcpy(bytes, line.data(), line.size());
    std::string_view copy(bytes, line.size());
    log_assert_line_valid(copy, "log_copy_line result");
    return copy;
}

void log_free_line(std::string_view line) {
    log_assert_line_valid(line, "log_free_line");
    if (line.data()) std::free(const_cast<char*>(line.data()));
}

void log_ring_fallback_write(std::string_view line, u32 destinations, bool to_stderr) {
    if (destinations & LOG_TO_CONSOLE) log_console_write(line, to_stderr);
}

void log_ring_enqueue(std::string_view line, u32 destinations, bool to_stderr) {
    log_assert_line_valid(line, "log_ring_enqueue input");
    if (log_ring_try_enqueue_line(log_ring_transport, line, destinations, to_stderr) == Log_Ring_Enqueue_Result::CLOSED) {
        log_ring_fallback_write(line, destinations, to_stderr);
    }
}

namespace {

std::string_view hex(u64 value) {
    char digits[2 + 16];
    int n = 0;
    digits[n++] = '0';
    digits[n++] = 'x';
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        u32 nibble = u32(value >> shift) & 0xF;
        if (nibble == 0 && !started && shift != 0) continue;
        started = true;
        digits[n++] = "0123456789ABCDEF"[nibble];
    }
    return context().temporary_storage.copy(std::string_view(digits, std::size_t(n)));
}

}  // namespace

void log_assert_entry_valid(const Log_Entry& entry, std::string_view stage) {
    if (entry.canary != LOG_ENTRY_CANARY) {
        fatal_assertion("Invalid log entry canary at %: expected=% got=%", stage, hex(LOG_ENTRY_CANARY), hex(entry.canary));
    }
    log_assert_line_valid(entry.line, stage);
}
