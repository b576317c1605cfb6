// The load harness: the real server binary as its players meet it. Run by hand, never by CI.
//
//   build/bench/load_harness --scenario a --duration 60 --server-cpus 0,1
//   build/bench/load_harness --scenario b --duration 120 --server-cpus 0,1
//   build/bench/load_harness --scenario c --duration 120 --setup-timeout 600
//   build/bench/load_harness --scenario d --duration 60 --server-cpus 0,1 --slow-reader-ms 300
//   build/bench/load_harness --scenario e --duration 60 --server-cpus 0,1
//   build/bench/load_harness --scenario f --duration 60 --server-cpus 0,1 --setup-timeout 600
//   build/bench/load_harness --help                 (every option; --keep-logs DIR keeps the server's logs)
//
// Each scenario's defaults stand for what a player does (see --help); an option named beside the scenario
// overrides them. The figures print at the end; the server's log lines behind them go with the temporary
// game root unless --keep-logs is given.
//
// It starts a PostgreSQL cluster of its own (scripts/pg) and the server on a fresh database, measures the
// idle server (no client, no chunk), then logs in its players over ENet from a few threads of this process
// (their CPU is printed, so that one can see they were not the bottleneck), gives each its chunks and its
// work, lets the world settle and measures a window. Last it asks the server to stop (SIGINT) and times
// the exit. Every figure of the window stands beside the idle one of the same run.
//
// Scenarios: (a) every player watches the 5 x 5 chunks around its home and sends nothing more; (b) the
// same, and each asks for more fobbles, makes every hour a working one, lays up to four 3 x 3 stockpiles
// and a gathering area over its home chunk and selects the trees nearest its home, more of them later;
// (c) (b)'s work with many more fobbles over the chunk store filled to what subscriptions may load, the
// keys nearest the homes shared out among the players; (d) (b) with one client that services its host
// only every few hundred milliseconds, to see whether the other players' replies and the frame rate
// suffer for it; (e) (b) with every world budget of the server's defaults full: each player asks for
// more Fobbles, cows and sowings than its part of the budgets and lays forty small stockpiles (the
// stockpiles' budget is sized for every home of the chunk store, which 32 players cannot fill), and closed
// contracts are stored among the players before the start; (f) a world's history: 384 players of 128
// addresses with their homes, made through the server, and a copy of that world holding the whole
// stockpiles' budget in their homes and 20 000 accounts more (stored rows), each measured beside the
// other in the same run (the start, the idle frame, a newcomer's login, 16 logins at once after a restart
// with another player's replies timed, and (b)'s players at work); see --help for its targets.

#include "bench/load/load_history.h"
#include "bench/load/load_options.h"
#include "bench/load/load_players.h"
#include "bench/load/load_report.h"
#include "bench/load/load_server.h"
#include "tests/support/db_test_database.h"
#include "tests/support/half_open_connects.h"
#include "tests/support/private_cluster.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"
#include "tests/support/udp_port.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* DATABASE_NAME = "load_harness";

