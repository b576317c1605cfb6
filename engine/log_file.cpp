#include "engine/log_file.h"

#include "definitions/logger.h"
#include "engine/log_ring.h"
#include "engine/paths.h"
#include "engine/platform/local_time.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int LOG_FILE_NUMBER_LIMIT = 9999;

struct Log_File_State {
    // Read and written under `file_write_mutex`, so that a critical line and a worker line never
    // interleave and no line is written into a closing file.
    int fd = -1;
    // Read by the critical sink on any thread.
    std::atomic<bool> is_open{false};
    std::string_view log_name;
    std::thread worker;
};

Log_File_State log_file_state;
std::mutex file_write_mutex;
// Serialises opening and closing: the exit hook may close the log from any thread.
std::mutex file_state_mutex;
// While set, the worker waits at the start of its next pass.
std::mutex worker_pause_mutex;
std::condition_variable worker_pause_changed;
bool worker_paused = false;

thread_local bool is_log_worker_thread = false;
// Which opening of the log a worker serves, and which one is current (under `file_write_mutex`): a worker
// that closing had to leave behind must never write into a file opened after it.
thread_local u64 worker_file_generation = 0;
u64 file_generation = 0;

// How long closing waits for the worker to write what is queued before it closes the file without it.
constexpr f64 LOG_CLOSE_WAIT_SECONDS = 2.0;

// The generation of the last worker that finished, set by the worker as its last act under
// `worker_done_mutex`; closing waits for its own worker's a bounded time.
// Never destroyed: a worker that closing left behind may still signal them while the process exits.
std::mutex& worker_done_mutex = *new std::mutex;
std::condition_variable& worker_done_changed = *new std::condition_variable;
u64 worker_done_generation = 0;

void log_file_write(std::string_view line, bool flush) {
    std::lock_guard lock(file_write_mutex);
    if (log_file_state.fd < 0) return;
    if (is_log_worker_thread && worker_file_generation != file_generation) return;
    // A failing disk loses lines silently; the server runs on.
    log_write_all(log_file_state.fd, line);
    if (flush) fdatasync(log_file_state.fd);
}

void append_padded(std::string& out, s32 value, int width) {
    std::string digits = std::to_string(value);
    for (int i = int(digits.size()); i < width; i++) out += '0';
    out += digits;
}

std::string date_of(const Local_Time& t) {
    std::string out = std::to_string(t.year);
    out += '-';
    append_padded(out, t.month, 2);
    out += '-';
    append_padded(out, t.day, 2);
    return out;
}

bool path_exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The first free number from `first_number` on, or 0 when none is left.
int find_free_number(std::string_view folder, std::string_view log_name, std::string_view date, int first_number,
                     std::string& path) {
    for (int number = first_number; number <= LOG_FILE_NUMBER_LIMIT; number++) {
        std::string name(log_name);
        name += '_';
        name += date;
        name += '_';
        append_padded(name, number, 3);
        name += ".log";
        path = path_join(folder, name);
        if (!path_exists(path)) return number;
    }
    path.clear();
    return 0;
}

void log_worker_report_drops(s64 count, bool suppress_console) {
    if (count == 0) return;
    std::string_view report = tprint("[Warning] [Logging] dropped % async log line(s) because the queue was full.\n", count);
    if (!suppress_console) log_console_write(report, true);
    log_file_write(report, false);
}

// One report per stall of the console: while a console stream is still not reading, its count keeps
// growing, and the report comes once it reads again, or at closing.
void log_worker_report_console_losses(bool closing) {
    s64 lost = log_console_take_lost_lines(closing);
    if (lost == 0) return;
    log_file_write(tprint("[Warning] [Logging] the console did not take % log line(s); they were written to the log file only.\n", lost),
                   false);
}

// True on a worker that closing left behind once the log has been opened again. Until then it still
// drains the ring (its file writes go nowhere), so that the next opening finds the ring empty.
bool worker_is_stale() {
    std::lock_guard lock(file_write_mutex);
    return worker_file_generation != file_generation && log_file_state.fd >= 0;
}

