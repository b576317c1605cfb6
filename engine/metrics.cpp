#include "engine/metrics.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"

#include <charconv>
#include <cstdio>
#include <unordered_map>

u64 last_metric_report_frame = 0;

namespace {

constexpr u64 FNV64_PRIME = 0x100000001B3ull;
constexpr u64 GOLDEN_RATIO_64 = 0x9E3779B97F4A7C15ull;
constexpr u64 METRIC_REPORT_INTERVAL_FRAMES = 60;

// Grows by one entry per distinct site and is never shrunk: accumulators keep their addresses. It lives
// until the process ends and is never destroyed, so timed blocks stay usable during static destruction.
std::unordered_map<u32, Metric_Accumulator*>& metric_table = *new std::unordered_map<u32, Metric_Accumulator*>;

u32 hash_bytes(u32 value, std::string_view bytes) {
    u64 hash = value;
    for (char c : bytes) {
        hash ^= u8(c);
        hash *= FNV64_PRIME;
    }
    return u32(hash);
}

std::string_view file_name_of(std::string_view path) {
    std::size_t last = path.find_last_of("/\\");
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

// Rounded to three decimals, trailing zeros dropped, and the point too when nothing follows it.
std::string_view format_average(f64 ms) {
    std::string_view view = perf_format_ms(ms);
    if (view.find('.') != std::string_view::npos) {
        while (view.back() == '0') view.remove_suffix(1);
        if (view.back() == '.') view.remove_suffix(1);
    }
    if (view == "-0") view = "0";
    return view;
}

}  // namespace

f64 perf_elapsed_ms_between(f64 start, f64 end) {
    if (start > end) return 0;
    return (end - start) * 1000.0;
}

f64 perf_elapsed_ms(f64 start) { return perf_elapsed_ms_between(start, clock_seconds()); }

std::string_view perf_format_ms(f64 ms) {
    // Fixed notation writes every digit of the integer part, up to 309 of them for the largest value. The
    // text is printf's "%.3f" (to_chars with a precision is specified as printf's); to_chars skips the
    // stream and locale work that made printf a good part of a statement line's cost.
    char text[512];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 3);
    return context().temporary_storage.copy(std::string_view(text, std::size_t(result.ptr - text)));
}

u32 metric_key(std::string_view file_path, s64 line, std::string_view extra_label) {
    u32 key = hash_bytes(5381, file_path);
    key = u32(((u64(key) ^ u64(line)) * GOLDEN_RATIO_64) >> 32);
    if (!extra_label.empty()) key = hash_bytes(key, extra_label);
    return key;
}

Metric_Accumulator* metric_accumulator_for(std::string_view file_path, s64 line, std::string_view site_label,
                                           std::string_view extra_label) {
    u32 key = metric_key(file_path, line, extra_label);
    auto found = metric_table.find(key);
    if (found != metric_table.end()) return found->second;

    Metric_Accumulator* accumulator = new Metric_Accumulator;
    if (extra_label.empty()) {
        accumulator->label = sprint("%:%:%", file_name_of(file_path), site_label, line);
    } else {
        accumulator->label = sprint("%:%:%:%", file_name_of(file_path), site_label, line, extra_label);
    }
    metric_table.emplace(key, accumulator);
    return accumulator;
}

bool report_all_metrics(u64 frame_counter, bool force) {
    if (!force && frame_counter - last_metric_report_frame < METRIC_REPORT_INTERVAL_FRAMES) return false;
    if (metric_table.empty()) return false;
    // The forced report comes with the heartbeat, once a second, and is a verbose line; the reports between
    // heartbeats come every 60 frames, some kilobytes a second, and are debug lines. When nothing keeps
    // them they are not made at all, so the heartbeat's report averages over its whole second.
    const Log_Flags level = force ? LOG_VERBOSE_ONLY : LOG_VERY_VERBOSE_ONLY;
    const bool wanted = log_line_wanted(level, LOG_TOPIC_PERF);
    if (!force && !wanted) return false;
    last_metric_report_frame = frame_counter;

    // The report is long: it is built only when a destination keeps it, and the sums restart either way.
    Format_Buffer line(context().temporary_storage);
    line.append("metrics avg:");
    for (auto& [key, accumulator] : metric_table) {
        f64 average = accumulator->count > 0 ? accumulator->sum / f64(accumulator->count) : 0.0;
        if (wanted) line.append(tprint(" %=% (n=%)", accumulator->label, format_average(average), accumulator->count));
        accumulator->sum = 0;
        accumulator->count = 0;
    }
    log(level, LOG_TOPIC_PERF, "%", line.view());
    return true;
}

Timed_Block::Timed_Block(std::string_view site_label, std::string_view extra_label, std::source_location location)
    : site_label_(site_label), extra_label_(extra_label), location_(location), start_(clock_seconds()) {}

Timed_Block::~Timed_Block() {
    f64 duration = perf_elapsed_ms(start_);
    Metric_Accumulator* accumulator =
        metric_accumulator_for(location_.file_name(), s64(location_.line()), site_label_, extra_label_);
    accumulator->sum += duration;
    accumulator->count++;
}

void startup_trace_begin(Startup_Trace& trace) {
    f64 now = clock_seconds();
    trace.start_time = now;
    trace.last_time = now;
    trace.active = true;
}

void startup_trace_event_at_frame(Startup_Trace& trace, std::string_view label, u64 frame) {
    if (!trace.active) startup_trace_begin(trace);
    f64 now = clock_seconds();
    log(LOG_TO_FILE_ONLY, "[% frame=%] STARTUP % dt_ms=% total_ms=%\n", now, frame, label,
        perf_elapsed_ms_between(trace.last_time, now), perf_elapsed_ms_between(trace.start_time, now));
    trace.last_time = now;
}
