#include "engine/log_file.h"

#include "definitions/console_closing.h"
#include "definitions/logger.h"
#include "engine/log_ring.h"
#include "engine/paths.h"
#include "engine/platform/local_time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Past 9999 a day's numbers grow a digit wider rather than run out: a busy day with a small bound may
// begin more files than that, and the server must still move on to a next file. The limit keeps a
// number within an int; a day reaches it only by a name put there by hand.
constexpr int LOG_FILE_NUMBER_LIMIT = 999999999;
constexpr std::size_t LOG_FILE_NUMBER_MAX_DIGITS = 9;

struct Log_File_State {
    // Read and written under `file_write_mutex`, so that a critical line and a worker line never
    // interleave and no line is written into a closing file.
    int fd = -1;
    // Under `file_write_mutex` too: where the files are, the path of the open one, what it holds so
    // far and the size at which the worker moves on to the next.
    std::string folder;
    std::string path;
    s64 bytes_in_file = 0;
    s64 rotate_at = 0;
    // Read by the critical sink on any thread.
    std::atomic<bool> is_open{false};
    std::string_view log_name;
    std::thread worker;
};

Log_File_State log_file_state;
std::mutex file_write_mutex;
// Under `file_write_mutex`.
Log_File_Limits file_limits;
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

// How long the worker lets lines gather after a wake-up before it takes them: far below what anyone
// reading a log would notice, and longer than a frame, so that the runs of lines of a frame (the answers
// the pump collects at its start, the statements its flush writes at its end) make one wake-up rather than
// one each. A ring filling up ends the wait early (LOG_RING_HURRY_COUNT), and so does closing.
constexpr std::chrono::microseconds LOG_WORKER_GATHER{20000};

// The most lines the worker takes from the ring at once.
constexpr s64 LOG_WORKER_TAKE = 256;

// How long closing waits for the worker to write what is queued before it closes the file without it.
constexpr f64 LOG_CLOSE_WAIT_SECONDS = 2.0;

// The generation of the last worker that finished, set by the worker as its last act under
// `worker_done_mutex`; closing waits for its own worker's a bounded time.
// Never destroyed: a worker that closing left behind may still signal them while the process exits.
std::mutex& worker_done_mutex = *new std::mutex;
std::condition_variable& worker_done_changed = *new std::condition_variable;
u64 worker_done_generation = 0;

// With `file_write_mutex` held.
void log_file_write_locked(std::string_view line, bool flush) {
    if (log_file_state.fd < 0) return;
    if (is_log_worker_thread && worker_file_generation != file_generation) return;
    // A failing disk loses lines silently; the server runs on.
    log_write_all(log_file_state.fd, line);
    log_file_state.bytes_in_file += static_cast<s64>(line.size());
    if (flush) fdatasync(log_file_state.fd);
}

void log_file_write(std::string_view line, bool flush) {
    std::lock_guard lock(file_write_mutex);
    log_file_write_locked(line, flush);
}

