#pragma once

#include "definitions/context.h"
#include "definitions/format.h"
#include "definitions/types.h"

#include <atomic>
#include <source_location>
#include <string_view>
#include <type_traits>

// Common flags of a log call.
enum Log_Flags : u32 {
    LOG_NONE = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_CONTENT = 4,
    LOG_TO_FILE_ONLY = 8,
    LOG_VERBOSE_ONLY = 16,
    LOG_VERY_VERBOSE_ONLY = 32,
    LOG_TOPIC_ONLY = 64,
};
constexpr Log_Flags operator|(Log_Flags a, Log_Flags b) { return Log_Flags(u32(a) | u32(b)); }

// User-flag bits: the low 16 bits are topics, the high bits choose how and where a line is written.
enum Log_Topic : u32 {
    LOG_TOPIC_FONT = 0x0001,
    LOG_TOPIC_RENDERER = 0x0002,
    LOG_TOPIC_SHADER = 0x0004,
    LOG_TOPIC_NETWORK = 0x0008,
    LOG_TOPIC_UI = 0x0010,
    LOG_TOPIC_CONTENT = 0x0020,
    LOG_TOPIC_DATABASE = 0x0040,
    LOG_TOPIC_TASKS = 0x0080,
    LOG_TOPIC_PERF = 0x0100,
    LOG_TOPIC_ITEMS = 0x0200,
    LOG_TOPIC_BUILD = 0x0400,
    LOG_TOPIC_TEST = 0x0800,
    LOG_TOPIC_PATHFINDING = 0x1000,
};

constexpr u32 LOG_TOPIC_BITS = 0xFFFF;
constexpr u32 LOG_CRITICAL = 0x08000000;
constexpr u32 LOG_TO_CONSOLE = 0x10000000;
constexpr u32 LOG_TO_FILE = 0x20000000;
constexpr u32 LOG_TO_EXTERNAL = 0x40000000;
constexpr u32 LOG_DESTINATION_BITS = LOG_TO_CONSOLE | LOG_TO_FILE | LOG_TO_EXTERNAL;

// Longest message and longest line, in bytes.
constexpr std::size_t LOG_LINE_LIMIT = 16384;

struct Log_Section;

struct Log_Info {
    u64 source_identifier = 0;
    std::source_location location;
    Log_Flags common_flags = LOG_NONE;
    u32 user_flags = 0;
    const Log_Section* section = nullptr;
};

using Log_Async_Sink = void (*)(std::string_view line, u32 destinations, bool to_stderr);
using Log_Critical_Sink = void (*)(std::string_view line, bool to_stderr);
using Log_External_Sink = void (*)(std::string_view line, const Log_Info& info, u32 destinations);

// Process-wide logger state, written on the main thread before other logging threads start.
extern u32 log_topic_mask;
extern Log_Async_Sink log_async_sink;
extern Log_Critical_Sink log_critical_sink;
extern Log_External_Sink log_external_sink;

// The lines an operator keeps in one destination, from the fewest to all of them; each level keeps the
// lines of the levels before it. A line's own level follows from its flags: LOG_ERROR, LOG_WARNING, no
// verbosity flag (INFO), LOG_VERBOSE_ONLY (VERBOSE), LOG_VERY_VERBOSE_ONLY (DEBUG, the lines written per
// statement or per step, which grow with the world rather than with what happens in it).
enum class Log_Output_Level : u8 {
    ERROR = 0,
    WARNING = 1,
    INFO = 2,
    VERBOSE = 3,
    DEBUG = 4,
};

// The levels of the log file and of the console. Both start at DEBUG, so that every line the thread's
// own level lets through is written until an operator's setting is applied; the server applies its
// configuration right after reading it.
extern std::atomic<Log_Output_Level> log_file_level;
extern std::atomic<Log_Output_Level> log_console_level;

// The level's name as an operator writes it ("error", "warning", "info", "verbose", "debug").
std::string_view log_output_level_name(Log_Output_Level level);
// The level a name stands for, compared whole and case-sensitively; false for any other text.
bool parse_log_output_level(std::string_view text, Log_Output_Level& level);
Log_Output_Level log_line_output_level(Log_Flags common_flags);

void install_project_logger();
void set_context_project_logger(Context& context);
void project_logger(Context& context, std::string_view message, void* logger_data, const Log_Info& info);

std::string_view log_format_line(std::string_view message, Log_Flags common_flags, u32 user_flags);
bool log_validate_string(std::string_view text);
std::string_view log_clamp_string_for_release(std::string_view text);
bool log_string_has_embedded_nul(std::string_view text);
void log_assert_line_valid(std::string_view line, std::string_view stage);

