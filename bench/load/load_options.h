#pragma once

// What one run of the load harness does, as its command line chose it.

#include <string>
#include <vector>

struct Load_Options {
    // a: the players watch the 5 x 5 chunks around their homes and send no work.
    // b: the same chunks, and every player puts its fobbles to work (timetable, stockpiles, gathering, trees).
    // c: the chunk store filled to what subscriptions may load, the keys nearest the homes shared out, with
    //    (b)'s work and many more fobbles.
    // d: (b) with one client that reads slowly.
    // e: (b) with every world budget of the server's defaults full: Fobbles, cows and whole-chunk sowings
    //    asked for past what the budgets hold, forty small stockpiles a player (the stockpiles' budget is
    //    sized for every home of the chunk store, far past 32 players), and closed contracts stored before
    //    the start.
    // f: a world's history (a world at its stockpiles' budget with many accounts more) beside the same
    //    world with its players' homes only: the start, the idle frame, a newcomer's login, logins at once
    //    after a restart, and scenario b's players at work, in each.
    char scenario = 'a';
    int clients = 32;
    // Threads that service the clients (a slow reader gets one more of its own).
    int client_threads = 4;
    double idle_seconds = 10;
    // From the moment every client has its work sent (or gave up waiting for its chunks) to the window.
    double settle_seconds = 15;
    double duration_seconds = 60;
    // How long the clients may take to log in and get their chunks before the run goes on without them.
    double setup_timeout_seconds = 300;
    // Fobbles each player asks for beside its starter one; trees selected at once, and more later.
    int extra_fobbles = 31;
    int trees = 120;
    int later_trees = 40;
    double later_trees_after_seconds = 20;
    int stockpiles = 4;
    // Cows each player asks for, chunks of its home and ring it sows whole, and contracts (BROKEN, sixteen
    // full terms each) stored among the players before the measured start.
    int cows = 0;
    int sown_chunks = 0;
    int contracts = 0;
    // When above 0, the last client services its host only once in this many milliseconds.
    int slow_reader_ms = 0;
    // When above 0, a second idle measurement follows the first, under this many connects a second that
    // never answer the verify, spread over `handshake_flood_addresses` addresses.
    int handshake_flood = 0;
    int handshake_flood_addresses = 64;
    double ping_interval_seconds = 1.0;
    // Scenario f: the addresses whose three players each have a home (each address lays its share of the
    // stockpiles' budget, 256, as 100, 100 and 56), the accounts stored beside them that never log in, and
    // the logins sent at once after a restart.
    int history_addresses = 128;
    int extra_accounts = 20000;
    int storm_logins = 16;
    // How long the stop request may take before the server is killed.
    double stop_wait_seconds = 60;
    // Cores the server runs on (empty: any); the harness then keeps off them when others remain.
    std::vector<int> server_cpus;
    std::string server_binary;
    std::string console_level = "warning";
    // When set, the server's log files are copied here at the end, for a closer look.
    std::string keep_logs;
};

// Fills `options` from the command line; false with `error` set on a bad one, false with `error` empty for
// --help.
bool parse_load_options(int argc, char** argv, Load_Options& options, std::string& error);
std::string load_usage();
