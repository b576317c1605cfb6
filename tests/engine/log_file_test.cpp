#include "engine/log_file.h"
#include "engine/log_ring.h"

#include "definitions/logger.h"
#include "engine/paths.h"

#include "tests/support/console_capture.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

const char* const OPENING = "=== server log started at [0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] ===";
const char* const CLOSING = "=== server log closed at [0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] ===";

// Each test gets its own game root in a fresh temporary folder; the log is closed and the real root
// restored afterwards.
class LogFile : public testing::Test {
public:
    void SetUp() override {
        install_project_logger();
        saved_root_ = game_root;
        saved_located_ = game_root_located;
        char pattern[] = "/tmp/fobbles-log-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        temp_ = pattern;
        set_root(temp_ / "game");
    }

    void TearDown() override {
        log_worker_resume();
        log_file_close(false);
        log_file_set_limits({});
        log_file_level = Log_Output_Level::DEBUG;
        log_console_level = Log_Output_Level::DEBUG;
        game_root = saved_root_;
        game_root_located = saved_located_;
        fs::remove_all(temp_);
    }

    void set_root(const fs::path& root) {
        game_root = root.string();
        game_root_located = true;
    }

    fs::path logs() const { return fs::path(game_root) / "logs"; }

    std::string name_for(int number) const {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%03d", number);
        return "server_" + log_date_string() + "_" + digits + ".log";
    }