// Writes a whole line to standard error or standard output, under the process-wide console lock so that
// lines from different threads never interleave. A console that does not read (a pipe nobody drains, a
// stopped terminal) is waited for at most LOG_CONSOLE_WAIT_MS; after such a wait the stream counts as
// stalled and is only offered lines it can take at once, until it takes one again. A line the console
// did not take is counted (`log_console_take_lost_lines`) and the call returns false.
bool log_console_write(std::string_view line, bool to_stderr);

// `log_console_write` for a run of whole lines, each ending in a newline, written as one: the log worker
// gathers the console lines of a pass so the console costs one write per pass rather than one per line.
// Each line the console did not take (or took only part of) is counted as one lost line.
bool log_console_write_lines(std::string_view lines, bool to_stderr);

// How long a console line may wait for a console that is not reading, in milliseconds.
constexpr int LOG_CONSOLE_WAIT_MS = 100;

// The number of lines the console did not take since the last call that took the count. Unless `always`,
// the count is left in place (and 0 returned) while a console stream is still stalled, so that one
// report covers a whole stall.
s64 log_console_take_lost_lines(bool always);

// Writes every byte to the file descriptor, resuming after partial and interrupted writes. A write that
// fails loses the rest of the bytes silently: nothing that logs could act on it.
void log_write_all(int fd, std::string_view bytes);

// A zero byte inside a message (a client-chosen name can carry one) is written visibly as the two
// characters "\0". The logger escapes before anything checks the line, so a zero byte never ends the
// process and every line it passes on is a valid line. Returns the text itself when it holds no zero.
std::string_view log_escape_embedded_nul(std::string_view text);

// The format text of a log call together with the place of the call, taken where the call is written.
struct Log_Format {
    std::string_view text;
    std::source_location location;

    template <class T>
        requires std::is_convertible_v<const T&, std::string_view>
    Log_Format(const T& format, std::source_location where = std::source_location::current())
        : text(format), location(where) {}
};

// The destinations (LOG_TO_CONSOLE, LOG_TO_FILE, LOG_TO_EXTERNAL) that the project logger would write a
// line with these flags to, given the thread's level, the topic mask behind `logger_data` and the
// operator's levels; 0 when the line is dropped. A LOG_CRITICAL line is never held back by the operator's
// levels: it is the last word before the process ends.
u32 project_logger_destinations(const Context& context, const void* logger_data, Log_Flags common_flags, u32 user_flags);

// Whether a line with these flags would be written anywhere by the calling thread's logger. The log
// call asks before it formats, so a line that no destination keeps costs no formatting; code that
// prepares text for a line asks it too. Any logger other than the project logger sees every line.
bool log_line_wanted(Log_Flags common_flags, u32 user_flags);

// Hands a built message to the thread's logger; an empty message is not handed on.
void log_message(std::string_view message, Log_Flags common_flags, u32 user_flags,
                 std::source_location location = std::source_location::current());

// The message of a log call: the format's own text as written (newlines included), string and character
// arguments with their control bytes escaped, so that no argument can forge a line or drive the terminal.
template <class... Args>
std::string_view log_format_message(std::string_view format, const Args&... args) {
    return format_in_escaped(context().temporary_storage, format, args...);
}

template <class... Args>
void log(Log_Format format, const Args&... args) {
    if (!log_line_wanted(LOG_NONE, 0)) return;
    log_message(log_format_message(format.text, args...), LOG_NONE, 0, format.location);
}

template <class... Args>
void log(Log_Flags common_flags, Log_Format format, const Args&... args) {
    if (!log_line_wanted(common_flags, 0)) return;
    log_message(log_format_message(format.text, args...), common_flags, 0, format.location);
}

template <class... Args>
void log(Log_Flags common_flags, u32 user_flags, Log_Format format, const Args&... args) {
    if (!log_line_wanted(common_flags, user_flags)) return;
    log_message(log_format_message(format.text, args...), common_flags, user_flags, format.location);
}

// A broken invariant: the message is written critically, the log is drained, and the process aborts.
[[noreturn]] void fatal_assertion_message(std::string_view message);

template <class... Args>
[[noreturn]] void fatal_assertion(std::string_view format, const Args&... args) {
    fatal_assertion_message(log_format_message(format, args...));
}

// Work that must run before the process ends abnormally (draining the log); installed by the log file.
using Log_Exit_Hook = void (*)();
extern Log_Exit_Hook log_exit_hook;

// Makes an uncaught exception (and any other call of std::terminate) end the process the way a fatal
// assertion does: one critical line naming the exception, the log drained and closed, then abort. Without
// it the queued lines would die with the process.
void install_terminate_logging();

// Ends the process with `code` after the exit hook has drained and closed the log and the standard
// streams have been flushed.
[[noreturn]] void log_drain_and_exit(int code);
