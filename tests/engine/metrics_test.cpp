#include "engine/metrics.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <limits>
#include <span>
#include <string>
#include <vector>

using testing::HasSubstr;
using testing::StartsWith;

namespace {

// The "metrics avg:" line logged by one call, or "" when nothing was logged.
std::string report(u64 frame, bool force, bool* reported = nullptr) {
    testing::internal::CaptureStdout();
    bool logged = report_all_metrics(frame, force);
    std::string out = testing::internal::GetCapturedStdout();
    if (reported) *reported = logged;
    return out;
}

// The metric table is process-wide and only grows, so every test uses sites of its own and looks only
// at them; the report cadence starts over from frame 0 for each test.
class Metrics : public testing::Test {
protected:
    void SetUp() override {
        install_project_logger();
        last_metric_report_frame = 0;
    }
};

TEST_F(Metrics, ElapsedTimeIsNeverNegativeAndFormatsWithThreeDecimals) {
    EXPECT_EQ(0.0, perf_elapsed_ms_between(2.0, 1.5));
    EXPECT_DOUBLE_EQ(500.0, perf_elapsed_ms_between(1.5, 2.0));
    EXPECT_GE(perf_elapsed_ms(clock_seconds()), 0.0);

    struct Case {
        f64 ms;
        const char* text;
    };
    for (const Case& c : {Case{0.25, "0.250"}, Case{12, "12.000"}, Case{1.5, "1.500"}, Case{0, "0.000"},
                          Case{1e20, "100000000000000000000.000"}, Case{0.0004, "0.000"}, Case{2.0005, "2.001"},
                          // Exact halves round to the even digit, as printf's "%.3f" does.
                          Case{0.0625, "0.062"}, Case{0.1875, "0.188"}, Case{-0.0625, "-0.062"}}) {
        EXPECT_EQ(c.text, perf_format_ms(c.ms)) << c.ms;
    }

    // Fixed notation of the largest value: all 309 digits of the integer part, then three decimals.
    std::string_view largest = perf_format_ms(std::numeric_limits<f64>::max());
    EXPECT_EQ(309u + 4u, largest.size());
    EXPECT_EQ("17976931348623157", largest.substr(0, 17));
    EXPECT_EQ(".000", largest.substr(309));
}

TEST_F(Metrics, SitesAreKeyedByPathLineAndExtraLabelAndKeepTheirFirstLabel) {
    EXPECT_EQ(metric_key("a/b.cpp", 10, ""), metric_key("a/b.cpp", 10, ""));
    EXPECT_NE(metric_key("a/b.cpp", 10, ""), metric_key("a/b.cpp", 11, ""));
    EXPECT_NE(metric_key("a/b.cpp", 10, ""), metric_key("a/c.cpp", 10, ""));
    EXPECT_NE(metric_key("a/b.cpp", 10, ""), metric_key("a/b.cpp", 10, "chunk"));
    // Computed apart from this code by the three steps of the key (path, line, extra label).
    EXPECT_EQ(0xA5FE6707u, metric_key("a/b.cpp", 10, ""));
    EXPECT_EQ(0xE093BA6Cu, metric_key("a/b.cpp", 10, "chunk"));
    EXPECT_EQ(0x3816BA07u, metric_key("x", -1, ""));

    Metric_Accumulator* first = metric_accumulator_for("targets/server/runtime/frame.cpp", 111, "server_receive_frame", "");
    Metric_Accumulator* again = metric_accumulator_for("targets/server/runtime/frame.cpp", 111, "another_label", "");
    EXPECT_EQ(first, again);
    EXPECT_EQ("frame.cpp:server_receive_frame:111", again->label);

    Metric_Accumulator* extra = metric_accumulator_for("C:\\src\\hydrate.cpp", 7, "hydrate", "blocks");
    EXPECT_NE(first, extra);
    EXPECT_EQ("hydrate.cpp:hydrate:7:blocks", extra->label);
    EXPECT_EQ("plain:site:-3", metric_accumulator_for("plain", -3, "site", "")->label);
}

int timed_twice_line = 0;

int run_timed(bool leave_early) {
    timed_block("run_timed"); timed_twice_line = __LINE__;
    if (leave_early) return 1;
    return 2;
}

TEST_F(Metrics, TimedBlocksSampleEveryPathOut) {
    run_timed(false);
    run_timed(true);
    Metric_Accumulator* site = metric_accumulator_for(__FILE__, timed_twice_line, "ignored", "");
    EXPECT_EQ("metrics_test.cpp:run_timed:" + std::to_string(timed_twice_line), site->label);
    EXPECT_EQ(2, site->count);
    EXPECT_GE(site->sum, 0.0);
}

TEST_F(Metrics, ReportsEverySixtyFramesAndAForcedReportMovesTheNext) {
    metric_accumulator_for("cadence.cpp", 1, "cadence", "");
    struct Step {
        u64 frame;
        bool force;
        bool reported;
    };
    const Step unforced[] = {{1, false, false}, {59, false, false}, {60, false, true}, {119, false, false},
                             {120, false, true}};
    const Step with_forced[] = {{60, false, true}, {75, true, true}, {120, false, false}, {134, false, false},
                                {135, false, true}};
    for (const auto& steps : {std::span<const Step>(unforced), std::span<const Step>(with_forced)}) {
        last_metric_report_frame = 0;
        for (const Step& step : steps) {
            bool reported = false;
            report(step.frame, step.force, &reported);
            EXPECT_EQ(step.reported, reported) << "frame " << step.frame;
        }
    }
    EXPECT_EQ(135u, last_metric_report_frame);
}

TEST_F(Metrics, ReportLineListsEverySiteWithItsAverageAndRestartsThem) {
    Metric_Accumulator* two = metric_accumulator_for("report.cpp", 1, "two", "");
    Metric_Accumulator* quarter = metric_accumulator_for("report.cpp", 2, "quarter", "");
    Metric_Accumulator* small = metric_accumulator_for("report.cpp", 3, "small", "");
    Metric_Accumulator* idle = metric_accumulator_for("report.cpp", 4, "idle", "");
    Metric_Accumulator* odd = metric_accumulator_for("report.cpp", 5, "odd", "");
    *two = {two->label, 6.0, 3};
    *quarter = {quarter->label, 0.25, 1};
    *small = {small->label, 0.0416, 1};
    *idle = {idle->label, 0, 0};
    *odd = {odd->label, 12.3456, 1};

    bool reported = false;
    std::string line = report(60, false, &reported);
    EXPECT_TRUE(reported);
    EXPECT_THAT(line, StartsWith("[Info] [Perf] metrics avg: "));
    EXPECT_EQ('\n', line.back());
    for (const char* site : {" report.cpp:two:1=2 (n=3)", " report.cpp:quarter:2=0.25 (n=1)",
                             " report.cpp:small:3=0.042 (n=1)", " report.cpp:idle:4=0 (n=0)",
                             " report.cpp:odd:5=12.346 (n=1)"}) {
        EXPECT_THAT(line, HasSubstr(site));
    }
    EXPECT_EQ(0, two->count);
    EXPECT_EQ(0.0, two->sum);

    // Sites without samples since the last report are still listed.
    line = report(120, false);
    EXPECT_THAT(line, HasSubstr(" report.cpp:two:1=0 (n=0)"));
}

// The report forced by the heartbeat is a verbose line and restarts the sums whether or not it is kept;
// the reports between heartbeats are debug lines, not made at all where nothing keeps them, so the sums
// go on to the heartbeat's report.
TEST_F(Metrics, TheForcedReportIsVerboseAndTheOthersAreDebugLines) {
    Metric_Accumulator* site = metric_accumulator_for("verbose.cpp", 1, "verbose", "");
    struct Case {
        Log_Level level;
        bool force;
        bool made;
        bool logged;
    };
    const Case cases[] = {
        {NORMAL, false, false, false},      {NORMAL, true, true, false},       {VERBOSE, false, false, false},
        {VERBOSE, true, true, true},        {VERY_VERBOSE, false, true, true}, {VERY_VERBOSE, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.level)) + (c.force ? " forced" : " unforced"));
        last_metric_report_frame = 0;
        *site = {site->label, 2.0, 1};
        context().log_level = c.level;
        bool made = false;
        const std::string line = report(60, c.force, &made);
        context().log_level = VERY_VERBOSE;
        EXPECT_EQ(c.made, made);
        EXPECT_EQ(c.logged, line.find(" verbose.cpp:verbose:1=2 (n=1)") != std::string::npos) << line;
        EXPECT_EQ(c.made ? 0 : 1, site->count);
        EXPECT_EQ(c.made ? 60u : 0u, last_metric_report_frame);
    }
}

