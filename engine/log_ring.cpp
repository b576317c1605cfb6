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

Log_Ring_Enqueue_Result log_ring_try_enqueue(Log_Ring_Transport& transport, const Log_Entry& entry) {
    std::lock_guard lock(transport.ring.mutex);
    if (!transport.accepting) return Log_Ring_Enqueue_Result::CLOSED;
    Ring_Push_Result push = thread_safe_ring_try_push_locked(transport.ring, entry);
    if (push.pushed) {
        // The worker only waits after finding the ring empty, so one release per empty-to-not-empty
        // change is enough and none is ever lost.
        if (push.was_empty) transport.wake.release();
        if (transport.ring.entry_count == LOG_RING_HURRY_COUNT) transport.hurry.release();
        return Log_Ring_Enqueue_Result::ENQUEUED;
    }
    transport.dropped_count++;
    return Log_Ring_Enqueue_Result::FULL;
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
    Log_Entry entry;
    entry.line = log_copy_line(line);
    entry.destination_flags = destinations;
    entry.to_standard_error = to_stderr;
    entry.canary = LOG_ENTRY_CANARY;
    switch (log_ring_try_enqueue(log_ring_transport, entry)) {
        case Log_Ring_Enqueue_Result::ENQUEUED:
            break;
        case Log_Ring_Enqueue_Result::FULL:
            log_free_line(entry.line);
            break;
        case Log_Ring_Enqueue_Result::CLOSED:
            log_free_line(entry.line);
            log_ring_fallback_write(line, destinations, to_stderr);
            break;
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
