#include "engine/platform/console_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

TEST(ConsoleControl, MapsTheConsoleSignalsToTheirEventNumbersAndBackToTheirNames) {
    struct Case {
        int signal_number;
        s64 event;
        const char* name;  // the event's signal name; null for no event
    };
    const Case cases[] = {
        {SIGINT, 0, "SIGINT"}, {SIGQUIT, 1, "SIGQUIT"}, {SIGHUP, 2, "SIGHUP"}, {SIGTERM, 6, "SIGTERM"},
        {SIGUSR1, -1, nullptr}, {SIGPIPE, -1, nullptr}, {0, -1, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.event, console_control_event_for_signal(c.signal_number)) << c.signal_number;
        if (c.event >= 0) {
            EXPECT_STREQ(c.name, console_control_signal_name(static_cast<u32>(c.event))) << c.signal_number;
        }
    }
    // The events no signal of this system raises have no name.
    for (u32 event : {3u, 4u, 5u, 7u}) EXPECT_EQ(nullptr, console_control_signal_name(event)) << event;
}

// What the handler saw, written on the listening thread and read by the test's thread.
std::atomic<u32> calls{0};
std::atomic<u32> last_event{~0u};
std::atomic<bool> called_on_another_thread{true};
std::thread::id test_thread;

s32 record_event(u32 event) {
    if (std::this_thread::get_id() == test_thread) called_on_another_thread = false;
    last_event = event;
    calls.fetch_add(1);
    return 1;
}

s32 refuse_event(u32) {
    std::fputs("the replaced handler was called\n", stderr);
    std::_Exit(3);
}

// Sends `signal_number` to the whole process and waits until the handler has counted it.
bool deliver(int signal_number) {
    u32 before = calls.load();
    if (kill(getpid(), signal_number) != 0) return false;
    for (int i = 0; i < 10000 && calls.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return calls.load() == before + 1;
}

// Runs in a child process of its own (a fresh copy of this test binary), since it blocks signals and
// leaves a listening thread behind: every console signal reaches the handler on the listening thread
// with its event number, and the process still ends normally while that thread waits in sigwait.
void take_every_console_signal_then_exit() {
    test_thread = std::this_thread::get_id();
    console_control_block_signals();
    if (!console_control_install(refuse_event) || !console_control_install(record_event)) {
        std::fputs("install failed\n", stderr);
        std::_Exit(1);
    }
    const std::pair<int, u32> cases[] = {{SIGINT, 0}, {SIGQUIT, 1}, {SIGHUP, 2}, {SIGTERM, 6}};
    for (auto [signal_number, event] : cases) {
        if (!deliver(signal_number) || last_event.load() != event) {
            std::fprintf(stderr, "signal %d gave event %u\n", signal_number, last_event.load());
            std::_Exit(1);
        }
    }
    if (!called_on_another_thread) {
        std::fputs("the handler ran on the signalled thread\n", stderr);
        std::_Exit(1);
    }
    std::exit(0);
}

TEST(ConsoleControlDeathTest, SignalsReachTheHandlerOnItsOwnThreadAndTheProcessStillEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(take_every_console_signal_then_exit(), testing::ExitedWithCode(0), "");
}

// Runs in a child process of its own, since it changes the process-wide disposition of SIGPIPE: a
// write whose reader is gone fails with EPIPE and the process lives on.
void write_to_a_closed_pipe_then_exit() {
    console_control_ignore_broken_pipe();
    int ends[2];
    if (pipe(ends) != 0) std::_Exit(1);
    close(ends[0]);
    ssize_t written = write(ends[1], "x", 1);
    if (written != -1 || errno != EPIPE) {
        std::fprintf(stderr, "write gave %zd, errno %d\n", written, errno);
        std::_Exit(1);
    }
    std::exit(0);
}

TEST(ConsoleControlDeathTest, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(write_to_a_closed_pipe_then_exit(), testing::ExitedWithCode(0), "");
}

}  // namespace