std::string cpu_list_text(const std::vector<int>& cpus) {
    std::string text;
    for (const int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
    return text;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "load_harness: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Load_Options options;
    std::string error;
    if (!parse_load_options(argc, argv, options, error)) {
        std::fprintf(error.empty() ? stdout : stderr, "%s%s", error.empty() ? "" : (error + "\n").c_str(), load_usage().c_str());
        return error.empty() ? 0 : 2;
    }
    if (options.server_binary.empty()) options.server_binary = FOBBLES_SERVER_BINARY;
    std::signal(SIGPIPE, SIG_IGN);

    Load_Result result;
    result.scenario = std::string(1, options.scenario);
    result.server_cpus = cpu_list_text(options.server_cpus);
    result.machine_cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    result.loadavg_start = loadavg();
    result.clients = options.clients;
    result.slow_reader_ms = options.slow_reader_ms;
    // The clients and the database keep off the server's cores while any others remain.
    const std::vector<int> harness_cpus = options.server_cpus.empty() ? std::vector<int>{} : other_cpus(options.server_cpus);

    std::printf("load_harness: scenario %c, %d clients; starting a database cluster\n", options.scenario, options.clients);
    std::fflush(stdout);
    // The database keeps off the server's cores as the clients do: its processes inherit these cores, and
    // a busy backend on the server's cores would be measured as the server's own slowness.
    if (!options.server_cpus.empty() && !pin_calling_thread(harness_cpus)) return fail("the harness's cores could not be set");
    Private_Cluster cluster;
    if (!cluster.ok()) return fail("the database cluster did not start: " + cluster.error());
    if (options.scenario == 'f') return run_history_scenario(options, cluster.url(), harness_cpus);
    if (const std::string made = db_exec_on(cluster.url(), std::string("CREATE DATABASE ") + DATABASE_NAME); !made.empty())
        return fail("the database could not be made: " + made);
    const std::string database_url = db_url_with_database(cluster.url(), DATABASE_NAME);

    Temporary_Game_Root root(options.server_binary);
    Bound_Udp_Port port;
    port.release();
    const Server_Run_Options run{.environment = {{"FOBBLES_DATABASE_URL", database_url},
                                                 {"FOBBLES_SERVER_PORT", port.port_text()},
                                                 {"FOBBLES_CONSOLE_LOG_LEVEL", options.console_level}}};

    // The server makes only a few accounts per address and minute, and every client comes from one
    // address: a first run makes the schema, the accounts go into it, and the measured run loads them.
    {
        const Log_Mark mark = mark_logs(root);
        Server_Process first(root, run);
        if (!wait_for_log(first, root, mark, SERVER_READY_TEXT, 120s)) return fail("the server did not start:\n" + first.err());
        first.send_signal(SIGINT);
        first.wait(60s);
    }
    {
        Db_Test_Database accounts(database_url);
        for (int number = 0; number < options.clients; ++number)
            if (const std::string added = accounts.add_account(1000 + number, "load" + std::to_string(number)); !added.empty())
                return fail("an account could not be added: " + added);
    }
    // Closed contracts among the players, each with sixteen full terms: kept in memory for the run and
    // listed at their parties' logins, as the contracts of a long game are.
    if (options.contracts > 0 && options.clients > 1) {
        const std::string clients = std::to_string(options.clients);
        const std::string made = db_exec_on(
            database_url,
            "INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) SELECT g, 1000 + g % " + clients +
                ", 1000 + (g + 1) % " + clients + ", 1000 + g % " + clients + ", 4 FROM generate_series(1, " +
                std::to_string(options.contracts) +
                ") g; INSERT INTO player_contract_terms (contract_id, term_index, kind, text) SELECT c, t, 1, repeat('x', 256) "
                "FROM generate_series(1, " + std::to_string(options.contracts) + ") c, generate_series(0, 15) t");
        if (!made.empty()) return fail("the contracts could not be stored: " + made);
    }

    // The server inherits the cores of the thread that forks it; every thread it makes, theirs.
    if (!options.server_cpus.empty() && !pin_calling_thread(options.server_cpus)) return fail("the server's cores could not be set");
    const Log_Mark before_start = mark_logs(root);
    Server_Process server(root, run);
    if (!options.server_cpus.empty() && !pin_calling_thread(harness_cpus)) return fail("the harness's cores could not be set");
    if (!wait_for_log(server, root, before_start, SERVER_READY_TEXT, 120s)) return fail("the server did not start:\n" + server.err());
    const pid_t pid = server.pid();

    // The idle rate: no client, no chunk, only the frame itself.
    std::printf("load_harness: server %d ready; measuring it idle for %.0f s\n", pid, options.idle_seconds);
    std::fflush(stdout);
    if (!pump_for(server, 3s)) return fail("the server ended");
    {
        const Log_Mark mark = mark_logs(root);
        const double cpu = process_cpu_seconds(pid);
        const auto start = std::chrono::steady_clock::now();
        if (!pump_for(server, std::chrono::duration<double>(options.idle_seconds))) return fail("the server ended");
        result.idle_cores = (process_cpu_seconds(pid) - cpu) / seconds_since(start);
        result.idle = read_log_figures(logs_since(root, mark));
    }
    // The same frame while senders that never answer the verify flood the client port (from a thread of
    // its own, on the harness's cores).
    if (options.handshake_flood > 0) {
        std::printf("load_harness: measuring it for %.0f s under %d half-open connects a second from %d addresses\n", options.idle_seconds,
                    options.handshake_flood, options.handshake_flood_addresses);
        std::fflush(stdout);
        Half_Open_Connects flood(Half_Open_Connects::loopback_hosts(static_cast<std::size_t>(options.handshake_flood_addresses), 50),
                                 port.port());
        if (!flood.ok()) return fail("the flood's sockets could not be bound");
        std::atomic<bool> flooding{true};
        std::thread sender([&] {
            flood.start(options.handshake_flood);
            while (flooding.load()) {
                flood.pump();
                std::this_thread::sleep_for(1ms);
            }
        });
        // The first second fills the server's table of handshakes; the measurement is of the steady flood.
        const bool up = pump_for(server, 1s);
        const Log_Mark mark = mark_logs(root);
        const double cpu = process_cpu_seconds(pid);
        const auto start = std::chrono::steady_clock::now();
        const bool lasted = up && pump_for(server, std::chrono::duration<double>(options.idle_seconds));
        result.flood_cores = (process_cpu_seconds(pid) - cpu) / seconds_since(start);
        flooding = false;
        sender.join();
        if (!lasted) return fail("the server ended under the flood");
        result.flood = read_log_figures(logs_since(root, mark));
        result.handshake_flood = options.handshake_flood;
        result.handshake_flood_addresses = options.handshake_flood_addresses;
        result.handshakes_sent = flood.sent();
        // Their handshakes go at the end of their lifetime before the players come.
        if (!pump_for(server, 9s)) return fail("the server ended");
    }

    error.clear();
    if (!run_players(server, root, before_start, port.port(), options, result, error)) return fail(error);
    if (!options.keep_logs.empty()) copy_logs(root, options.keep_logs);
    print_load_result(result);
    return 0;
}