// `log_name` is handed over rather than read from the state, which closing resets even while a worker
// it had to leave behind still runs.
void log_worker_proc(Context_Handover handover, u64 generation, std::string_view log_name) {
    adopt_context(handover);
    is_log_worker_thread = true;
    worker_file_generation = generation;
    Log_Ring_Transport& transport = log_ring_transport;
    for (;;) {
        transport.wake.acquire();
        {
            std::unique_lock pause(worker_pause_mutex);
            worker_pause_changed.wait(pause, [] { return !worker_paused; });
        }
        if (worker_is_stale()) {
            // Closing left this worker behind and the log has been opened again: the ring and its wake
            // belong to the new worker now, so the wake just taken is handed back and this one ends.
            transport.wake.release();
            return;
        }

        bool suppress_console;
        {
            std::lock_guard lock(transport.ring.mutex);
            suppress_console = transport.suppress_console;
        }

        Log_Entry entry;
        while (log_ring_try_dequeue(transport, entry)) {
            log_assert_entry_valid(entry, "log_worker_proc");
            // The file first: a console that is slow or not reading at all never holds a line back from it.
            if (entry.destination_flags & LOG_TO_FILE) log_file_write(entry.line, false);
            if ((entry.destination_flags & LOG_TO_CONSOLE) && !suppress_console) {
                log_console_write(entry.line, entry.to_standard_error);
            }
            log_free_line(entry.line);
            entry = Log_Entry{};
        }

        s64 dropped;
        bool stop;
        bool ring_has_entries;
        {
            std::lock_guard lock(transport.ring.mutex);
            dropped = transport.dropped_count;
            transport.dropped_count = 0;
            stop = transport.stop_requested;
            suppress_console = transport.suppress_console;
            ring_has_entries = transport.ring.entry_count > 0;
        }
        log_worker_report_drops(dropped, suppress_console);
        log_worker_report_console_losses(false);
        end_thread_work_unit();
        if (stop && !ring_has_entries) break;
    }
    log_worker_report_console_losses(true);
    log_file_write(tprint("=== % log closed at % ===\n", log_name, log_date_time_string()), true);
    end_thread_work_unit();
    {
        std::lock_guard lock(worker_done_mutex);
        worker_done_generation = generation;
    }
    worker_done_changed.notify_all();
}

}  // namespace

std::string log_date_string() { return date_of(local_time_now()); }

std::string log_date_time_string() {
    Local_Time t = local_time_now();
    std::string out = date_of(t);
    out += 'T';
    append_padded(out, t.hour, 2);
    out += ':';
    append_padded(out, t.minute, 2);
    out += ':';
    append_padded(out, t.second, 2);
    out += '.';
    append_padded(out, t.millisecond, 3);
    return out;
}

std::string log_file_session_filename(std::string_view folder, std::string_view log_name) {
    std::string path;
    find_free_number(folder, log_name, log_date_string(), 1, path);
    return path;
}

bool log_file_is_open() { return log_file_state.is_open.load(); }

