// The load harness: the real server binary as its players meet it. Run by hand, never by CI.
//
//   build/bench/load_harness --scenario a --duration 60 --server-cpus 0,1
//   build/bench/load_harness --scenario b --duration 120 --server-cpus 0,1
//   build/bench/load_harness --scenario c --duration 120 --setup-timeout 600
//   build/bench/load_harness --scenario d --duration 60 --server-cpus 0,1 --slow-reader-ms 300
//   build/bench/load_harness --scenario e --duration 60 --server-cpus 0,1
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
// contracts are stored among the players before the start.

#include "bench/load/load_clients.h"
#include "bench/load/load_options.h"
#include "bench/load/load_report.h"
#include "bench/load/load_server.h"
#include "tests/support/db_test_database.h"
#include "tests/support/half_open_connects.h"
#include "tests/support/private_cluster.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"
#include "tests/support/udp_port.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What subscriptions may load of the chunk store: the rest stays for the homes of logins.
constexpr std::size_t SUBSCRIBABLE_CHUNKS = 4096 - 9 * 32;
constexpr const char* DATABASE_NAME = "load_harness";

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double harness_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Reads the server's console for the time, so that its pipe never fills; false when the server ended.
bool pump_for(Server_Process& server, std::chrono::duration<double> seconds) {
    const auto until = std::chrono::steady_clock::now() + seconds;
    while (std::chrono::steady_clock::now() < until) {
        server.pump(50ms);
        if (!alive(server.pid())) return false;
    }
    return true;
}

