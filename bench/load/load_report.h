#pragma once

// The figures of one harness run and how they are printed: the idle rate and the loaded window of the same
// run side by side, then where the frame went, what the clients saw and how the stop went.

#include "bench/load/load_server.h"

#include <cstdint>
#include <string>
#include <vector>

struct Reply_Figures {
    std::size_t count = 0;
    double median_ms = 0;
    double p95_ms = 0;
    double max_ms = 0;
};
Reply_Figures reply_figures(std::vector<double> seconds);

struct Load_Result {
    std::string scenario;
    std::string server_cpus;
    int machine_cores = 0;
    std::string loadavg_start;
    std::string loadavg_window_end;

    // The idle measurement: no client, no chunk.
    Log_Figures idle;
    double idle_cores = 0;
    // The same without clients under half-open connects, when asked for: their rate and those sent.
    int handshake_flood = 0;
    int handshake_flood_addresses = 0;
    std::uint64_t handshakes_sent = 0;
    Log_Figures flood;
    double flood_cores = 0;

    // Set-up.
    int clients = 0;
    int clients_failed = 0;
    std::vector<std::string> failures;
    double login_seconds = 0;
    double setup_seconds = 0;
    std::size_t chunks_subscribed = 0;
    std::size_t chunks_ready_at_window = 0;
    std::size_t chunks_ready_at_end = 0;
    std::size_t trees_selected = 0;
    std::size_t stockpiles_made = 0;

    // The window.
    double window_seconds = 0;
    Log_Figures window;
    double server_cores = 0;
    std::vector<Thread_Cpu> thread_cores;  // seconds hold cores over the window
    Memory memory;
    double replication_bytes_per_client_second = 0;
    double replication_bytes_per_client_second_max = 0;
    double bytes_per_client_second = 0;
    Reply_Figures replies;       // every client but the slow reader
    Reply_Figures slow_replies;  // the slow reader's own, when there is one
    // A newcomer's login right after the window, from an address of its own: the time to its reply (the
    // login's state comes before it) and the packets up to it; a negative time when it got no reply.
    bool late_login_connected = false;
    double late_login_seconds = -1;
    std::size_t late_login_packets = 0;
    int slow_reader_ms = 0;
    int dropped_in_window = 0;
    int dropped_before_stop = 0;
    // Each client dropped before the stop: when it saw the drop, when the server logged it (its heartbeat
    // clock brought onto the harness's, to about a second) and when its last reply came, in seconds from the
    // window's start (negative before it), with what the disconnect carried.
    struct Drop {
        std::string name;
        double client_seconds = 0;
        double server_seconds = 0;  // NaN when the server logged none
        double last_reply_seconds = 0;  // NaN when none came
        std::uint32_t data = 0;
    };
    std::vector<Drop> drops;
    double harness_cores = 0;
    std::vector<double> client_thread_cores;

    // The whole run from the server's start to the stop request.
    Log_Figures run;

    // The stop request.
    double stop_seconds = 0;
    bool stop_killed = false;
    int stop_exit_code = -1;
    int stop_signal = 0;
};

void print_load_result(const Load_Result& result);