bool log_file_open(std::string_view log_name) {
    std::unique_lock state_lock(file_state_mutex);
    if (log_file_state.is_open) return true;

    // Anything already at the path, a file included, counts as the folder.
    std::string folder = game_path("logs");
    if (!path_exists(folder)) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            state_lock.unlock();
            // Not a network event: these lines carry no topic. The cause goes in a line of its own.
            log(LOG_WARNING, "Could not create logs directory at %.", folder);
            log(LOG_WARNING, "Logs directory %: % (errno %); logging to the console only.", folder, error.message(), error.value());
            return false;
        }
    }

    // The file is created exclusively: another server started from the same install may take the
    // same free number between the look and the create, and must never share or truncate our file.
    std::string date = log_date_string();
    std::string path;
    int fd = -1;
    for (int number = 1;;) {
        number = find_free_number(folder, log_name, date, number, path);
        if (number == 0) {
            state_lock.unlock();
            log(LOG_WARNING, "Could not find an unused log filename for %.", log_name);
            return false;
        }
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) break;
        if (errno == EEXIST) {
            number++;
        } else if (errno != EINTR) {
            const int open_errno = errno;
            state_lock.unlock();
            log(LOG_WARNING, "Could not open log file %.", path);
            log(LOG_WARNING, "Log file %: % (errno %); logging to the console only.", path, std::strerror(open_errno), open_errno);
            return false;
        }
    }

    u64 generation;
    {
        std::lock_guard lock(file_write_mutex);
        log_file_state.fd = fd;
        generation = ++file_generation;
    }
    log_file_state.log_name = log_name;
    log_ring_transport_init(log_ring_transport);
    while (log_ring_transport.wake.try_acquire()) {
    }

    log_file_write(tprint("=== % log started at % ===\n", log_name, log_date_time_string()), false);

    try {
        log_file_state.worker = std::thread(log_worker_proc, context_handover(), generation, log_name);
    } catch (const std::system_error&) {
        state_lock.unlock();
        fatal_assertion("log worker thread_init failed");
    }
    log_file_state.is_open = true;
    {
        std::lock_guard lock(log_ring_transport.ring.mutex);
        log_ring_transport.accepting = true;
    }
    if (!log_async_sink) log_async_sink = log_ring_enqueue;
    if (!log_critical_sink) log_critical_sink = log_write_critical_line_sync;
    if (!log_exit_hook) log_exit_hook = log_file_drain_for_exit;
    return true;
}

void log_file_close(bool echo_to_console) {
    std::lock_guard state_lock(file_state_mutex);
    if (!log_file_state.is_open) return;
    {
        std::lock_guard lock(log_ring_transport.ring.mutex);
        log_ring_transport.accepting = false;
        log_ring_transport.suppress_console = !echo_to_console;
        log_ring_transport.stop_requested = true;
        log_ring_transport.wake.release();
    }
    log_file_state.is_open = false;
    u64 generation;
    {
        std::lock_guard lock(file_write_mutex);
        generation = file_generation;
    }
    bool finished;
    {
        std::unique_lock lock(worker_done_mutex);
        finished = worker_done_changed.wait_for(lock, std::chrono::duration<f64>(LOG_CLOSE_WAIT_SECONDS),
                                                [generation] { return worker_done_generation == generation; });
    }
    if (finished) {
        log_file_state.worker.join();
    } else {
        // The worker is stuck (a disk that does not answer, a worker held by a test): the process must
        // still be able to end, so the file is closed without it, saying what it still held. The worker
        // is left to finish on its own; it finds the file closed and writes nothing more.
        s64 queued;
        {
            std::lock_guard lock(log_ring_transport.ring.mutex);
            queued = log_ring_transport.ring.entry_count;
        }
        log_file_write(tprint("[Warning] [Logging] closed the log without the log worker after % s; % queued log line(s) were not written.\n",
                              LOG_CLOSE_WAIT_SECONDS, queued),
                       false);
        log_file_write(tprint("=== % log closed at % ===\n", log_file_state.log_name, log_date_time_string()), true);
        log_file_state.worker.detach();
    }
    {
        std::lock_guard lock(file_write_mutex);
        ::close(log_file_state.fd);
        log_file_state.fd = -1;
        file_generation++;
    }
    log_file_state.log_name = {};
    log_file_state.worker = std::thread();
}

void log_write_critical_line_sync(std::string_view line, bool to_stderr) {
    if (line.empty()) return;
    // The file first, as the worker does: a console that is not reading never delays the line there.
    if (log_file_state.is_open) log_file_write(line, true);
    log_console_write(line, to_stderr);
}

void log_file_drain_for_exit() {
    // The worker cannot wait for itself to finish, and a failure inside the drain must not start it again.
    thread_local bool draining = false;
    if (is_log_worker_thread || draining) return;
    draining = true;
    // A second thread on its way out waits here for good: the first one ends the process after the drain.
    static std::mutex& exit_mutex = *new std::mutex;
    exit_mutex.lock();
    log_file_close(true);
}

void log_worker_pause() {
    std::lock_guard lock(worker_pause_mutex);
    worker_paused = true;
}

void log_worker_resume() {
    {
        std::lock_guard lock(worker_pause_mutex);
        worker_paused = false;
    }
    worker_pause_changed.notify_all();
}