// Runs in a fresh process (the table only grows, so no site may exist yet).
TEST_F(Metrics, NoReportWhileNoSiteExists) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            last_metric_report_frame = 7;
            bool logged = report_all_metrics(500, true) || report_all_metrics(600, false);
            bool unchanged = last_metric_report_frame == 7;
            // Once a site exists, the report is due at once: 60 frames have long passed since frame 7.
            metric_accumulator_for("late.cpp", 1, "late", "");
            bool at_once = report_all_metrics(67, false);
            std::_Exit(!logged && unchanged && at_once ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

struct Recorded_Line {
    std::string message;
    Log_Flags flags;
};
std::vector<Recorded_Line> recorded;

void record_line(Context&, std::string_view message, void*, const Log_Info& info) {
    recorded.push_back({std::string(message), info.common_flags});
}

TEST_F(Metrics, StartupTraceLinesGoToTheLogFileOnly) {
    recorded.clear();
    context().logger = record_line;
    Startup_Trace trace;
    startup_trace_event_at_frame(trace, "config loaded", 3);
    startup_trace_event_at_frame(trace, "database ready", 4);
    install_project_logger();

    ASSERT_EQ(2u, recorded.size());
    const char* number = "[0-9.e+-]+";
    for (const Recorded_Line& line : recorded) EXPECT_EQ(LOG_TO_FILE_ONLY, line.flags);
    EXPECT_THAT(recorded[0].message, testing::MatchesRegex(std::string("\\[") + number + " frame=3\\] STARTUP config loaded dt_ms=" +
                                                           number + " total_ms=" + number + "\n"));
    EXPECT_THAT(recorded[1].message, testing::MatchesRegex(std::string("\\[") + number + " frame=4\\] STARTUP database ready dt_ms=" +
                                                           number + " total_ms=" + number + "\n"));
    EXPECT_TRUE(trace.active);
    EXPECT_GE(trace.last_time, trace.start_time);
}

}  // namespace
