#include "engine/platform/console_control.h"

#include "definitions/context.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace {

struct Console_Signal {
    int signal_number;
    Console_Control_Event event;
    const char* name;
};

constexpr Console_Signal console_signals[] = {
    {SIGINT, CONSOLE_EVENT_INTERRUPT, "SIGINT"},
    {SIGQUIT, CONSOLE_EVENT_BREAK, "SIGQUIT"},
    {SIGHUP, CONSOLE_EVENT_CLOSE, "SIGHUP"},
    {SIGTERM, CONSOLE_EVENT_SHUTDOWN, "SIGTERM"},
};

// Read by the listening thread for every signal; replaced by a later install.
std::atomic<Console_Control_Handler> installed_handler{nullptr};

// Guards the one-time start of the listening thread.
std::mutex install_mutex;
bool listener_started = false;

sigset_t console_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const Console_Signal& s : console_signals) sigaddset(&set, s.signal_number);
    return set;
}

void call_handler(Console_Control_Handler handler, u32 event, Context_Handover handover) {
    adopt_context(handover);
    handler(event);
    end_thread_work_unit();
}

void listen_for_console_signals(Context_Handover handover) {
    adopt_context(handover);
    sigset_t set = console_signal_set();
    // sigwait takes only blocked signals; the starting thread normally blocked them already, but a
    // thread started from one that did not must not let them through meanwhile.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) continue;
        s64 event = console_control_event_for_signal(signal_number);
        Console_Control_Handler handler = installed_handler.load();
        if (event < 0 || !handler) continue;
        // Each event gets a thread of its own: a handler may wait (for the shutdown to finish), and the
        // next signal, a second Ctrl+C above all, must still be taken meanwhile.
        try {
            std::thread(call_handler, handler, static_cast<u32>(event), context_handover()).detach();
        } catch (const std::system_error&) {
            handler(static_cast<u32>(event));
        }
    }
}

}  // namespace

s64 console_control_event_for_signal(int signal_number) {
    for (const Console_Signal& s : console_signals) {
        if (s.signal_number == signal_number) return s.event;
    }
    return -1;
}

const char* console_control_signal_name(u32 event) {
    for (const Console_Signal& s : console_signals) {
        if (static_cast<u32>(s.event) == event) return s.name;
    }
    return nullptr;
}

void console_control_block_signals() {
    sigset_t set = console_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void console_control_ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

bool console_control_install(Console_Control_Handler handler) {
    std::lock_guard lock(install_mutex);
    installed_handler.store(handler);
    if (listener_started) return true;
    try {
        std::thread(listen_for_console_signals, context_handover()).detach();
    } catch (const std::system_error&) {
        sigset_t set = console_signal_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    listener_started = true;
    return true;
}
