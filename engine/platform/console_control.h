#pragma once

// Console control on Linux: the signals by which a terminal, a user or a service manager asks the
// process to stop, taken as numbered console control events.
//
// The signals are never handled asynchronously. `console_control_block_signals` blocks them in the
// calling thread, and every thread started afterwards inherits the mask; `console_control_install`
// then starts one thread of its own that takes them with sigwait and calls the handler for each on a
// new thread, as an ordinary function on an ordinary thread, so the handler may use atomics, sleep and
// wait while the next signal is already being taken.
//
// The listening thread never ends on its own and is detached: it holds nothing that needs tearing
// down, so the process ends normally when `main` returns.

#include "definitions/types.h"

// Event numbers, as the server's stop-reason line reports them.
enum Console_Control_Event : u32 {
    CONSOLE_EVENT_INTERRUPT = 0,  // SIGINT: Ctrl+C
    CONSOLE_EVENT_BREAK = 1,      // SIGQUIT: Ctrl+\, the terminal's break key
    CONSOLE_EVENT_CLOSE = 2,      // SIGHUP: the terminal went away
    CONSOLE_EVENT_LOGOFF = 5,     // no signal on Linux raises it
    CONSOLE_EVENT_SHUTDOWN = 6,   // SIGTERM: the system or a service manager stops the process
};

// Called on a thread of its own once per signal taken, with its event number; the result is kept for
// the handler's own contract (1: handled) and otherwise unused.
using Console_Control_Handler = s32 (*)(u32 event);

// The event number of a console signal, or -1 for any other signal.
s64 console_control_event_for_signal(int signal_number);

// The name of the signal an event number stands for ("SIGINT", "SIGTERM", ...), as this system names it;
// null for an event no signal raises.
const char* console_control_signal_name(u32 event);

// Blocks the console signals in the calling thread. Call it on the main thread before any other thread
// starts, so that no thread but the listening one can ever be picked to receive them.
void console_control_block_signals();

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE instead of raising SIGPIPE,
// whose default action ends the process: a server whose console output is piped into a program that
// exits (a pager, a log shipper that restarts) keeps running and shuts down normally, its log file
// intact. Every writer reports a failed write on its own; the process-wide disposition is inherited by
// every thread.
void console_control_ignore_broken_pipe();

// Starts the listening thread with `handler`; a second call only replaces the handler. False when the
// thread cannot be started: the signals are then unblocked again in the calling thread, so that they
// take their default action (ending the process) instead of staying pending for ever.
bool console_control_install(Console_Control_Handler handler);