// Waits for the text in the log files written since the mark (the console may be set to show less).
bool wait_for_log(Server_Process& server, const Temporary_Game_Root& root, const Log_Mark& mark, const std::string& text,
                  std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (logs_since(root, mark).find(text) != std::string::npos) return true;
        if (!pump_for(server, 100ms)) return false;
    }
    return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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

    // The players.
    const auto setup_start = std::chrono::steady_clock::now();
    const auto setup_deadline = setup_start + std::chrono::duration_cast<Load_Clock::duration>(
                                                  std::chrono::duration<double>(options.setup_timeout_seconds));
    Load_Work work;
    work.enabled = options.scenario != 'a';
    work.extra_fobbles = options.extra_fobbles;
    work.trees = options.trees;
    work.later_trees = options.later_trees;
    work.later_trees_after_seconds = options.later_trees_after_seconds;
    work.stockpiles = options.stockpiles;
    work.cows = options.cows;
    work.sown_chunks = options.sown_chunks;
    std::vector<std::unique_ptr<Load_Client>> clients;
    for (int number = 0; number < options.clients; ++number)
        clients.push_back(std::make_unique<Load_Client>(number, port.port(), work, options.ping_interval_seconds, setup_deadline));
    Load_Client_Pool pool(clients, options.client_threads, options.slow_reader_ms);
    std::printf("load_harness: %d clients logging in\n", options.clients);
    std::fflush(stdout);

    auto all_past = [&](Load_Client_State state) {
        for (const auto& client : clients)
            if (client->state() < state && client->state() != Load_Client_State::FAILED && !client->dropped()) return false;
        return true;
    };
    while (!all_past(Load_Client_State::LOGGED_IN) && std::chrono::steady_clock::now() < setup_deadline)
        if (!pump_for(server, 50ms)) return fail("the server ended during the logins");
    result.login_seconds = seconds_since(setup_start);

    // Their chunks: around each home, or the store shared out by the homes.
    std::vector<Load_Client*> logged_in;
    std::vector<Wire_Chunk_Key> homes;
    for (const auto& client : clients) {
        if (client->state() != Load_Client_State::LOGGED_IN) continue;
        logged_in.push_back(client.get());
        homes.push_back(client->home());
    }
    if (options.scenario == 'c') {
        const std::vector<std::vector<Wire_Chunk_Key>> shares = share_out_nearest_keys(homes, SUBSCRIBABLE_CHUNKS);
        for (std::size_t i = 0; i < logged_in.size(); ++i) logged_in[i]->hand_keys(shares[i]);
    } else {
        for (std::size_t i = 0; i < logged_in.size(); ++i) logged_in[i]->hand_keys(keys_around(homes[i], 2));
    }
    std::printf("load_harness: %zu clients logged in after %.1f s; subscribing\n", logged_in.size(), result.login_seconds);
    std::fflush(stdout);
    while (!all_past(Load_Client_State::RUNNING) && std::chrono::steady_clock::now() < setup_deadline + 5s)
        if (!pump_for(server, 100ms)) return fail("the server ended during the set-up");
    result.setup_seconds = seconds_since(setup_start);
    std::printf("load_harness: set-up done after %.1f s; settling for %.0f s\n", result.setup_seconds, options.settle_seconds);
    std::fflush(stdout);
    if (!pump_for(server, std::chrono::duration<double>(options.settle_seconds))) return fail("the server ended while settling");

    // The window.
    std::printf("load_harness: measuring for %.0f s\n", options.duration_seconds);
    std::fflush(stdout);
    const Log_Mark window_mark = mark_logs(root);
    const double server_cpu_start = process_cpu_seconds(pid);
    const std::vector<Thread_Cpu> threads_start = thread_cpu(pid);
    const double harness_start = harness_cpu_seconds();
    const std::vector<double> client_threads_start = pool.thread_cpu_seconds();
    std::vector<std::uint64_t> replication_start, bytes_start;
    for (const auto& client : clients) {
        replication_start.push_back(client->replication_bytes());
        bytes_start.push_back(client->bytes_received());
    }
    const auto window_start = std::chrono::steady_clock::now();
    // The server's run time at the window's start, from its last heartbeat (written up to a second before).
    const double server_time_at_window = read_log_figures(logs_since(root, before_start)).last_heartbeat_time;
    const bool survived = pump_for(server, std::chrono::duration<double>(options.duration_seconds));
    const auto window_end = std::chrono::steady_clock::now();
    result.window_seconds = std::chrono::duration<double>(window_end - window_start).count();
    result.loadavg_window_end = loadavg();
    result.server_cores = (process_cpu_seconds(pid) - server_cpu_start) / result.window_seconds;
    for (const Thread_Cpu& thread : thread_cpu(pid)) {
        Thread_Cpu used = thread;
        for (const Thread_Cpu& earlier : threads_start)
            if (earlier.tid == thread.tid) used.seconds -= earlier.seconds;
        used.seconds /= result.window_seconds;
        result.thread_cores.push_back(used);
    }
    result.memory = memory_of(pid);
    result.harness_cores = (harness_cpu_seconds() - harness_start) / result.window_seconds;
    const std::vector<double> client_threads_end = pool.thread_cpu_seconds();
    for (std::size_t i = 0; i < client_threads_end.size() && i < client_threads_start.size(); ++i)
        result.client_thread_cores.push_back((client_threads_end[i] - client_threads_start[i]) / result.window_seconds);
    result.window = read_log_figures(logs_since(root, window_mark));
    double replication_sum = 0;
    double bytes_sum = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const double replication = static_cast<double>(clients[i]->replication_bytes() - replication_start[i]) / result.window_seconds;
        replication_sum += replication;
        result.replication_bytes_per_client_second_max = std::max(result.replication_bytes_per_client_second_max, replication);
        bytes_sum += static_cast<double>(clients[i]->bytes_received() - bytes_start[i]) / result.window_seconds;
        result.chunks_subscribed += clients[i]->chunks_subscribed();
        result.chunks_ready_at_window += clients[i]->chunks_ready();
    }
    result.replication_bytes_per_client_second = replication_sum / static_cast<double>(clients.size());
    result.bytes_per_client_second = bytes_sum / static_cast<double>(clients.size());
    if (!survived) std::printf("load_harness: the server ended during the window\n");

    // A newcomer logs in to the world as the window left it: a login must be answered within a second
    // however full the world is. It needs a free slot of the host's 32 (run fewer clients for it).
    if (survived) {
        Test_Client newcomer("127.2.0.1");
        result.late_login_connected = newcomer.connect(port.port());
        if (result.late_login_connected) {
            const auto asked = std::chrono::steady_clock::now();
            const Login_Reply reply = newcomer.log_in("newcomer");
            if (reply.result == client_wire::LOGIN_OK) {
                result.late_login_seconds = seconds_since(asked);
                result.late_login_packets = newcomer.packets().size();
            }
            newcomer.disconnect();
        }
    }

    // The stop request, the clients still connected as players would be.
    const auto stop_start = std::chrono::steady_clock::now();
    result.run = read_log_figures(logs_since(root, before_start));
    server.send_signal(SIGINT);
    const Server_Run_Result stopped = server.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(options.stop_wait_seconds)));
    result.stop_seconds = seconds_since(stop_start);
    result.stop_killed = stopped.timed_out;
    result.stop_exit_code = stopped.exit_code;
    result.stop_signal = stopped.signal;
    pool.stop();
    if (!options.keep_logs.empty()) {
        std::error_code copied;
        std::filesystem::create_directories(options.keep_logs, copied);
        for (const std::filesystem::path& file : log_files_of(root))
            std::filesystem::copy_file(file, std::filesystem::path(options.keep_logs) / file.filename(),
                                       std::filesystem::copy_options::overwrite_existing, copied);
    }

    std::vector<double> replies, slow_replies;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Load_Client& client = *clients[i];
        const bool slow = options.slow_reader_ms > 0 && i + 1 == clients.size();
        for (const Reply_Sample& sample : client.replies())
            if (sample.sent >= window_start && sample.sent < window_end) (slow ? slow_replies : replies).push_back(sample.seconds);
        if (client.state() == Load_Client_State::FAILED) {
            result.clients_failed += 1;
            result.failures.push_back(client.name() + ": " + client.failure());
        }
        if (client.dropped() && client.dropped_at() < stop_start) {
            Load_Result::Drop drop;
            drop.name = client.name();
            drop.client_seconds = std::chrono::duration<double>(client.dropped_at() - window_start).count();
            drop.server_seconds = std::nan("");
            for (const auto& [name, time] : result.run.disconnections)
                if (name == client.name() && server_time_at_window >= 0) drop.server_seconds = time - server_time_at_window;
            drop.last_reply_seconds = std::nan("");
            if (!client.replies().empty()) {
                const Reply_Sample& last = client.replies().back();
                drop.last_reply_seconds = std::chrono::duration<double>(last.sent - window_start).count() + last.seconds;
            }
            drop.data = client.disconnect_data();
            result.drops.push_back(drop);
            result.dropped_before_stop += 1;
            if (client.dropped_at() >= window_start && client.dropped_at() < window_end) result.dropped_in_window += 1;
        }
        result.chunks_ready_at_end += client.chunks_ready();
        result.trees_selected += client.trees_selected();
        result.stockpiles_made += client.stockpiles_made();
    }
    result.replies = reply_figures(replies);
    result.slow_replies = reply_figures(slow_replies);
    print_load_result(result);
    return 0;
}
