#pragma once

// The dated log file and the log worker that writes it. Opening creates a fresh file
// "<name>_<date>_<number>.log" in the game's "logs" folder, writes the opening line, starts the worker
// and connects the project logger's sinks; from then on ordinary lines travel through the log ring and
// critical lines are written at once by the thread that logs. Closing lets the worker write every
// queued line and the closing line. Without an open file, lines reach the console only.

#include "definitions/types.h"

#include <string>
#include <string_view>

// How large a log file may grow and how many log files of the log's name the folder keeps. A file that
// reaches `max_bytes` is closed with its closing line and the next free number is opened with its
// opening line; whenever a file is opened, the oldest files of the name beyond `max_files` (the new
// one counted) are removed, each with one line. A file passes the bound by at most its last line.
constexpr s64 LOG_FILE_DEFAULT_MAX_BYTES = 64ll * 1024 * 1024;
constexpr s64 LOG_FILE_DEFAULT_MAX_FILES = 20;

struct Log_File_Limits {
    s64 max_bytes = LOG_FILE_DEFAULT_MAX_BYTES;
    s64 max_files = LOG_FILE_DEFAULT_MAX_FILES;
};

// Applies to the next opening and to every file opened after it; set before `log_file_open`.
void log_file_set_limits(const Log_File_Limits& limits);
Log_File_Limits log_file_limits();

// Opens the log file and starts the worker; true when a log file is open (also when it already was).
// `log_name` is kept without a copy and must stay valid until the log is closed. Failures are
// warnings on the console; the process then runs on with console output only.
bool log_file_open(std::string_view log_name);

// Stops the worker after it has written every queued line, a last drop report and the closing line,
// then closes the file. With `echo_to_console` false, lines still queued reach the file only.
void log_file_close(bool echo_to_console);

bool log_file_is_open();

// The path of the next "<name>_<date>_<number>.log" in `folder`: the first free number (at least three
// digits, as many as it needs past 9999) above every number the day's names already bear, so that
// numbers follow the order files were begun in even after the oldest were removed. A day's numbers do
// not run out: only above a name at the last number (999999999) is the first free number below taken,
// and the empty string comes only when every number is taken. A file or folder of any kind at a path
// takes its number.
std::string log_file_session_filename(std::string_view folder, std::string_view log_name);

// The local date as "YYYY-MM-DD".
std::string log_date_string();
// The local date and time as "YYYY-MM-DDTHH:MM:SS.mmm", as the opening and closing lines show it.
std::string log_date_time_string();

// The critical sink: writes the line to the console and, while a log file is open, to the file, flushed,
// from the calling thread, ahead of anything still queued.
void log_write_critical_line_sync(std::string_view line, bool to_stderr);

// The log exit hook: drains and closes the log before the process ends on an abnormal path
// (`log_drain_and_exit`, a fatal assertion). Queued lines are echoed to the console as logged.
void log_file_drain_for_exit();

// Holds the log worker at the start of its next pass until `log_worker_resume` (from any thread).
// Lines keep queueing, and are dropped once the ring is full; tests stall the worker this way.
void log_worker_pause();
void log_worker_resume();