bool level_keeps(Log_Output_Level line_level, const std::atomic<Log_Output_Level>& destination_level) {
    return line_level <= destination_level.load(std::memory_order_relaxed);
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

// Reads a name this log gives its files, "<name>_YYYY-MM-DD_<3 to 9 digits>.log"; false for any other.
bool parse_log_file_name(std::string_view name, std::string_view log_name, std::string_view& date, int& number) {
    if (name.size() <= log_name.size() + 1 || name.substr(0, log_name.size()) != log_name || name[log_name.size()] != '_') {
        return false;
    }
    std::string_view rest = name.substr(log_name.size() + 1);
    if (rest.size() < 10 + 1 + 3 + 4 || rest.substr(rest.size() - 4) != ".log" || rest[10] != '_') return false;
    date = rest.substr(0, 10);
    for (std::size_t i = 0; i < date.size(); i++) {
        bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
    }
    std::string_view digits = rest.substr(11, rest.size() - 11 - 4);
    if (digits.size() < 3 || digits.size() > LOG_FILE_NUMBER_MAX_DIGITS) return false;
    number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return true;
}

// The highest number that anything in the folder bears under the log's name and the date, 0 for none.
int highest_log_file_number(std::string_view folder, std::string_view log_name, std::string_view date) {
    int highest = 0;
    DIR* dir = opendir(std::string(folder).c_str());
    if (!dir) return highest;
    while (dirent* entry = readdir(dir)) {
        std::string_view entry_date;
        int number = 0;
        if (parse_log_file_name(entry->d_name, log_name, entry_date, number) && entry_date == date) highest = std::max(highest, number);
    }
    closedir(dir);
    return highest;
}

// The first free number after every number the day's files already bear: the numbers of a log follow
// the order its files were begun in, also once the oldest have been removed and left gaps below. Only a
// name at the very last number (put there by hand) leaves nothing above it; the first gap below is
// taken then, so that the server still has a file.
int next_log_file_number(std::string_view folder, std::string_view log_name, std::string_view date, std::string& path) {
    int number = find_free_number(folder, log_name, date, highest_log_file_number(folder, log_name, date) + 1, path);
    if (number == 0) number = find_free_number(folder, log_name, date, 1, path);
    return number;
}

// Creates the next "<name>_<date>_<number>.log" of the folder, exclusively: another server started from
// the same install may take the same free number between the look and the create, and must never share
// or truncate our file. The descriptor, or -1 with `error` set (0 when no number is left).
int create_log_file(std::string_view folder, std::string_view log_name, std::string_view date, std::string& path, int& error) {
    for (int number = next_log_file_number(folder, log_name, date, path);;) {
        if (number == 0) {
            error = 0;
            return -1;
        }
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        if (errno == EEXIST) {
            number = find_free_number(folder, log_name, date, number + 1, path);
        } else if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
}

struct Numbered_Log_File {
    std::string date;
    int number = 0;
    std::string path;
};

// The files of the folder that bear a name this log gives its files: "<name>_YYYY-MM-DD_<3 to 9 digits>.log",
// regular files only. Anything else there is not the log's to remove.
std::vector<Numbered_Log_File> numbered_log_files(std::string_view folder, std::string_view log_name) {
    std::vector<Numbered_Log_File> files;
    DIR* dir = opendir(std::string(folder).c_str());
    if (!dir) return files;
    while (dirent* entry = readdir(dir)) {
        std::string_view date;
        int number = 0;
        if (!parse_log_file_name(entry->d_name, log_name, date, number)) continue;
        std::string path = path_join(folder, entry->d_name);
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        files.push_back({std::string(date), number, std::move(path)});
    }
    closedir(dir);
    return files;
}

// A line of the log's own, written beside the logger's lines rather than through the logger.
struct Own_Line {
    std::string text;
    Log_Output_Level level = Log_Output_Level::INFO;
};

// Removes the oldest files of the log (by date, then number) until at most `max_files` remain, the open
// one counted and never removed. Returns one line per file removed, or the line of a removal that
// failed, after which nothing more is tried until the next file is opened.
std::vector<Own_Line> remove_oldest_log_files(std::string_view folder, std::string_view log_name,
                                              std::string_view open_path, s64 max_files) {
    std::vector<Own_Line> lines;
    std::vector<Numbered_Log_File> files = numbered_log_files(folder, log_name);
    std::sort(files.begin(), files.end(), [](const Numbered_Log_File& a, const Numbered_Log_File& b) {
        return a.date != b.date ? a.date < b.date : a.number < b.number;
    });
    s64 kept = static_cast<s64>(files.size());
    for (const Numbered_Log_File& file : files) {
        if (kept <= max_files) break;
        if (file.path == open_path) continue;
        if (::unlink(file.path.c_str()) != 0) {
            lines.push_back({sprint("[Warning] [Logging] could not remove the old log file %: %.\n", file.path, std::strerror(errno)),
                             Log_Output_Level::WARNING});
            break;
        }
        kept--;
        lines.push_back({sprint("[Info] [Logging] removed the old log file % to keep at most % log files.\n", file.path, max_files),
                         Log_Output_Level::INFO});
    }
    return lines;
}

// Writes an own line to the open file and hands it back for the console when the level of each keeps
// it; with `file_write_mutex` held, so the console part is written once the lock is let go.
void own_line_locked(Own_Line line, std::vector<std::string>& console_lines) {
    if (level_keeps(line.level, log_file_level)) log_file_write_locked(line.text, false);
    if (level_keeps(line.level, log_console_level)) console_lines.push_back(std::move(line.text));
}

// Moves on to the next file once the open one has reached its bound: the closing line ends it, the next
// free number is opened with its opening line, and the oldest files beyond the count are removed. When
// no next file can be made the lines go on into the open one, and the next try comes after another
// bound's worth.
void log_file_rotate_if_full(std::string_view log_name, std::vector<std::string>& console_lines) {
    {
        std::lock_guard lock(file_write_mutex);
        Log_File_State& state = log_file_state;
        if (state.fd < 0 || worker_file_generation != file_generation) return;
        if (state.bytes_in_file < state.rotate_at) return;
        std::string path;
        int error = 0;
        int next = create_log_file(state.folder, log_name, log_date_string(), path, error);
        if (next < 0) {
            state.rotate_at = state.bytes_in_file + file_limits.max_bytes;
            std::string line = error == 0
                ? sprint("[Warning] [Logging] no unused log file name is left for %; the log goes on in %.\n", log_name, state.path)
                : sprint("[Warning] [Logging] could not open the next log file %: %; the log goes on in %.\n", path,
                         std::strerror(error), state.path);
            own_line_locked({std::move(line), Log_Output_Level::WARNING}, console_lines);
        } else {
            log_file_write_locked(tprint("=== % log closed at % ===\n", log_name, log_date_time_string()), true);
            ::close(state.fd);
            state.fd = next;
            state.path = path;
            state.bytes_in_file = 0;
            state.rotate_at = file_limits.max_bytes;
            log_file_write_locked(tprint("=== % log started at % ===\n", log_name, log_date_time_string()), false);
            for (Own_Line& line : remove_oldest_log_files(state.folder, log_name, state.path, file_limits.max_files)) {
                own_line_locked(std::move(line), console_lines);
            }
        }
    }
}

// The file lines of one pass of the worker, written as one write per run rather than one per line: a
// debug log writes some thousand lines a second, and a system call each was most of what the worker cost.
// A run ends at a bound, so a pass over a full ring never holds much, and where the open file reaches the
// size at which it moves on to the next, so that each file still ends after the line that filled it.
struct File_Batch {
    static constexpr std::size_t FLUSH_BYTES = 64 * 1024;
    std::string text;
    // What the open file takes before it is due to move on, as of the last write; read again after each.
    s64 room = 0;

    void read_room() {
        std::lock_guard lock(file_write_mutex);
        room = log_file_state.fd < 0 ? INT64_MAX : log_file_state.rotate_at - log_file_state.bytes_in_file;
    }
    // True when the line filled the open file: the caller writes the run and lets the file move on.
    bool add(std::string_view line) {
        text.append(line);
        room -= static_cast<s64>(line.size());
        if (room <= 0) return true;
        if (text.size() >= FLUSH_BYTES) flush();
        return false;
    }
    void flush() {
        if (text.empty()) return;
        {
            std::lock_guard lock(file_write_mutex);
            log_file_write_locked(text, false);
            room = log_file_state.fd < 0 ? INT64_MAX : log_file_state.rotate_at - log_file_state.bytes_in_file;
        }
        text.clear();
    }
};

// The console lines of one pass of the worker, written as one write per run of lines to the same stream:
// a write per line made the console most of what a line cost. A run ends where the stream changes, so
// standard output and standard error keep the order of the lines between them, and at a bound, so a pass
// over a full ring never holds much. The file's lines gathered so far are written first, so that a
// console that is slow or not reading never holds a line back from the file.
struct Console_Batch {
    static constexpr std::size_t FLUSH_BYTES = 64 * 1024;
    File_Batch& file;
    std::string text;
    bool to_stderr = false;

    explicit Console_Batch(File_Batch& file_lines) : file(file_lines) {}

    void add(std::string_view line, bool line_to_stderr) {
        if (!text.empty() && to_stderr != line_to_stderr) flush();
        to_stderr = line_to_stderr;
        text.append(line);
        if (text.size() >= FLUSH_BYTES) flush();
    }
    void flush() {
        file.flush();
        if (text.empty()) return;
        log_console_write_lines(text, to_stderr);
        text.clear();
    }
};

void log_worker_report_drops(s64 count, bool suppress_console) {
    if (count == 0) return;
    std::string_view report = tprint("[Warning] [Logging] dropped % async log line(s) because the queue was full.\n", count);
    if (!suppress_console && level_keeps(Log_Output_Level::WARNING, log_console_level)) log_console_write(report, true);
    if (level_keeps(Log_Output_Level::WARNING, log_file_level)) log_file_write(report, false);
}

// One report per stall of the console: while a console stream is still not reading, its count keeps
// growing, and the report comes once it reads again, or at closing. A console found closed (the service
// manager's pipe gone) is one stall too, said once when it is found.
void log_worker_report_console_losses(bool closing) {
    if (log_console_take_closing() && level_keeps(Log_Output_Level::WARNING, log_file_level)) {
        log_file_write("[Warning] [Logging] the console was closed; log lines are written to the log file only until it takes them again.\n",
                       false);
    }
    s64 lost = log_console_take_lost_lines(closing);
    if (lost == 0 || !level_keeps(Log_Output_Level::WARNING, log_file_level)) return;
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
    File_Batch file;
    Console_Batch console(file);
    std::vector<std::string> rotation_lines;
    std::vector<Log_Entry> taken_entries(LOG_WORKER_TAKE);
    Log_Entry* entries = taken_entries.data();
    // Whether the last pass took lines. While lines keep coming (a line or two every frame), the next pass
    // starts gathering at once instead of waiting to be woken: the first line after a pass would otherwise
    // wake the worker only for it to begin its gathering, taking the writing thread's core for nothing each
    // time. A pass that took nothing goes back to waiting for a line.
    bool lines_coming = false;
    for (;;) {
        const bool woken = !lines_coming;
        if (woken) transport.wake.acquire();
        {
            std::unique_lock pause(worker_pause_mutex);
            worker_pause_changed.wait(pause, [] { return !worker_paused; });
        }
        if (worker_is_stale()) {
            // Closing left this worker behind and the log has been opened again: the ring and its wake
            // belong to the new worker now, so a wake just taken is handed back and this one ends.
            if (woken) transport.wake.release();
            return;
        }

        bool suppress_console;
        bool stopping;
        {
            std::lock_guard lock(transport.ring.mutex);
            suppress_console = transport.suppress_console;
            stopping = transport.stop_requested;
        }
        // The first line of a run wakes the worker; the lines after it come within microseconds (a frame's
        // flush writes its statements' lines together). Waiting a moment lets the run gather, so the
        // worker wakes and writes once per run instead of once per line or two, which on a machine with
        // few cores takes a core from the frame each time. Closing does not wait, and ends a wait begun.
        if (!stopping) transport.hurry.try_acquire_for(LOG_WORKER_GATHER);
        // Wakes owed for lines that this pass takes are spent; one owed for a line that comes after the
        // ring is found empty stays, so a worker that then waits is woken for that line.
        while (transport.wake.try_acquire()) {
        }

        file.read_room();
        s64 taken_in_pass = 0;
        for (s64 taken; (taken = log_ring_try_dequeue_many(transport, entries, LOG_WORKER_TAKE)) > 0;) {
            taken_in_pass += taken;
            for (s64 i = 0; i < taken; ++i) {
                Log_Entry& entry = entries[i];
                log_assert_entry_valid(entry, "log_worker_proc");
                if (entry.destination_flags & LOG_TO_FILE) {
                    if (file.add(entry.line)) {
                        file.flush();
                        log_file_rotate_if_full(log_name, rotation_lines);
                        file.read_room();
                        if (!suppress_console) {
                            for (const std::string& line : rotation_lines) console.add(line, false);
                        }
                        rotation_lines.clear();
                    }
                }
                if ((entry.destination_flags & LOG_TO_CONSOLE) && !suppress_console) {
                    console.add(entry.line, entry.to_standard_error);
                }
            }
            // The batches hold copies of the lines, so their bytes go back to the ring at once.
            log_ring_release(transport, entries, taken);
        }
        console.flush();
        // Hurries left from this pass would cut the next run's gathering short for nothing.
        while (transport.hurry.try_acquire()) {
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
        lines_coming = taken_in_pass > 0;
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
    next_log_file_number(folder, log_name, log_date_string(), path);
    return path;
}

bool log_file_is_open() { return log_file_state.is_open.load(); }

void log_file_set_limits(const Log_File_Limits& limits) {
    std::lock_guard lock(file_write_mutex);
    file_limits = limits;
}

Log_File_Limits log_file_limits() {
    std::lock_guard lock(file_write_mutex);
    return file_limits;
}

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

    std::string path;
    int error = 0;
    int fd = create_log_file(folder, log_name, log_date_string(), path, error);
    if (fd < 0 && error == 0) {
        state_lock.unlock();
        log(LOG_WARNING, "Could not find an unused log filename for %.", log_name);
        return false;
    }
    if (fd < 0) {
        state_lock.unlock();
        log(LOG_WARNING, "Could not open log file %.", path);
        log(LOG_WARNING, "Log file %: % (errno %); logging to the console only.", path, std::strerror(error), error);
        return false;
    }

    u64 generation;
    std::vector<std::string> console_lines;
    {
        std::lock_guard lock(file_write_mutex);
        Log_File_State& state = log_file_state;
        state.fd = fd;
        state.folder = folder;
        state.path = path;
        state.bytes_in_file = 0;
        state.rotate_at = file_limits.max_bytes;
        generation = ++file_generation;
        log_file_write_locked(tprint("=== % log started at % ===\n", log_name, log_date_time_string()), false);
        for (Own_Line& line : remove_oldest_log_files(folder, log_name, path, file_limits.max_files)) {
            own_line_locked(std::move(line), console_lines);
        }
    }
    for (const std::string& line : console_lines) log_console_write(line, false);
    log_file_state.log_name = log_name;
    log_ring_transport_init(log_ring_transport);
    while (log_ring_transport.wake.try_acquire()) {
    }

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
        log_ring_transport.hurry.release();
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
        if (level_keeps(Log_Output_Level::WARNING, log_file_level)) {
            log_file_write(tprint("[Warning] [Logging] closed the log without the log worker after % s; % queued log line(s) were not written.\n",
                                  LOG_CLOSE_WAIT_SECONDS, queued),
                           false);
        }
        log_file_write(tprint("=== % log closed at % ===\n", log_file_state.log_name, log_date_time_string()), true);
        log_file_state.worker.detach();
    }
    {
        std::lock_guard lock(file_write_mutex);
        ::close(log_file_state.fd);
        log_file_state.fd = -1;
        log_file_state.folder.clear();
        log_file_state.path.clear();
        log_file_state.bytes_in_file = 0;
        log_file_state.rotate_at = 0;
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