    std::vector<std::string> log_file_names() const {
        std::vector<std::string> names;
        if (!fs::is_directory(logs())) return names;
        for (const auto& entry : fs::directory_iterator(logs())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The lines of the only log file, checked to begin with the opening and end with the closing line.
    std::vector<std::string> only_log_lines() {
        std::vector<std::string> names = log_file_names();
        EXPECT_EQ(1u, names.size());
        if (names.empty()) return {};
        return lines_of(names.front());
    }

    std::vector<std::string> lines_of(const std::string& name) {
        std::string text = read_file(logs() / name);
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "the file ends inside a line";
        std::vector<std::string> lines = split_lines(text);
        EXPECT_GE(lines.size(), 2u);
        if (lines.size() < 2) return lines;
        EXPECT_THAT(lines.front(), MatchesRegex(OPENING));
        EXPECT_THAT(lines.back(), MatchesRegex(CLOSING));
        return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
    }

    fs::path temp_;
    std::string saved_root_;
    bool saved_located_ = false;
};

TEST_F(LogFile, SessionNamesTakeTheFirstFreeNumber) {
    fs::create_directories(logs());
    std::string folder = logs().string();
    EXPECT_THAT(log_date_string(), MatchesRegex("[0-9]{4}-[0-9][0-9]-[0-9][0-9]"));
    EXPECT_EQ(folder + "/" + name_for(1), log_file_session_filename(folder, "server"));

    std::ofstream(logs() / name_for(1)).put('x');
    std::ofstream(logs() / name_for(2)).put('x');
    EXPECT_EQ(folder + "/" + name_for(3), log_file_session_filename(folder, "server"));

    // A folder, or a link to nowhere, bearing the next name takes that number as well.
    fs::create_directory(logs() / name_for(3));
    fs::create_symlink(temp_ / "missing", logs() / name_for(4));
    EXPECT_EQ(folder + "/" + name_for(5), log_file_session_filename(folder, "server"));

    // Another log name has numbers of its own.
    EXPECT_EQ(folder + "/other_" + log_date_string() + "_001.log", log_file_session_filename(folder, "other"));

    for (int number = 5; number <= 999; number++) std::ofstream(logs() / name_for(number)).put('x');
    EXPECT_EQ(folder + "/server_" + log_date_string() + "_1000.log", log_file_session_filename(folder, "server"));

    // A day's numbers do not run out: past 9999 they grow a digit wider.
    for (int number = 1000; number <= 9999; number++) std::ofstream(logs() / name_for(number)).put('x');
    EXPECT_EQ(folder + "/server_" + log_date_string() + "_10000.log", log_file_session_filename(folder, "server"));
    // Every file kept, so that the opening has nothing to say but would still warn of a name not found.
    log_file_set_limits({LOG_FILE_DEFAULT_MAX_BYTES, 100000});
    Console console = capture_console([] {
        ASSERT_TRUE(log_file_open("server"));
        log_file_close(false);
    });
    EXPECT_EQ("", console.out + console.err);
    EXPECT_TRUE(fs::exists(logs() / ("server_" + log_date_string() + "_10000.log")));
}

// The numbers past the day's four-digit ones: each next number is one above the highest, as wide as
// it needs; only a name at the very last number makes the first gap below it the next one. Names of
// more digits than a number may have are not the log's.
TEST_F(LogFile, NumbersPastTheFourDigitsGrowWider) {
    struct Case {
        const char* name;
        std::vector<std::string> present;  // numbers as they stand in the names
        std::string next;
    };
    const Case cases[] = {
        {"the last four-digit number", {"9998"}, "9999"},
        {"past the last four-digit number", {"9999"}, "10000"},
        {"on among five digits", {"10000", "10001", "9999"}, "10002"},
        {"a digit wider again", {"99999"}, "100000"},
        {"the last number taken leaves the first gap", {"999999999", "001", "002", "004"}, "003"},
        {"ten digits are no number of the log", {"1000000000"}, "001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs());
        fs::create_directories(logs());
        for (const std::string& number : c.present) std::ofstream(logs() / ("server_" + log_date_string() + "_" + number + ".log")).put('x');
        EXPECT_EQ(logs().string() + "/server_" + log_date_string() + "_" + c.next + ".log",
                  log_file_session_filename(logs().string(), "server"));
    }
}

// A log that fills file after file past 9999 in one day goes on into wider numbers: no file passes its
// bound by more than its last line, and the oldest go as the count says, the four-digit one first.
TEST_F(LogFile, AFullFileAtTheLastFourDigitNumberGoesOnInAWiderOne) {
    constexpr s64 BOUND = 4096;
    fs::create_directories(logs());
    const std::string last_four = "server_" + log_date_string() + "_9999.log";
    std::ofstream(logs() / last_four).put('x');
    log_file_set_limits({BOUND, 3});
    ASSERT_TRUE(log_file_open("server"));
    for (int i = 0; i < 200; i++) log(LOG_TO_FILE_ONLY, "line % %", i, std::string(60, 'x'));
    log_file_close(false);

    const std::vector<std::string> names = log_file_names();
    ASSERT_EQ(3u, names.size());
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), last_four));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_THAT(name, MatchesRegex("server_[0-9-]+_1000[0-9]\\.log"));
        lines_of(name);
        EXPECT_LE(s64(fs::file_size(logs() / name)), BOUND + 200);
    }
}

// Removing the oldest files leaves gaps below the day's numbers; a new file still takes a number above
// them all, so the numbers keep telling the order files were begun in. Other days number on their own.
TEST_F(LogFile, NumbersGoOnAboveEveryNumberOfTheDay) {
    fs::create_directories(logs());
    const std::string folder = logs().string();
    std::ofstream(logs() / name_for(2)).put('x');
    std::ofstream(logs() / name_for(5)).put('x');
    std::ofstream(logs() / "server_2020-01-01_050.log").put('x');
    std::ofstream(logs() / ("server_" + log_date_string() + "_9999.txt")).put('x');
    EXPECT_EQ(folder + "/" + name_for(6), log_file_session_filename(folder, "server"));
    ASSERT_TRUE(log_file_open("server"));
    log_file_close(false);
    EXPECT_TRUE(fs::exists(logs() / name_for(6)));
    EXPECT_FALSE(fs::exists(logs() / name_for(1)));
}

