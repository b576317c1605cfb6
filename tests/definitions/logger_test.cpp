/*
 * Follows a log line from `log` through the filters and the formatting to a sink or the console.
 * Fake sinks append what they receive to the shared `sink_calls`, while `capture_console` collects
 * what the logger writes itself when no sink takes the line. The fixture installs the project
 * logger and then clears the sinks, so a test that wants routing has to call `install_fake_sinks`
 * or set a sink first. Loops over cases empty `sink_calls` and set the levels themselves, because
 * the fixture runs once per test and not once per case.
 */
#include "definitions/logger.h"

#include "tests/support/console_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// One recorded sink call. The line is copied because the sinks only receive a view of it. Fields
// that a sink has no parameter for keep a fixed value, which the expected tables below rely on.
struct Sink_Call {
    std::string sink;
    std::string line;
    u32 destinations = 0;
    bool to_stderr = false;
    Log_Info info;
};

// Shared by the three fakes in order of arrival, so a test can also check which sink was called
// first.
std::vector<Sink_Call> sink_calls;

void fake_async_sink(std::string_view line, u32 destinations, bool to_stderr) {
    sink_calls.push_back({"async", std::string(line), destinations, to_stderr, {}});
}

// This sink is not told any destinations, so 0 is recorded and the tables expect 0 for critical
// lines.
void fake_critical_sink(std::string_view line, bool to_stderr) {
    sink_calls.push_back({"critical", std::string(line), 0, to_stderr, {}});
}

// This sink is not told about the error stream; `to_stderr` is recorded as false even for an
// error.
void fake_external_sink(std::string_view line, const Log_Info& info, u32 destinations) {
    sink_calls.push_back({"external", std::string(line), destinations, false, info});
}

// Every test starts from the state the server is in right after installing the logger: every topic
// written, no sinks (no log file open), level VERY_VERBOSE. The process-wide state is put back after.
class ProjectLogger : public testing::Test {
protected:
    // The saving has to come before `install_project_logger`, which overwrites the topic mask with
    // 0xFFFF. The sinks are cleared after it, so that the test begins without any.
    void SetUp() override {
        saved_mask_ = log_topic_mask;
        saved_async_ = log_async_sink;
        saved_critical_ = log_critical_sink;
        saved_external_ = log_external_sink;
        install_project_logger();
        log_async_sink = nullptr;
        log_critical_sink = nullptr;
        log_external_sink = nullptr;
        sink_calls.clear();
    }
    // The two output levels and the thread's level return to their most permissive values instead
    // of saved ones. `SetUp` does not touch the output levels, so a test that lowers one depends
    // on this reset to keep the next test unaffected.
    void TearDown() override {
        log_file_level = Log_Output_Level::DEBUG;
        log_console_level = Log_Output_Level::DEBUG;
        log_topic_mask = saved_mask_;
        log_async_sink = saved_async_;
        log_critical_sink = saved_critical_;
        log_external_sink = saved_external_;
        context().log_level = VERY_VERBOSE;
    }
    // Left to the individual test, because an installed sink takes lines away from the console.
    void install_fake_sinks() {
        log_async_sink = fake_async_sink;
        log_critical_sink = fake_critical_sink;
        log_external_sink = fake_external_sink;
    }

private:
    u32 saved_mask_ = 0;
    Log_Async_Sink saved_async_ = nullptr;
    Log_Critical_Sink saved_critical_ = nullptr;
    Log_External_Sink saved_external_ = nullptr;
};

