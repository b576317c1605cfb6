#include "definitions/logger.h"

#include "definitions/console_closing.h"

#include <cerrno>
#include <climits>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <poll.h>
#include <unistd.h>

u32 log_topic_mask = 0;
Log_Async_Sink log_async_sink = nullptr;
Log_Critical_Sink log_critical_sink = nullptr;
Log_External_Sink log_external_sink = nullptr;
Log_Exit_Hook log_exit_hook = nullptr;
std::atomic<Log_Output_Level> log_file_level{Log_Output_Level::DEBUG};
std::atomic<Log_Output_Level> log_console_level{Log_Output_Level::DEBUG};

namespace {

std::mutex console_lock;
// Guarded by `console_lock`: per stream (standard output, standard error), whether its last line found
// it not reading, whether that was because it is closed, and the lines it did not take since the count
// was last taken; and whether a console found closed has not been reported yet.
bool console_stalled[2] = {false, false};
bool console_closed[2] = {false, false};
s64 console_lost_lines = 0;
bool console_closed_unreported = false;

// A stream whose reader is gone (the service manager's pipe closed) or whose descriptor is bad is one
// long stall: it is offered lines without waiting from here on, its lost lines are counted in one report
// when it takes lines again, and its closing is reported once, not for every line it refuses. Standard
// output and standard error on one pipe close together and make one closing.
void console_mark_closed(std::size_t stream) {
    if (!console_closed[0] && !console_closed[1]) console_closed_unreported = true;
    console_closed[stream] = true;
    console_stalled[stream] = true;
}

// Writes the bytes without waiting longer than LOG_CONSOLE_WAIT_MS at a time for the console to take
// them, and without waiting at all while the stream is stalled. Runs of at most PIPE_BUF bytes are
// written once the descriptor reports room, so a pipe takes each run without blocking (a write of at most
// PIPE_BUF bytes into a pipe that has room is taken whole).
// `bytes` is left holding what was not written.
bool console_write_bounded(bool to_stderr, std::string_view& bytes) {
    const std::size_t stream = to_stderr ? 1 : 0;
    const int fd = to_stderr ? STDERR_FILENO : STDOUT_FILENO;
    bool& stalled = console_stalled[stream];
    while (!bytes.empty()) {
        pollfd ready = {fd, POLLOUT, 0};
        int count = ::poll(&ready, 1, stalled ? 0 : LOG_CONSOLE_WAIT_MS);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (count == 0) {
            stalled = true;
            return false;
        }
        // A closed reader or a bad descriptor: the write can only fail.
        if (ready.revents & (POLLERR | POLLNVAL)) {
            console_mark_closed(stream);
            return false;
        }
        std::size_t run = bytes.size() < PIPE_BUF ? bytes.size() : PIPE_BUF;
        // A run of several lines ends where a line ends, so that a console that stops reading mid-run
        // was handed whole lines only; a single line longer than a run is cut as before.
        if (run < bytes.size()) {
            const void* last_newline = memrchr(bytes.data(), '\n', run);
            if (last_newline) run = static_cast<std::size_t>(static_cast<const char*>(last_newline) - bytes.data()) + 1;
        }
        ssize_t written = ::write(fd, bytes.data(), run);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            console_mark_closed(stream);
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    stalled = false;
    console_closed[stream] = false;
    return true;
}

struct Topic_Prefix {
    u32 bit;
    std::string_view prefix;
};

// Pathfinding is tested before Test; every other topic in ascending bit order.
constexpr Topic_Prefix topic_prefixes[] = {
    {LOG_TOPIC_FONT, "[Font] "},
    {LOG_TOPIC_RENDERER, "[Renderer] "},
    {LOG_TOPIC_SHADER, "[Shader] "},
    {LOG_TOPIC_NETWORK, "[Network] "},
    {LOG_TOPIC_UI, "[UI] "},
    {LOG_TOPIC_CONTENT, "[Content] "},
    {LOG_TOPIC_DATABASE, "[Database] "},
    {LOG_TOPIC_TASKS, "[Tasks] "},
    {LOG_TOPIC_PERF, "[Perf] "},
    {LOG_TOPIC_ITEMS, "[Items] "},
    {LOG_TOPIC_BUILD, "[Build] "},
    {LOG_TOPIC_PATHFINDING, "[Pathfinding] "},
    {LOG_TOPIC_TEST, "[Test] "},
};

}  // namespace

void log_write_all(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

namespace {

constexpr std::string_view output_level_names[] = {"error", "warning", "info", "verbose", "debug"};

}  // namespace

std::string_view log_output_level_name(Log_Output_Level level) {
    std::size_t index = static_cast<std::size_t>(level);
    return index < std::size(output_level_names) ? output_level_names[index] : std::string_view();
}

bool parse_log_output_level(std::string_view text, Log_Output_Level& level) {
    for (std::size_t i = 0; i < std::size(output_level_names); ++i) {
        if (text == output_level_names[i]) {
            level = static_cast<Log_Output_Level>(i);
            return true;
        }
    }
    return false;
}

Log_Output_Level log_line_output_level(Log_Flags common_flags) {
    if (common_flags & LOG_ERROR) return Log_Output_Level::ERROR;
    if (common_flags & LOG_WARNING) return Log_Output_Level::WARNING;
    if (common_flags & LOG_VERY_VERBOSE_ONLY) return Log_Output_Level::DEBUG;
    if (common_flags & LOG_VERBOSE_ONLY) return Log_Output_Level::VERBOSE;
    return Log_Output_Level::INFO;
}

void install_project_logger() {
    log_topic_mask = 0xFFFF;
    set_context_project_logger(context());
}

void set_context_project_logger(Context& ctx) {
    ctx.log_level = VERY_VERBOSE;
    ctx.logger = project_logger;
    ctx.logger_data = &log_topic_mask;
}

bool log_string_has_embedded_nul(std::string_view text) {
    return text.data() && std::memchr(text.data(), 0, text.size()) != nullptr;
}

bool log_validate_string(std::string_view text) {
    if (text.size() > LOG_LINE_LIMIT) return false;
    if (!text.empty() && !text.data()) return false;
    return !log_string_has_embedded_nul(text);
}

std::string_view log_clamp_string_for_release(std::string_view text) {
    if (!text.empty() && !text.data()) return {};
    if (text.size() > LOG_LINE_LIMIT) return text.substr(0, LOG_LINE_LIMIT);
    return text;
}

void log_assert_line_valid(std::string_view line, std::string_view stage) {
    if (log_validate_string(line)) return;
    fatal_assertion("Invalid log line at % count=% data=% embedded_nul=%", stage, line.size(),
                    static_cast<const void*>(line.data()), log_string_has_embedded_nul(line));
}

std::string_view log_format_line(std::string_view message, Log_Flags common_flags, u32 user_flags) {
    std::string_view level = (common_flags & LOG_ERROR)     ? "[Error] "
                             : (common_flags & LOG_WARNING) ? "[Warning] "
                                                            : "[Info] ";
    std::string_view topic;
    for (const Topic_Prefix& t : topic_prefixes) {
        if (user_flags & t.bit) {
            topic = t.prefix;
            break;
        }
    }
    bool ends_with_newline = !message.empty() && message.back() == '\n';
    // One allocation of the line's exact size: a statement's line is several hundred bytes, and growing a
    // buffer to it copied it several times over.
    const std::size_t size = level.size() + topic.size() + message.size() + (ends_with_newline ? 0 : 1);
    char* line = context().temporary_storage.allocate_array<char>(size);
    char* at = line;
    std::memcpy(at, level.data(), level.size());
    at += level.size();
    if (!topic.empty()) std::memcpy(at, topic.data(), topic.size());
    at += topic.size();
    if (!message.empty()) std::memcpy(at, message.data(), message.size());
    at += message.size();
    if (!ends_with_newline) *at = '\n';
    return std::string_view(line, size);
}

bool log_console_write(std::string_view line, bool to_stderr) {
    std::lock_guard lock(console_lock);
    bool taken = console_write_bounded(to_stderr, line);
    if (!taken) console_lost_lines += 1;
    return taken;
}

bool log_console_write_lines(std::string_view lines, bool to_stderr) {
    if (lines.empty()) return true;
    std::lock_guard lock(console_lock);
    std::string_view rest = lines;
    bool taken = console_write_bounded(to_stderr, rest);
    if (!taken) {
        // Every line that ends in the part not written; a last line without its newline counts too.
        s64 lost = 0;
        for (char c : rest) lost += c == '\n';
        if (!rest.empty() && rest.back() != '\n') lost += 1;
        console_lost_lines += lost;
    }
    return taken;
}

bool log_console_take_closing() {
    std::lock_guard lock(console_lock);
    bool closing = console_closed_unreported;
    console_closed_unreported = false;
    return closing;
}

s64 log_console_take_lost_lines(bool always) {
    std::lock_guard lock(console_lock);
    if (!always && (console_stalled[0] || console_stalled[1])) return 0;
    s64 lost = console_lost_lines;
    console_lost_lines = 0;
    return lost;
}

u32 project_logger_destinations(const Context& ctx, const void* logger_data, Log_Flags common_flags, u32 user_flags) {
    bool severe = common_flags & (LOG_WARNING | LOG_ERROR);
    if (!severe) {
        if (common_flags & LOG_VERY_VERBOSE_ONLY) {
            if (ctx.log_level < VERY_VERBOSE) return 0;
        } else if (common_flags & LOG_VERBOSE_ONLY) {
            if (ctx.log_level < VERBOSE) return 0;
        }
        u32 mask = logger_data ? (*static_cast<const u32*>(logger_data) & 0xFFFF) : 0;
        u32 topics = user_flags & LOG_TOPIC_BITS;
        if (topics != 0 && (topics & mask) == 0) return 0;
    }

    u32 destinations = user_flags & LOG_DESTINATION_BITS;
    if (destinations == 0) {
        destinations = (common_flags & LOG_TO_FILE_ONLY) ? LOG_TO_FILE : (LOG_TO_CONSOLE | LOG_TO_FILE);
    }
    if (user_flags & LOG_CRITICAL) return destinations;

    Log_Output_Level level = log_line_output_level(common_flags);
    if (level > log_file_level.load(std::memory_order_relaxed)) destinations &= ~LOG_TO_FILE;
    if (level > log_console_level.load(std::memory_order_relaxed)) destinations &= ~LOG_TO_CONSOLE;
    return destinations;
}

bool log_line_wanted(Log_Flags common_flags, u32 user_flags) {
    const Context& ctx = context();
    if (!ctx.logger) return false;
    if (ctx.logger != project_logger) return true;
    return project_logger_destinations(ctx, ctx.logger_data, common_flags, user_flags) != 0;
}

void project_logger(Context& ctx, std::string_view message, void* logger_data, const Log_Info& info) {
    if (message.empty()) return;
    message = log_clamp_string_for_release(message);

    u32 destinations = project_logger_destinations(ctx, logger_data, info.common_flags, info.user_flags);
    if (destinations == 0) return;
    bool to_stderr = info.common_flags & LOG_ERROR;

    // Escaping can lengthen the message, so it is cut again afterwards.
    message = log_clamp_string_for_release(log_escape_embedded_nul(message));

    std::string_view line = log_clamp_string_for_release(log_format_line(message, info.common_flags, info.user_flags));

    if (info.user_flags & LOG_CRITICAL) {
        if (log_critical_sink) log_critical_sink(line, to_stderr);
        else log_console_write(line, to_stderr);
    } else if (log_async_sink) {
        u32 local = destinations & (LOG_TO_CONSOLE | LOG_TO_FILE);
        if (local != 0) log_async_sink(line, local, to_stderr);
    } else if (destinations & LOG_TO_CONSOLE) {
        log_console_write(line, to_stderr);
    }

    if (log_external_sink && (destinations & LOG_TO_EXTERNAL)) log_external_sink(line, info, destinations);
}

std::string_view log_escape_embedded_nul(std::string_view text) {
    if (!log_string_has_embedded_nul(text)) return text;
    Format_Buffer escaped(context().temporary_storage);
    for (char c : text) {
        if (c == '\0') escaped.append("\\0");
        else escaped.push(c);
    }
    return escaped.view();
}

void log_message(std::string_view message, Log_Flags common_flags, u32 user_flags, std::source_location location) {
    if (message.empty()) return;
    Context& ctx = context();
    if (!ctx.logger) return;
    Log_Info info;
    info.source_identifier = ctx.log_source_identifier;
    info.location = location;
    info.common_flags = common_flags;
    info.user_flags = user_flags;
    ctx.logger(ctx, message, ctx.logger_data, info);
}

void log_drain_and_exit(int code) {
    if (log_exit_hook) log_exit_hook();
    std::fflush(nullptr);
    std::_Exit(code);
}

void fatal_assertion_message(std::string_view message) {
    log_message(message, LOG_ERROR, LOG_CRITICAL);
    if (log_exit_hook) log_exit_hook();
    std::abort();
}

namespace {

[[noreturn]] void log_terminate() {
    // A throw from inside the drain must not come back here. Another thread ending the same way waits in
    // the exit hook while the first one drains.
    thread_local bool terminating = false;
    if (terminating) std::abort();
    terminating = true;
    // The thread may be one the project did not start (a library's), without a logger of its own.
    if (!context().logger) set_context_project_logger(context());
    if (std::type_info* type = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        std::string_view name = context().temporary_storage.copy(std::string_view(demangled ? demangled : type->name()));
        std::free(demangled);
        std::string_view what;
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& exception) {
            what = context().temporary_storage.copy(std::string_view(exception.what()));
        } catch (...) {
        }
        log(LOG_ERROR, LOG_CRITICAL, "Terminating on an uncaught exception %: %", name, what);
    } else {
        log(LOG_ERROR, LOG_CRITICAL, "Terminating: std::terminate was called without an exception.");
    }
    if (log_exit_hook) log_exit_hook();
    std::abort();
}

}  // namespace

void install_terminate_logging() { std::set_terminate(log_terminate); }
