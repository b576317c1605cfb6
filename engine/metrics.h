#pragma once

// Timing of code regions on the main thread. A timed block adds each run's duration to the accumulator
// of its site (its source location plus an optional extra label); once every 60 frames, or when forced,
// `report_all_metrics` logs every site's average and sample count in one "metrics avg:" line and
// restarts the accumulators. The table, its accumulators and the report are main-thread only.

#include "definitions/types.h"

#include <source_location>
#include <string>
#include <string_view>

// Durations in milliseconds between clock readings (`clock_seconds`); never negative.
f64 perf_elapsed_ms_between(f64 start, f64 end);
f64 perf_elapsed_ms(f64 start);
// "0.250", "12.000": exactly three decimals, in the frame's temporary storage.
std::string_view perf_format_ms(f64 ms);

struct Metric_Accumulator {
    std::string label;  // "<file name>:<site label>:<line>[:<extra label>]", from the site's first run
    f64 sum = 0;        // milliseconds since the last report
    s64 count = 0;      // samples since the last report
};

// The frame counter at the last logged report; 0 at start.
extern u64 last_metric_report_frame;

// The site key: the source path, the line and the extra label hashed together. The key alone
// identifies a site.
u32 metric_key(std::string_view file_path, s64 line, std::string_view extra_label);

// The site's accumulator, created on the site's first use with that use's labels; never fails.
Metric_Accumulator* metric_accumulator_for(std::string_view file_path, s64 line, std::string_view site_label,
                                           std::string_view extra_label);

// Logs the report line and restarts every accumulator when `force` is set or 60 frames have passed
// since the last report (`frame_counter` is the runtime state's counter, already advanced for this
// frame); true when a report was made. Nothing is logged while no site exists. A forced report is a
// verbose line and restarts the sums even when no destination keeps it; an unforced one is a debug line
// and is not made (false, the sums kept) when no destination keeps it.
bool report_all_metrics(u64 frame_counter, bool force);

// Times the rest of the enclosing scope; the sample is added on every path out of it.
class Timed_Block {
public:
    explicit Timed_Block(std::string_view site_label, std::string_view extra_label = {},
                         std::source_location location = std::source_location::current());
    ~Timed_Block();
    Timed_Block(const Timed_Block&) = delete;
    Timed_Block& operator=(const Timed_Block&) = delete;

private:
    std::string_view site_label_;
    std::string_view extra_label_;
    std::source_location location_;
    f64 start_;
};

#define FOBBLES_TIMED_BLOCK_NAME_(line) fobbles_timed_block_##line
#define FOBBLES_TIMED_BLOCK_NAME(line) FOBBLES_TIMED_BLOCK_NAME_(line)
// `timed_block("server_receive_frame");` at the start of a region times the rest of its scope. The
// site label is by custom the name of the procedure that holds the block.
#define timed_block(...) Timed_Block FOBBLES_TIMED_BLOCK_NAME(__LINE__)(__VA_ARGS__)

// A trace of the start-up's steps, written to the log file only.
struct Startup_Trace {
    bool active = false;
    f64 start_time = 0;
    f64 last_time = 0;
};

void startup_trace_begin(Startup_Trace& trace);
// Logs "[<seconds> frame=<frame>] STARTUP <label> dt_ms=<since last event> total_ms=<since begin>".
void startup_trace_event_at_frame(Startup_Trace& trace, std::string_view label, u64 frame);