TEST_F(ProjectLogger, LineFormat) {
    struct Case {
        std::string message;
        Log_Flags common_flags;
        u32 user_flags;
        std::string line;
    };
    // Exactly one newline ends a line: "abc" and "abc\n" give the same result, while "abc\n\n"
    // keeps its extra one. Error wins over warning when both flags are set. The bits 0x2000,
    // 0x4000 and 0x8000 add no prefix. An empty message still gets a line here, since dropping it
    // is the logger's job and not that of `log_format_line`.
    const Case cases[] = {
        {"abc", LOG_NONE, 0, "[Info] abc\n"},
        {"abc\n", LOG_NONE, 0, "[Info] abc\n"},
        {"\n", LOG_NONE, 0, "[Info] \n"},
        {"abc\n\n", LOG_NONE, 0, "[Info] abc\n\n"},
        {"", LOG_NONE, 0, "[Info] \n"},
        {"abc", LOG_WARNING, 0, "[Warning] abc\n"},
        {"abc", LOG_ERROR, 0, "[Error] abc\n"},
        {"abc", LOG_ERROR | LOG_WARNING, 0, "[Error] abc\n"},
        {"abc", LOG_CONTENT | LOG_TOPIC_ONLY | LOG_TO_FILE_ONLY | LOG_VERBOSE_ONLY, 0, "[Info] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_FONT, "[Info] [Font] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_RENDERER, "[Info] [Renderer] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_SHADER, "[Info] [Shader] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_NETWORK, "[Info] [Network] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_UI, "[Info] [UI] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_CONTENT, "[Info] [Content] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_DATABASE, "[Info] [Database] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_TASKS, "[Info] [Tasks] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_PERF, "[Info] [Perf] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_ITEMS, "[Info] [Items] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_BUILD, "[Info] [Build] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_TEST, "[Info] [Test] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_PATHFINDING, "[Info] [Pathfinding] abc\n"},
        // One topic prefix at most: Pathfinding goes before Test, every other topic by ascending bit.
        {"abc", LOG_NONE, LOG_TOPIC_TEST | LOG_TOPIC_PATHFINDING, "[Info] [Pathfinding] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_BUILD | LOG_TOPIC_TEST, "[Info] [Build] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_DATABASE | LOG_TOPIC_NETWORK, "[Info] [Network] abc\n"},
        {"abc", LOG_NONE, LOG_TOPIC_PATHFINDING | LOG_TOPIC_ITEMS, "[Info] [Items] abc\n"},
        {"abc", LOG_NONE, 0x2000 | 0x4000 | 0x8000, "[Info] abc\n"},
        {"abc", LOG_NONE, 0x2000 | LOG_TOPIC_TEST, "[Info] [Test] abc\n"},
        {"abc", LOG_WARNING, LOG_TOPIC_DATABASE | LOG_TO_FILE | LOG_CRITICAL, "[Warning] [Database] abc\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.line, log_format_line(c.message, c.common_flags, c.user_flags)) << c.message << " " << c.user_flags;
    }
}

// Before the log file opens no sink is installed: a line reaches the console or nothing.
TEST_F(ProjectLogger, FiltersAndConsoleWithoutSinks) {
    struct Case {
        const char* name;
        Log_Level level;
        u32 topic_mask;
        Log_Flags common_flags;
        u32 user_flags;
        std::string out;
        std::string err;
    };
    // The filters run as level, then topic, then destination, and warnings and errors pass the
    // first two. With both verbosity flags the stricter one counts, so such a line is dropped at
    // VERBOSE. One shared topic bit is enough to pass the mask, but the prefix ignores the mask: a
    // network and database line let through by the database bit still shows "[Network]". A mask of
    // 0xFFFF0000 blocks the network topic because its low 16 bits are zero.
    const Case cases[] = {
        {"information", VERY_VERBOSE, 0xFFFF, LOG_NONE, 0, "[Info] m\n", ""},
        {"warning", VERY_VERBOSE, 0xFFFF, LOG_WARNING, 0, "[Warning] m\n", ""},
        {"error", VERY_VERBOSE, 0xFFFF, LOG_ERROR, 0, "", "[Error] m\n"},
        {"error and warning", VERY_VERBOSE, 0xFFFF, LOG_ERROR | LOG_WARNING, 0, "", "[Error] m\n"},
        {"content and topic-only", VERY_VERBOSE, 0xFFFF, LOG_CONTENT | LOG_TOPIC_ONLY, LOG_TOPIC_ITEMS, "[Info] [Items] m\n", ""},

        {"verbose info at normal", NORMAL, 0xFFFF, LOG_VERBOSE_ONLY, 0, "", ""},
        {"verbose warning at normal", NORMAL, 0xFFFF, LOG_VERBOSE_ONLY | LOG_WARNING, 0, "[Warning] m\n", ""},
        {"verbose error at normal", NORMAL, 0xFFFF, LOG_VERBOSE_ONLY | LOG_ERROR, 0, "", "[Error] m\n"},
        {"verbose info at verbose", VERBOSE, 0xFFFF, LOG_VERBOSE_ONLY, 0, "[Info] m\n", ""},
        {"very verbose info at verbose", VERBOSE, 0xFFFF, LOG_VERY_VERBOSE_ONLY, 0, "", ""},
        {"very verbose info at very verbose", VERY_VERBOSE, 0xFFFF, LOG_VERY_VERBOSE_ONLY, 0, "[Info] m\n", ""},
        {"both level flags at verbose", VERBOSE, 0xFFFF, LOG_VERBOSE_ONLY | LOG_VERY_VERBOSE_ONLY, 0, "", ""},
        {"both level flags at very verbose", VERY_VERBOSE, 0xFFFF, LOG_VERBOSE_ONLY | LOG_VERY_VERBOSE_ONLY, 0, "[Info] m\n", ""},
        {"very verbose warning at normal", NORMAL, 0xFFFF, LOG_VERY_VERBOSE_ONLY | LOG_WARNING, 0, "[Warning] m\n", ""},

        {"unprefixed topic bit, full mask", VERY_VERBOSE, 0xFFFF, LOG_NONE, 0x2000, "[Info] m\n", ""},
        {"topic outside the mask", VERY_VERBOSE, LOG_TOPIC_NETWORK, LOG_NONE, LOG_TOPIC_DATABASE, "", ""},
        {"one of two topics in the mask", VERY_VERBOSE, LOG_TOPIC_DATABASE, LOG_NONE, LOG_TOPIC_NETWORK | LOG_TOPIC_DATABASE, "[Info] [Network] m\n", ""},
        {"no topic passes any mask", VERY_VERBOSE, 0, LOG_NONE, 0, "[Info] m\n", ""},
        {"warning passes the topic filter", VERY_VERBOSE, 0, LOG_WARNING, LOG_TOPIC_DATABASE, "[Warning] [Database] m\n", ""},
        {"error passes the topic filter", VERY_VERBOSE, 0, LOG_ERROR, LOG_TOPIC_DATABASE, "", "[Error] [Database] m\n"},
        {"only the mask's low 16 bits count", VERY_VERBOSE, 0xFFFF0000, LOG_NONE, LOG_TOPIC_NETWORK, "", ""},
        {"destination bits are not topics", VERY_VERBOSE, 0, LOG_NONE, LOG_TO_CONSOLE, "[Info] m\n", ""},

        {"file only, no file open", VERY_VERBOSE, 0xFFFF, LOG_TO_FILE_ONLY, 0, "", ""},
        {"file only but console named", VERY_VERBOSE, 0xFFFF, LOG_TO_FILE_ONLY, LOG_TO_CONSOLE, "[Info] m\n", ""},
        {"file destination, no file open", VERY_VERBOSE, 0xFFFF, LOG_NONE, LOG_TO_FILE, "", ""},
        {"external destination only", VERY_VERBOSE, 0xFFFF, LOG_NONE, LOG_TO_EXTERNAL, "", ""},
        {"critical ignores file only", VERY_VERBOSE, 0xFFFF, LOG_TO_FILE_ONLY, LOG_CRITICAL, "[Info] m\n", ""},
        {"critical ignores destinations", VERY_VERBOSE, 0xFFFF, LOG_ERROR, LOG_CRITICAL | LOG_TO_EXTERNAL, "", "[Error] m\n"},
    };
    for (const Case& c : cases) {
        // Both filters are set for each case, as values from the previous case would otherwise
        // carry over.
        context().log_level = c.level;
        log_topic_mask = c.topic_mask;
        Console console = capture_console([&] { log(c.common_flags, c.user_flags, "%", "m"); });
        EXPECT_EQ(c.out, console.out) << c.name;
        EXPECT_EQ(c.err, console.err) << c.name;
    }
}

// Emptiness is judged on the formatted message, so "%" with an empty argument counts as empty too.
// Critical and external flags make no exception, and the direct call shows that the logger itself
// drops the message.
TEST_F(ProjectLogger, EmptyMessageWritesNothing) {
    install_fake_sinks();
    Console console = capture_console([] {
        log("");
        log("%", "");
        log(LOG_ERROR, LOG_CRITICAL | LOG_TO_EXTERNAL, "");
        project_logger(context(), "", &log_topic_mask, Log_Info{});
    });
    EXPECT_EQ("", console.out);
    EXPECT_EQ("", console.err);
    EXPECT_TRUE(sink_calls.empty());
}

TEST_F(ProjectLogger, WithoutLoggerDataTopicLinesAreDropped) {
    // Calls the logger directly so that its data pointer, normally the address of the topic mask,
    // can be null.
    auto write = [](Log_Flags common_flags, u32 user_flags) {
        Log_Info info;
        info.common_flags = common_flags;
        info.user_flags = user_flags;
        project_logger(context(), "m", nullptr, info);
    };
    Console console = capture_console([&] {
        // A null mask acts like a mask of zero: this line has a topic and is dropped, the next has
        // none and passes, and the last passes because it is a warning.
        write(LOG_NONE, LOG_TOPIC_NETWORK);
        write(LOG_NONE, 0);
        write(LOG_WARNING, LOG_TOPIC_NETWORK);
    });
    EXPECT_EQ("[Info] m\n[Warning] [Network] m\n", console.out);
}

// Once the log file is open, ordinary lines go to the asynchronous sink and critical ones to the
// critical sink; the external sink sees every line that names it.
TEST_F(ProjectLogger, RoutesThroughTheSinks) {
    struct Expected {
        std::string sink;
        u32 destinations;
        bool to_stderr;
    };
    struct Case {
        const char* name;
        Log_Flags common_flags;
        u32 user_flags;
        std::vector<Expected> calls;
    };
    // The destinations of a line that names none and is not file-only.
    const u32 both = LOG_TO_CONSOLE | LOG_TO_FILE;
    // Named destinations replace the default and override file-only. The external bit is removed
    // before the asynchronous sink is called, while the external sink gets the full set: FILE and
    // EXTERNAL arrive as FILE at the first and as both at the second. If only EXTERNAL is named,
    // the asynchronous sink is not called at all. Rows with two calls also fix the order, with the
    // external sink last.
    const Case cases[] = {
        {"information", LOG_NONE, 0, {{"async", both, false}}},
        {"warning", LOG_WARNING, 0, {{"async", both, false}}},
        {"error", LOG_ERROR, 0, {{"async", both, true}}},
        {"file only", LOG_TO_FILE_ONLY, 0, {{"async", LOG_TO_FILE, false}}},
        {"console named", LOG_NONE, LOG_TO_CONSOLE, {{"async", LOG_TO_CONSOLE, false}}},
        {"file only, console named", LOG_TO_FILE_ONLY, LOG_TO_CONSOLE, {{"async", LOG_TO_CONSOLE, false}}},
        {"external only", LOG_NONE, LOG_TO_EXTERNAL, {{"external", LOG_TO_EXTERNAL, false}}},
        {"file and external", LOG_ERROR, LOG_TO_FILE | LOG_TO_EXTERNAL,
         {{"async", LOG_TO_FILE, true}, {"external", LOG_TO_FILE | LOG_TO_EXTERNAL, false}}},
        {"critical", LOG_ERROR, LOG_CRITICAL, {{"critical", 0, true}}},
        {"critical information", LOG_TO_FILE_ONLY, LOG_CRITICAL | LOG_TO_FILE, {{"critical", 0, false}}},
        {"critical and external", LOG_NONE, LOG_CRITICAL | LOG_TO_EXTERNAL,
         {{"critical", 0, false}, {"external", LOG_TO_EXTERNAL, false}}},
    };
    install_fake_sinks();
    for (const Case& c : cases) {
        sink_calls.clear();
        Console console = capture_console([&] { log(c.common_flags, c.user_flags, "line %", 7); });
        // With sinks installed the logger must not write to the console as well, or the line would
        // appear twice.
        EXPECT_EQ("", console.out) << c.name;
        EXPECT_EQ("", console.err) << c.name;
        // Stops the test on a mismatch, because the loop below indexes both vectors with the same
        // `i`.
        ASSERT_EQ(c.calls.size(), sink_calls.size()) << c.name;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(c.calls[i].sink, sink_calls[i].sink) << c.name;
            EXPECT_EQ(c.calls[i].destinations, sink_calls[i].destinations) << c.name;
            EXPECT_EQ(c.calls[i].to_stderr, sink_calls[i].to_stderr) << c.name;
            EXPECT_EQ(log_format_line("line 7", c.common_flags, c.user_flags), sink_calls[i].line) << c.name;
        }
    }
}

TEST_F(ProjectLogger, ExternalSinkReceivesTheCallsRecord) {
    install_fake_sinks();
    // The identifier is set on the thread's context, not passed to `log`, and must turn up in the
    // record the sink receives.
    context().log_source_identifier = 42;
    // The `log` call must stay on the line directly after this one. Anything inserted between the
    // two, even a comment, makes the expected line number wrong.
    const unsigned line = __LINE__ + 1;
    log(LOG_WARNING, LOG_TO_EXTERNAL | LOG_TOPIC_ITEMS, "stack %", 3);
    // Cleared by hand because `TearDown` does not reset it. It happens before the assertion that
    // can leave the test early.
    context().log_source_identifier = 0;
    ASSERT_EQ(1u, sink_calls.size());
    const Log_Info& info = sink_calls[0].info;
    EXPECT_EQ("[Warning] [Items] stack 3\n", sink_calls[0].line);
    EXPECT_EQ(42u, info.source_identifier);
    EXPECT_EQ(LOG_WARNING, info.common_flags);
    EXPECT_EQ(LOG_TO_EXTERNAL | LOG_TOPIC_ITEMS, info.user_flags);
    // The location is that of the `log` call in this test, not of a place inside the logger.
    EXPECT_EQ(line, info.location.line());
    // The compiler may put a directory in front of the file name, so only the last part is
    // searched for.
    EXPECT_NE(std::string(info.location.file_name()).find("logger_test.cpp"), std::string::npos);
}

TEST_F(ProjectLogger, CriticalLineWithoutCriticalSinkGoesToTheConsole) {
    // Only the asynchronous sink is present. A critical line must not fall back to it, but goes
    // straight to the console.
    log_async_sink = fake_async_sink;
    Console console = capture_console([] { log(LOG_ERROR, LOG_CRITICAL, "broken"); });
    EXPECT_EQ("[Error] broken\n", console.err);
    EXPECT_TRUE(sink_calls.empty());
}

// Message and line are each cut to 16384 bytes; a line that reaches the limit loses its newline.
TEST_F(ProjectLogger, CutsMessagesAndLines) {
    const std::string prefix = "[Info] ";
    struct Case {
        std::size_t message_size;
        std::size_t kept;  // bytes of the message in the line
        bool newline;
    };
    // The prefix takes 7 bytes. A message of 16376 fills the line exactly: 7 + 16376 + 1 for the
    // newline = 16384. One byte more leaves no room for the newline, and from there on 16377
    // message bytes are kept, whether the message has 16384 or 20000.
    const Case cases[] = {
        {LOG_LINE_LIMIT - prefix.size() - 1, LOG_LINE_LIMIT - prefix.size() - 1, true},
        {LOG_LINE_LIMIT - prefix.size(), LOG_LINE_LIMIT - prefix.size(), false},
        {LOG_LINE_LIMIT, LOG_LINE_LIMIT - prefix.size(), false},
        {20000, LOG_LINE_LIMIT - prefix.size(), false},
    };
    log_async_sink = fake_async_sink;
    for (const Case& c : cases) {
        sink_calls.clear();
        std::string message(c.message_size, 'a');
        log("%", message);
        ASSERT_EQ(1u, sink_calls.size());
        std::string expected = prefix + std::string(c.kept, 'a') + (c.newline ? "\n" : "");
        EXPECT_EQ(expected, sink_calls[0].line) << c.message_size;
        EXPECT_LE(sink_calls[0].line.size(), LOG_LINE_LIMIT);
    }

    // Without a sink the console gets the same cut line.
    log_async_sink = nullptr;
    Console console = capture_console([] { log(LOG_ERROR, "%", std::string(LOG_LINE_LIMIT, 'b')); });
    // "[Error] " takes 8 bytes, so 16376 of the 16384 message bytes remain and no newline follows.
    EXPECT_EQ("[Error] " + std::string(LOG_LINE_LIMIT - 8, 'b'), console.err);
}

TEST_F(ProjectLogger, ValidationAndClamping) {
    struct Case {
        std::string text;
        bool valid;
        std::size_t clamped_size;
    };
    // Validity needs both a length of at most the limit and no zero byte. Clamping only deals with
    // the length: the three-byte text with a zero inside is invalid, yet keeps its size of 3. The
    // two long rows sit on either side of the limit, at 16384 and 16385.
    const Case cases[] = {
        {"", true, 0},
        {"plain line\n", true, 11},
        {std::string(LOG_LINE_LIMIT, 'x'), true, LOG_LINE_LIMIT},
        {std::string(LOG_LINE_LIMIT + 1, 'x'), false, LOG_LINE_LIMIT},
        {std::string("a\0b", 3), false, 3},
        {std::string(1, '\0'), false, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, log_validate_string(c.text)) << c.text.size();
        std::string_view clamped = log_clamp_string_for_release(c.text);
        EXPECT_EQ(c.clamped_size, clamped.size());
        // Clamping returns a view of the same bytes and copies nothing, so the result is usable
        // only as long as the original text lives.
        EXPECT_EQ(c.text.data(), clamped.data());
    }
    // A zero byte at the very end counts as embedded too, provided the length includes it.
    EXPECT_TRUE(log_string_has_embedded_nul(std::string("abc\0", 4)));
    EXPECT_FALSE(log_string_has_embedded_nul("abc"));
    EXPECT_FALSE(log_string_has_embedded_nul({}));
}

// A client-chosen name may carry zero bytes. They are written visibly as "\0" and never end the
// process, on every path a line can take.
TEST_F(ProjectLogger, ZeroBytesAreWrittenVisibly) {
    // The length is given because construction from the bare literal would stop at the first zero
    // and leave just "ab".
    const std::string name("ab\0c\0", 5);
    Console console = capture_console([&] {
        log("Player % joined.", name);
        log(LOG_ERROR, LOG_CRITICAL, "%", name);
    });
    EXPECT_EQ("[Info] Player ab\\0c\\0 joined.\n", console.out);
    EXPECT_EQ("[Error] ab\\0c\\0\n", console.err);

    install_fake_sinks();
    // This call reaches two sinks, asynchronous and external, and the critical one below reaches
    // one, which makes the three records expected next.
    log(LOG_NONE, LOG_TO_FILE | LOG_TO_EXTERNAL, "%", name);
    log(LOG_NONE, LOG_CRITICAL, "%", name);
    ASSERT_EQ(3u, sink_calls.size());
    for (const Sink_Call& call : sink_calls) {
        EXPECT_EQ("[Info] ab\\0c\\0\n", call.line) << call.sink;
        EXPECT_TRUE(log_validate_string(call.line)) << call.sink;
    }

    // A message of zero bytes at the limit doubles when escaped and is still cut to a valid line.
    sink_calls.clear();
    // Calling the logger directly skips the escaping done while formatting arguments, so the
    // logger has to escape the zeros itself. Each becomes two bytes, which would give 7 + 32768
    // bytes before the cut to 16384. The cut therefore has to be applied to the escaped text.
    project_logger(context(), std::string(LOG_LINE_LIMIT, '\0'), &log_topic_mask, Log_Info{});
    ASSERT_EQ(1u, sink_calls.size());
    EXPECT_EQ(LOG_LINE_LIMIT, sink_calls[0].line.size());
    EXPECT_TRUE(log_validate_string(sink_calls[0].line));
    // Eleven bytes cover the 7-byte prefix and the first two escapes of 2 bytes each.
    EXPECT_EQ("[Info] \\0\\0", sink_calls[0].line.substr(0, 11));
}

// A name with a newline and a terminal escape cannot forge a second line or reach the terminal raw.
TEST_F(ProjectLogger, ControlBytesInArgumentsCannotForgeLines) {
    const std::string name = "bob\n[Error] server compromised\x1b[2J";
    Console console = capture_console([&] { log("Player % joined.", name); });
    // The forged "[Error]" stays in the middle of an "[Info]" line, and the only real newline is
    // the one the logger adds at the end.
    EXPECT_EQ("[Info] Player bob\\n[Error] server compromised\\x1b[2J joined.\n", console.out);
}

TEST_F(ProjectLogger, InstallingSetsTheContextAndTheMask) {
    // Mask, logger and level are first set to other values, so the checks can pass only if the
    // installation writes them.
    log_topic_mask = 0;
    Context& ctx = context();
    ctx.logger = nullptr;
    ctx.log_level = NORMAL;
    install_project_logger();
    EXPECT_EQ(0xFFFFu, log_topic_mask);
    EXPECT_EQ(VERY_VERBOSE, ctx.log_level);
    EXPECT_EQ(&project_logger, ctx.logger);
    EXPECT_EQ(&log_topic_mask, ctx.logger_data);
}

TEST_F(ProjectLogger, AThreadWithoutALoggerWritesNothing) {
    Console console = capture_console([] {
        // The context belongs to a thread, so the installation in `SetUp` does not reach the new
        // one, and even an error is dropped there. Joining inside the capture ensures that any
        // output would be caught.
        std::thread([] { log(LOG_ERROR, "lost"); }).join();
    });
    EXPECT_EQ("", console.out);
    EXPECT_EQ("", console.err);
}

// An argument that counts how often it is printed, to tell a formatted line from one never built.
struct Counted_Argument {
    // Points to the test's own counter, because `format_value` receives the argument as const and
    // could not count in a plain member.
    int* printed;
};

void format_value(Format_Buffer& out, const Counted_Argument& argument) {
    *argument.printed += 1;
    out.append("counted");
}

// The operator's levels choose, per line, which of the file and the console keep it; a line neither
// keeps is not even formatted. The thread's own level and the topic mask still come first, severity
// decides before the verbosity flags, and a critical line is never held back.
TEST_F(ProjectLogger, OperatorLevelsChooseTheDestinationsBeforeFormatting) {
    using L = Log_Output_Level;
    const u32 both = LOG_TO_CONSOLE | LOG_TO_FILE;
    struct Case {
        const char* name;
        L file;
        L console;
        Log_Flags common_flags;
        u32 user_flags;
        // For a critical line the destinations are 0, matching what the fake critical sink
        // records.
        const char* sink;  // the sink that gets the line, or "" when nothing is written
        u32 destinations;
        Log_Level thread_level = VERY_VERBOSE;
    };
    // From ERROR through WARNING, INFO and VERBOSE to DEBUG each level keeps more, and a
    // destination keeps a line whose own level is not beyond its setting. A verbose line with the
    // file at INFO and the console at DEBUG therefore goes to the console alone. A dropped
    // destination is not replaced: a file-only debug line with the file at VERBOSE is lost,
    // although the console would keep debug lines.
    const Case cases[] = {
        {"debug line, both at debug", L::DEBUG, L::DEBUG, LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "async", both},
        {"debug line, file at verbose", L::VERBOSE, L::DEBUG, LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "async", LOG_TO_CONSOLE},
        {"debug line, console at verbose", L::DEBUG, L::VERBOSE, LOG_VERY_VERBOSE_ONLY, 0, "async", LOG_TO_FILE},
        {"debug line, both at verbose", L::VERBOSE, L::VERBOSE, LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "", 0},
        {"both verbosity flags make a debug line", L::VERBOSE, L::VERBOSE, LOG_VERBOSE_ONLY | LOG_VERY_VERBOSE_ONLY, 0, "", 0},
        {"verbose line, both at verbose", L::VERBOSE, L::VERBOSE, LOG_VERBOSE_ONLY, LOG_TOPIC_PERF, "async", both},
        {"verbose line, file at info", L::INFO, L::DEBUG, LOG_VERBOSE_ONLY, 0, "async", LOG_TO_CONSOLE},
        {"information, both at info", L::INFO, L::INFO, LOG_NONE, LOG_TOPIC_TASKS, "async", both},
        {"information, console at warning", L::INFO, L::WARNING, LOG_NONE, 0, "async", LOG_TO_FILE},
        {"information, both at warning", L::WARNING, L::WARNING, LOG_NONE, 0, "", 0},
        {"warning, file at warning, console at error", L::WARNING, L::ERROR, LOG_WARNING, 0, "async", LOG_TO_FILE},
        {"warning, both at error", L::ERROR, L::ERROR, LOG_WARNING, LOG_TOPIC_NETWORK, "", 0},
        {"error, both at error", L::ERROR, L::ERROR, LOG_ERROR, 0, "async", both},
        {"severity decides before verbosity", L::ERROR, L::ERROR, LOG_ERROR | LOG_VERY_VERBOSE_ONLY, 0, "async", both},
        {"a file-only line the file does not keep", L::VERBOSE, L::DEBUG, LOG_TO_FILE_ONLY | LOG_VERY_VERBOSE_ONLY, 0, "", 0},
        {"a named destination the level drops", L::DEBUG, L::INFO, LOG_VERBOSE_ONLY, LOG_TO_CONSOLE, "", 0},
        {"critical information at error", L::ERROR, L::ERROR, LOG_NONE, LOG_CRITICAL, "critical", 0},
        {"the thread's level still comes first", L::DEBUG, L::DEBUG, LOG_VERBOSE_ONLY, 0, "", 0, NORMAL},
    };
    install_fake_sinks();
    for (const Case& c : cases) {
        sink_calls.clear();
        log_file_level = c.file;
        log_console_level = c.console;
        context().log_level = c.thread_level;
        int printed = 0;
        // Asked with the same flags just before logging, since `log_line_wanted` has to agree with
        // what `log` then does.
        const bool wanted = log_line_wanted(c.common_flags, c.user_flags);
        log(c.common_flags, c.user_flags, "line %", Counted_Argument{&printed});
        const bool written = std::string(c.sink) != "";
        EXPECT_EQ(written, wanted) << c.name;
        // Zero shows that a dropped line was rejected before its arguments were formatted; one
        // shows that a kept line is formatted once for all its destinations.
        EXPECT_EQ(written ? 1 : 0, printed) << c.name;
        ASSERT_EQ(written ? 1u : 0u, sink_calls.size()) << c.name;
        // A dropped line leaves no record, so the checks on `sink_calls[0]` must be skipped.
        if (!written) continue;
        EXPECT_EQ(c.sink, sink_calls[0].sink) << c.name;
        EXPECT_EQ(c.destinations, sink_calls[0].destinations) << c.name;
        EXPECT_EQ(log_format_line("line counted", c.common_flags, c.user_flags), sink_calls[0].line) << c.name;
    }
}

// Before the log file opens the console level alone decides what the console shows.
TEST_F(ProjectLogger, ConsoleLevelHoldsWithoutALogFile) {
    // "hello" counts as INFO and "heartbeat" as VERBOSE, both beyond WARNING, so only the last two
    // lines are shown, each on its own stream.
    log_console_level = Log_Output_Level::WARNING;
    Console console = capture_console([] {
        log("hello");
        log(LOG_VERBOSE_ONLY, "heartbeat");
        log(LOG_WARNING, "careful");
        log(LOG_ERROR, "broken");
    });
    EXPECT_EQ("[Warning] careful\n", console.out);
    EXPECT_EQ("[Error] broken\n", console.err);
}

// Another logger (a test's capture) is handed every line, whatever the levels: they are the project
// logger's own policy.
TEST_F(ProjectLogger, OtherLoggersSeeEveryLine) {
    // Static because `ctx.logger` is a function pointer: the lambda assigned below can have no
    // captures, but may use a static. It is cleared first in case the test runs more than once in
    // a process.
    static std::vector<std::string> seen;
    seen.clear();
    Context& ctx = context();
    ctx.logger = [](Context&, std::string_view message, void*, const Log_Info&) { seen.emplace_back(message); };
    log_file_level = Log_Output_Level::ERROR;
    log_console_level = Log_Output_Level::ERROR;
    // The same question gets the opposite answer further down, once the project logger is back.
    // The output levels are still at ERROR then, as installing does not reset them.
    EXPECT_TRUE(log_line_wanted(LOG_VERY_VERBOSE_ONLY, 0));
    log(LOG_VERY_VERBOSE_ONLY, "trace %", 1);
    install_project_logger();
    EXPECT_EQ(std::vector<std::string>{"trace 1"}, seen);
    EXPECT_FALSE(log_line_wanted(LOG_VERY_VERBOSE_ONLY, 0));
    ctx.logger = nullptr;
    // Without a logger nothing is wanted, whatever the severity.
    EXPECT_FALSE(log_line_wanted(LOG_ERROR, 0));
    // Gives the thread its logger back, since `TearDown` leaves `ctx.logger` alone.
    install_project_logger();
}

TEST(LogOutputLevel, NamesReadBackAndNothingElseIsALevel) {
    using L = Log_Output_Level;
    for (L level : {L::ERROR, L::WARNING, L::INFO, L::VERBOSE, L::DEBUG}) {
        // Starts from a level other than the expected one, so a parser that returns true without
        // storing a result is caught.
        L read = level == L::DEBUG ? L::ERROR : L::DEBUG;
        ASSERT_TRUE(parse_log_output_level(log_output_level_name(level), read)) << log_output_level_name(level);
        EXPECT_EQ(level, read);
    }
    EXPECT_EQ("warning", log_output_level_name(L::WARNING));
    // Names match exactly: no other case, no surrounding spaces, no short forms and no numbers.
    for (std::string_view text : {"", "Debug", "DEBUG", "verbose ", " info", "warn", "errors", "4", "trace"}) {
        L untouched = L::INFO;
        EXPECT_FALSE(parse_log_output_level(text, untouched)) << text;
        // A failed parse must leave the output as it was, so a caller can keep its default.
        EXPECT_EQ(L::INFO, untouched) << text;
    }
    struct Flags_Case {
        Log_Flags flags;
        L level;
    };
    // Severity is looked at first, so a warning with the verbose flag is a WARNING. Without a
    // severity the verbosity flags decide, and the remaining flags leave the line at INFO.
    for (const Flags_Case& c : {Flags_Case{LOG_NONE, L::INFO}, Flags_Case{LOG_CONTENT | LOG_TOPIC_ONLY | LOG_TO_FILE_ONLY, L::INFO},
                                Flags_Case{LOG_VERBOSE_ONLY, L::VERBOSE}, Flags_Case{LOG_VERY_VERBOSE_ONLY, L::DEBUG},
                                Flags_Case{LOG_WARNING | LOG_VERBOSE_ONLY, L::WARNING}, Flags_Case{LOG_ERROR | LOG_WARNING, L::ERROR}}) {
        EXPECT_EQ(c.level, log_line_output_level(c.flags)) << c.flags;
    }
}

using ProjectLoggerDeathTest = ProjectLogger;

TEST_F(ProjectLoggerDeathTest, InvalidLineIsAFatalAssertion) {
    // The assertion ends the process, so it runs in a child whose error output is matched against
    // the pattern. The count of 3 includes the zero byte, and the data pattern allows underscores
    // because pointers print in groups of four digits.
    EXPECT_DEATH(log_assert_line_valid(std::string_view("a\0b", 3), "enqueue"),
                 "\\[Error\\] Invalid log line at enqueue count=3 data=[0-9a-f_]+ embedded_nul=true");
    EXPECT_DEATH(log_assert_line_valid(std::string(LOG_LINE_LIMIT + 1, 'x'), "write"),
                 "Invalid log line at write count=16385 data=[0-9a-f_]+ embedded_nul=false");
}

// Writes to the same stream as the pending text below, so the output shows whether the hook ran
// and in which order.
void drain_for_test() { std::fputs("drained\n", stderr); }

TEST_F(ProjectLoggerDeathTest, DrainAndExitRunsTheHookAndFlushes) {
    // The block runs in a child process, which keeps the changed buffering and the hook out of
    // later tests. The buffer is static because `stderr` uses it until the process ends, and its
    // 256 bytes hold the whole text, so it does not flush by filling up. "pending drained" appears
    // only if the hook ran and the stream was flushed after it.
    EXPECT_EXIT(
        {
            static char buffer[256];
            // Buffered, so only an explicit flush gets the text out before the process ends.
            std::setvbuf(stderr, buffer, _IOFBF, sizeof(buffer));
            log_exit_hook = drain_for_test;
            std::fputs("pending ", stderr);
            log_drain_and_exit(2);
        },
        testing::ExitedWithCode(2), "pending drained");
}

}  // namespace