TEST_F(LogFile, LinesReachTheFileBetweenTheOpeningAndClosingLines) {
    Console console = capture_console([] {
        ASSERT_TRUE(log_file_open("server"));
        EXPECT_TRUE(log_file_is_open());
        log("info %", 1);
        log(LOG_WARNING, "warning");
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "error");
        log(LOG_TO_FILE_ONLY, "file only");
        log(LOG_NONE, LOG_TO_CONSOLE, "console only");
        log_file_close(true);
        EXPECT_FALSE(log_file_is_open());
    });
    EXPECT_THAT(log_file_names(), ElementsAre(name_for(1)));
    EXPECT_THAT(only_log_lines(), ElementsAre("[Info] info 1", "[Warning] warning", "[Error] [Database] error",
                                              "[Info] file only"));
    EXPECT_EQ("[Info] info 1\n[Warning] warning\n[Info] console only\n", console.out);
    EXPECT_EQ("[Error] [Database] error\n", console.err);
}

TEST_F(LogFile, OpeningTwiceKeepsOneFileAndReopeningAfterCloseStartsTheNext) {
    ASSERT_TRUE(log_file_open("server"));
    ASSERT_TRUE(log_file_open("server"));
    log(LOG_TO_FILE_ONLY, "first session");
    log_file_close(false);
    log_file_close(false);
    EXPECT_THAT(log_file_names(), ElementsAre(name_for(1)));

    ASSERT_TRUE(log_file_open("server"));
    log(LOG_TO_FILE_ONLY, "second session");
    log_file_close(false);
    EXPECT_THAT(log_file_names(), ElementsAre(name_for(1), name_for(2)));
    EXPECT_THAT(lines_of(name_for(1)), ElementsAre("[Info] first session"));
    EXPECT_THAT(lines_of(name_for(2)), ElementsAre("[Info] second session"));
}

TEST_F(LogFile, MissingFoldersAreCreated) {
    set_root(temp_ / "not" / "yet" / "there");
    ASSERT_TRUE(log_file_open("server"));
    log_file_close(false);
    EXPECT_THAT(log_file_names(), ElementsAre(name_for(1)));
}

// Every way of failing leaves a warning on the console, with no topic (it is no network event) and, where
// the system gave one, a second warning with the path and the system's reason; no file and no worker; the
// process runs on with console output only.
TEST_F(LogFile, FailuresWarnOnTheConsoleAndLoggingGoesOn) {
    struct Case {
        const char* what;
        std::function<std::string(LogFile&)> prepare;  // returns the expected warning
    };
    const Case cases[] = {
        {"a file named logs",
         [](LogFile& t) {
             fs::create_directories(game_root);
             std::ofstream(t.logs()).put('x');
             const std::string path = (t.logs() / t.name_for(1)).string();
             return "[Warning] Could not open log file " + path + ".\n[Warning] Log file " + path +
                    ": Not a directory (errno 20); logging to the console only.\n";
         }},
        {"logs cannot be made",
         [](LogFile& t) {
             std::ofstream(t.temp_ / "plain file").put('x');
             t.set_root(t.temp_ / "plain file" / "game");
             return "[Warning] Could not create logs directory at " + t.logs().string() + ".\n[Warning] Logs directory " +
                    t.logs().string() + ": Not a directory (errno 20); logging to the console only.\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(temp_);
        fs::create_directories(temp_);
        set_root(temp_ / "game");
        std::string warning = c.prepare(*this);
        std::size_t entries_before = fs::is_directory(logs()) ? log_file_names().size() : 0;
        Console console = capture_console([] {
            EXPECT_FALSE(log_file_open("server"));
            EXPECT_FALSE(log_file_is_open());
            log("still running");
            log_file_close(false);
        });
        EXPECT_EQ(warning + "[Info] still running\n", console.out);
        std::size_t entries_after = fs::is_directory(logs()) ? log_file_names().size() : 0;
        EXPECT_EQ(entries_before, entries_after);
    }
}

// With the worker stalled the ring keeps exactly 4096 lines; the next is dropped, and the report
// follows the kept lines once, on standard error and in the file. A critical line logged meanwhile
// is in the file before all of them.
TEST_F(LogFile, StalledWorkerKeepsTheRingAndReportsTheDropOnce) {
    ASSERT_TRUE(log_file_open("server"));
    log_worker_pause();
    for (int i = 0; i <= 4096; i++) log(LOG_TO_FILE_ONLY, "queued %", i);
    Console console = capture_console([] {
        log(LOG_ERROR, LOG_CRITICAL, "critical");
        log_worker_resume();
        log_file_close(true);
    });

    const std::string report = "[Warning] [Logging] dropped 1 async log line(s) because the queue was full.";
    std::vector<std::string> lines = only_log_lines();
    ASSERT_EQ(1u + 4096u + 1u, lines.size());
    EXPECT_EQ("[Error] critical", lines[0]);
    for (int i = 0; i < 4096; i++) ASSERT_EQ("[Info] queued " + std::to_string(i), lines[1 + i]);
    EXPECT_EQ(report, lines.back());
    EXPECT_EQ("[Error] critical\n" + report + "\n", console.err);
    EXPECT_EQ("", console.out);
}

// Standard output on a pipe that nobody reads, for as long as the object lives; `take` then reads what
// the pipe was given.
class Unread_Stdout {
public:
    Unread_Stdout() {
        EXPECT_EQ(0, pipe(pipe_));
        saved_ = dup(STDOUT_FILENO);
        dup2(pipe_[1], STDOUT_FILENO);
    }
    ~Unread_Stdout() {
        restore();
        close(pipe_[0]);
    }
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(pipe_[1]);
        saved_ = -1;
    }
    std::string take() {
        restore();
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(pipe_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
        return text;
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

void wait_until_ring_empty() {
    for (;;) {
        {
            std::lock_guard lock(log_ring_transport.ring.mutex);
            if (log_ring_transport.ring.entry_count == 0) return;
        }
        std::this_thread::yield();
    }
}

// A console that never reads holds nothing back from the file: every line is there in order, the
// lines the console did not take are counted once in the file, and closing does not wait for the
// console. Each line either reached the pipe whole or is in the count.
TEST_F(LogFile, AConsoleThatNeverReadsLosesNothingInTheFile) {
    constexpr int LINES = 20000;
    std::string console;
    {
        Unread_Stdout unread;
        ASSERT_TRUE(log_file_open("server"));
        for (int i = 0; i < LINES; i++) {
            log("line %", i);
            // Paced below the ring's size, so that no line is dropped for want of room and every loss
            // seen is the console's.
            if (i % 1000 == 999) wait_until_ring_empty();
        }
        log_file_close(true);
        console = unread.take();
    }
    std::vector<std::string> lines = only_log_lines();
    ASSERT_EQ(std::size_t(LINES) + 1, lines.size());
    for (int i = 0; i < LINES; i++) ASSERT_EQ("[Info] line " + std::to_string(i), lines[i]);
    std::vector<std::string> shown = split_lines(console);
    ASSERT_LT(shown.size(), std::size_t(LINES)) << "the pipe took every line; it must be smaller than the lines";
    for (std::size_t i = 0; i < shown.size(); i++) ASSERT_EQ("[Info] line " + std::to_string(i), shown[i]);
    EXPECT_EQ("[Warning] [Logging] the console did not take " + std::to_string(LINES - shown.size()) +
                  " log line(s); they were written to the log file only.",
              lines.back());
}

// A console whose reader is gone (the service manager's pipe closed) is one stall however many passes of
// the worker it refuses lines in: the file says once that it closed, and once it takes lines again, counts
// in one line what it refused.
TEST_F(LogFile, AClosedConsoleIsOneStall) {
    constexpr int REFUSED = 8;
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    int closed[2];
    ASSERT_EQ(0, pipe(closed));
    close(closed[0]);
    const int saved = dup(STDOUT_FILENO);
    dup2(closed[1], STDOUT_FILENO);
    close(closed[1]);
    ASSERT_TRUE(log_file_open("server"));
    for (int i = 0; i < REFUSED; i++) {
        log("refused %", i);
        wait_until_ring_empty();
        // Each line in a pass of the worker of its own, the pass's gathering over.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    Console console = capture_console([] {
        log("taken");
        log_file_close(true);
    });
    signal(SIGPIPE, previous);

    const std::string closing = "[Warning] [Logging] the console was closed; log lines are written to the log file only until it takes them again.";
    std::vector<std::string> lines = only_log_lines();
    // The closing is said once, after the first line the console refused.
    auto said = std::find(lines.begin(), lines.end(), closing);
    ASSERT_NE(lines.end(), said);
    EXPECT_GT(said - lines.begin(), 0);
    lines.erase(said);
    std::vector<std::string> expected;
    for (int i = 0; i < REFUSED; i++) expected.push_back("[Info] refused " + std::to_string(i));
    expected.push_back("[Info] taken");
    expected.push_back("[Warning] [Logging] the console did not take " + std::to_string(REFUSED) +
                       " log line(s); they were written to the log file only.");
    EXPECT_EQ(expected, lines);
    EXPECT_EQ("[Info] taken\n", console.out);
}

// A worker that does not finish cannot hold the process: closing waits a bounded time, then ends the
// file itself with a line saying how many queued lines it lost, and the closing line.
TEST_F(LogFile, ClosingAStuckWorkerEndsTheFileWithWhatWasLost) {
    ASSERT_TRUE(log_file_open("server"));
    log_worker_pause();
    for (int i = 0; i < 3; i++) log(LOG_TO_FILE_ONLY, "queued %", i);
    log_file_close(false);
    EXPECT_FALSE(log_file_is_open());
    EXPECT_THAT(only_log_lines(),
                ElementsAre("[Warning] [Logging] closed the log without the log worker after 2 s; 3 queued log line(s) were not written."));
    // The worker left behind drains into nothing once let go, and the ring is ready for the next opening.
    log_worker_resume();
    wait_until_ring_empty();
    ASSERT_TRUE(log_file_open("server"));
    log(LOG_TO_FILE_ONLY, "next");
    log_file_close(false);
    EXPECT_THAT(lines_of(name_for(2)), ElementsAre("[Info] next"));
}

// Closing without echo: lines still queued reach the file and not the console. With echo they reach
// both. A line logged after closing goes to the console only.
TEST_F(LogFile, CloseDecidesWhetherQueuedLinesReachTheConsole) {
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        fs::remove_all(logs());
        ASSERT_TRUE(log_file_open("server"));
        Console console = capture_console([echo] {
            log_worker_pause();
            log("queued %", 1);
            log(LOG_WARNING, "queued %", 2);
            // The worker is held before its pass, so it reads the console choice only after the
            // closing thread has made it.
            std::thread closer([echo] { log_file_close(echo); });
            while (log_file_is_open()) std::this_thread::yield();
            log_worker_resume();
            closer.join();
            log("after close");
        });
        EXPECT_THAT(only_log_lines(), ElementsAre("[Info] queued 1", "[Warning] queued 2"));
        EXPECT_EQ(echo ? "[Info] queued 1\n[Warning] queued 2\n[Info] after close\n" : "[Info] after close\n",
                  console.out);
    }
}

TEST_F(LogFile, CriticalLinesWithoutAnOpenFileReachTheConsoleOnly) {
    Console before = capture_console([] { log(LOG_WARNING | LOG_TO_FILE_ONLY, LOG_CRITICAL, "before"); });
    EXPECT_EQ("[Warning] before\n", before.out);

    ASSERT_TRUE(log_file_open("server"));
    Console empty = capture_console([] { log_write_critical_line_sync("", true); });
    EXPECT_EQ("", empty.out + empty.err);
    log_file_close(false);

    Console after = capture_console([] { log(LOG_ERROR, LOG_CRITICAL, "after"); });
    EXPECT_EQ("[Error] after\n", after.err);
    EXPECT_THAT(only_log_lines(), ElementsAre());
}

std::string removal_line(const fs::path& file, int kept) {
    return "[Info] [Logging] removed the old log file " + file.string() + " to keep at most " + std::to_string(kept) +
           " log files.";
}

// A file that reaches the size bound is closed with its closing line and the run goes on in the next
// free number, opened with its opening line: no line is lost or split between files, and no file passes
// the bound by more than its last line. Past the count of files kept, each opening removes the oldest
// with one line in the new file.
TEST_F(LogFile, AFullFileGoesOnInTheNextNumberAndTheOldestAreRemoved) {
    constexpr s64 BOUND = 4096;
    const std::string padding(60, 'x');
    struct Case {
        const char* name;
        s64 max_files;
        int lines;
        std::vector<int> kept;             // the numbers left, in order
        std::map<int, int> removed_by;     // number opened -> number it removed
    };
    const Case cases[] = {
        {"every file kept", 20, 200, {1, 2, 3, 4}, {}},
        {"two kept", 2, 200, {3, 4}, {{3, 1}, {4, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs());
        log_file_set_limits({BOUND, c.max_files});
        ASSERT_TRUE(log_file_open("server"));
        for (int i = 0; i < c.lines; i++) log(LOG_TO_FILE_ONLY, "line % %", i, padding);
        log_file_close(false);

        std::vector<std::string> expected_names;
        for (int number : c.kept) expected_names.push_back(name_for(number));
        ASSERT_EQ(expected_names, log_file_names());

        std::vector<std::string> logged;
        for (int number : c.kept) {
            const std::string name = name_for(number);
            std::vector<std::string> lines = lines_of(name);
            auto removal = c.removed_by.find(number);
            if (removal != c.removed_by.end()) {
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(removal_line(logs() / name_for(removal->second), int(c.max_files)), lines.front()) << name;
                lines.erase(lines.begin());
            }
            for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("[Logging]"))) << name;
            logged.insert(logged.end(), lines.begin(), lines.end());
            const auto size = s64(fs::file_size(logs() / name));
            if (number != c.kept.back()) {
                EXPECT_GE(size, BOUND) << name << " was closed before its bound";
            }
            EXPECT_LE(size, BOUND + 200) << name << " passed its bound by more than a line";
        }
        // The lines of the files kept, in order, are the last ones logged.
        ASSERT_FALSE(logged.empty());
        const int first = c.lines - int(logged.size());
        if (c.kept.front() == 1) {
            EXPECT_EQ(0, first);
        }
        for (std::size_t i = 0; i < logged.size(); i++) {
            ASSERT_EQ("[Info] line " + std::to_string(first + int(i)) + " " + padding, logged[i]);
        }
    }
}

// Opening a file removes the oldest files of the log's own name beyond the count, by date and then by
// number, and says so in the new file and on the console; nothing else in the folder is touched.
TEST_F(LogFile, OpeningRemovesOnlyTheOldestFilesOfTheLog) {
    struct Case {
        const char* name;
        s64 max_files;
        std::vector<std::string> present;  // files made before the opening (a name ending in '/' a folder)
        std::vector<std::string> removed;  // in the order of their lines
    };
    const std::vector<std::string> strangers = {
        "other_2020-01-01_001.log", "server_2020-01-01_001.txt", "server_notes.log", "server_2020-01-01_01.log",
        "server_2020-1-01_001.log", "server_2020-01-01_002.log/",
    };
    const Case cases[] = {
        {"older days, then lower numbers, go first", 3,
         {"server_2020-01-02_1000.log", "server_2020-01-02_002.log", "server_2020-01-01_005.log", "server_2020-01-02_001.log"},
         {"server_2020-01-01_005.log", "server_2020-01-02_001.log"}},
        {"within the count nothing goes", 3, {"server_2020-01-01_001.log", "server_2020-01-02_001.log"}, {}},
        {"only the log's own files count", 1, strangers, {}},
        {"a count of one keeps only the new file", 1, {"server_2019-12-31_001.log"}, {"server_2019-12-31_001.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs());
        fs::create_directories(logs());
        for (const std::string& name : c.present) {
            if (name.back() == '/') fs::create_directory(logs() / name.substr(0, name.size() - 1));
            else std::ofstream(logs() / name).put('x');
        }
        log_file_set_limits({LOG_FILE_DEFAULT_MAX_BYTES, c.max_files});
        Console console = capture_console([] {
            ASSERT_TRUE(log_file_open("server"));
            log_file_close(false);
        });

        std::vector<std::string> expected_names = {name_for(1)};
        std::string expected_console;
        std::vector<std::string> expected_lines;
        for (const std::string& name : c.present) {
            std::string plain = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
            if (std::find(c.removed.begin(), c.removed.end(), name) == c.removed.end()) expected_names.push_back(plain);
        }
        for (const std::string& name : c.removed) {
            expected_lines.push_back(removal_line(logs() / name, int(c.max_files)));
            expected_console += expected_lines.back() + "\n";
        }
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(expected_names, log_file_names());
        EXPECT_EQ(expected_lines, lines_of(name_for(1)));
        EXPECT_EQ(expected_console, console.out);
    }
}

// When the next file cannot be made the lines go on in the full one, with one warning per bound's worth
// of lines, rather than being lost.
TEST_F(LogFile, WithoutANextFileTheLinesGoOnInTheFullOne) {
    log_file_set_limits({4096, 20});
    ASSERT_TRUE(log_file_open("server"));
    const fs::path first = logs() / name_for(1);
    // The folder moves away under the open file: the file is still written, but nothing new can be made
    // where the log expects its folder.
    const fs::path moved = temp_ / "moved-logs";
    fs::rename(logs(), moved);
    for (int i = 0; i < 100; i++) log(LOG_TO_FILE_ONLY, "line % %", i, std::string(60, 'x'));
    log_file_close(false);

    const std::string text = read_file(moved / name_for(1));
    std::vector<std::string> lines = split_lines(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(lines.front(), MatchesRegex(OPENING));
    EXPECT_THAT(lines.back(), MatchesRegex(CLOSING));
    std::vector<std::string> warnings;
    int next = 0;
    for (const std::string& line : lines) {
        if (line.find("[Logging]") != std::string::npos) {
            warnings.push_back(line);
        } else if (line.find("[Info] line ") == 0) {
            EXPECT_EQ("[Info] line " + std::to_string(next++) + " " + std::string(60, 'x'), line);
        }
    }
    EXPECT_EQ(100, next);
    const std::string warning = "[Warning] [Logging] could not open the next log file " + (logs() / name_for(1)).string() +
                                ": No such file or directory; the log goes on in " + first.string() + ".";
    // About 7.5 KB of lines: the bound is crossed once, and the next try comes only after another bound.
    EXPECT_THAT(warnings, ElementsAre(warning));
}

// Each destination keeps the lines of its own level, through the ring and the worker alike.
TEST_F(LogFile, TheFileAndTheConsoleKeepTheirOwnLevels) {
    log_file_level = Log_Output_Level::VERBOSE;
    log_console_level = Log_Output_Level::WARNING;
    Console console = capture_console([] {
        ASSERT_TRUE(log_file_open("server"));
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "upsert.tasks sql=\"INSERT\"");
        log(LOG_VERBOSE_ONLY, "heartbeat frame=1");
        log(LOG_NONE, LOG_TOPIC_TASKS, "task.created id=1");
        log(LOG_WARNING, "careful");
        log(LOG_ERROR, "broken");
        log_file_close(true);
    });
    EXPECT_THAT(only_log_lines(), ElementsAre("[Info] heartbeat frame=1", "[Info] [Tasks] task.created id=1", "[Warning] careful",
                                              "[Error] broken"));
    EXPECT_EQ("[Warning] careful\n", console.out);
    EXPECT_EQ("[Error] broken\n", console.err);
}

// Servers started together from one install each get a file of their own, never a shared one.
TEST_F(LogFile, ServersStartedTogetherNeverShareAFile) {
    constexpr int SERVERS = 8;
    fs::create_directories(logs());
    int start[2];
    ASSERT_EQ(0, pipe(start));
    std::vector<pid_t> children;
    for (int i = 0; i < SERVERS; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(start[1]);
            char byte;
            // Every child waits here until the parent lets all of them go at once.
            while (read(start[0], &byte, 1) < 0) {
            }
            bool opened = log_file_open("server");
            log(LOG_TO_FILE_ONLY, "server %", i);
            log_file_close(false);
            _exit(opened ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::vector<std::string> names = log_file_names();
    ASSERT_EQ(std::size_t(SERVERS), names.size());
    std::vector<std::string> servers;
    for (int i = 0; i < SERVERS; i++) {
        EXPECT_EQ(name_for(i + 1), names[i]);
        std::vector<std::string> lines = lines_of(names[i]);
        ASSERT_EQ(1u, lines.size()) << names[i];
        servers.push_back(lines[0]);
    }
    std::sort(servers.begin(), servers.end());
    for (int i = 0; i < SERVERS; i++) EXPECT_EQ("[Info] server " + std::to_string(i), servers[i]);
}

// Lets the paused worker go once a file in `logs` holds `line`, the line the ending process writes itself.
// A fixed delay instead lets the worker go first on a slow machine, and the queued lines then lead. After
// about 30 s it lets the worker go anyway, so that a process whose line never comes still ends.
void resume_worker_once_logged(fs::path logs, std::string line) {
    std::thread([logs = std::move(logs), line = std::move(line)] {
        for (int tries = 0; tries < 3000; tries++) {
            bool logged = false;
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(logs, error)) {
                if (read_file(entry.path()).find(line) != std::string::npos) logged = true;
            }
            if (logged) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        log_worker_resume();
    }).detach();
}

// The ways out of the process that explain themselves in the log drain it first: nothing queued is
// lost and the file ends with its closing line. The worker is held until the explaining line is in the
// file, so that lines are still queued when the process starts to end.
void log_then_end(bool fatal, const fs::path& logs, const std::string& explanation) {
    ASSERT_TRUE(log_file_open("server"));
    log_worker_pause();
    for (int i = 0; i < 100; i++) log(LOG_TO_FILE_ONLY, "queued %", i);
    resume_worker_once_logged(logs, explanation);
    if (fatal) fatal_assertion("broken invariant %", 7);
    log(LOG_ERROR, LOG_CRITICAL, "Database migration failed: test. Shutting down.");
    log_drain_and_exit(1);
}

// An exception nobody catches ends the process like a fatal assertion: its line names the exception,
// the queued lines are drained, and the file ends with its closing line.
TEST_F(LogFile, AnUncaughtExceptionLeavesItsLineAndAClosedLog) {
    auto uncaught = [this] {
        install_terminate_logging();
        ASSERT_TRUE(log_file_open("server"));
        log_worker_pause();
        for (int i = 0; i < 100; i++) log(LOG_TO_FILE_ONLY, "queued %", i);
        resume_worker_once_logged(logs(), "Terminating on an uncaught exception");
        std::thread([] { throw std::runtime_error("frame arena\nexhausted"); }).join();
    };
    EXPECT_DEATH(uncaught(), "Terminating on an uncaught exception std::runtime_error: frame arena");
    std::vector<std::string> lines = only_log_lines();
    ASSERT_EQ(101u, lines.size());
    EXPECT_EQ("[Error] Terminating on an uncaught exception std::runtime_error: frame arena\\nexhausted", lines[0]);
    for (int i = 0; i < 100; i++) ASSERT_EQ("[Info] queued " + std::to_string(i), lines[1 + i]);
}

TEST_F(LogFile, EndingTheProcessDrainsTheLog) {
    struct Case {
        bool fatal;
        const char* explanation;
    };
    for (const Case& c : {Case{false, "[Error] Database migration failed: test. Shutting down."},
                          Case{true, "[Error] broken invariant 7"}}) {
        SCOPED_TRACE(c.explanation);
        fs::remove_all(logs());
        if (c.fatal) {
            EXPECT_DEATH(log_then_end(true, logs(), c.explanation), "broken invariant 7");
        } else {
            EXPECT_EXIT(log_then_end(false, logs(), c.explanation), testing::ExitedWithCode(1), "Database migration failed");
        }
        std::vector<std::string> lines = only_log_lines();
        ASSERT_EQ(101u, lines.size());
        EXPECT_EQ(c.explanation, lines[0]);
        for (int i = 0; i < 100; i++) ASSERT_EQ("[Info] queued " + std::to_string(i), lines[1 + i]);
    }
}

}  // namespace
