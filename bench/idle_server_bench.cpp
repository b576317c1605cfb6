// The CPU an idle server uses: the real binary, started against a fresh database, measured over 30 s once
// it is ready and, with clients, once they are settled. Its frames still run (the client host's 10 ms wait
// paces them).
//   clients:0   no client and so no chunk: no chunk group is active and the eight group threads sleep
//               through the frames; the process should use next to no CPU. Target: at most 0.03 cores.
//   clients:32  32 logged-in clients, each subscribed to the 25 chunks around its home chunk and then
//               idle (their hosts serviced from this process, which is not measured): every group is
//               active and the world's own work runs every frame (bushes grow, cows and pigs wander), so
//               this figure shows what that work costs beside the frame's own.
// Beside the cores, the frames a second over the same window (from the server's heartbeat lines) and the
// CPU a frame costs (cores / frames a second). With clients, the frame rate should stay at least 0.95 of
// the idle one and a frame cost at most 1 ms. The frame's period is split, from the server's metrics lines,
// into its receive stage (receive_ms_per_frame) and the rest (rest_ms_per_frame).
//   console:    the console's level: 0 the server's default (debug, every statement's line), 1 verbose (the
//               log file's default, as an operator under a service manager sets it). The console is a pipe
//               that this process drains while it measures, as a terminal or a journal would.
// Run it unpinned and pinned, e.g.
//
//   FOBBLES_TEST_DATABASE_URL=... build/bench/idle_server_bench
//   FOBBLES_TEST_DATABASE_URL=... taskset -c 0,1 build/bench/idle_server_bench
//
// FOBBLES_BENCH_SERVER=<path> measures another build of the server (an older one, to compare in the same
// conditions) in place of the one built beside this benchmark.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/db_test_database.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/udp_port.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

constexpr int MEASURED_SECONDS = 30;
// How long the clients' world is left to settle before the window opens (see where it is used).
constexpr int SETTLE_WITH_CLIENTS_SECONDS = 15;
constexpr std::uint16_t SUBSCRIBE_CHUNK = 36;

// The chunks of which the client has had a CHUNK_READY.
std::set<std::pair<std::int64_t, std::int64_t>> ready_chunks(const Test_Client& client) {
    std::set<std::pair<std::int64_t, std::int64_t>> keys;
    for (const Received_Packet& packet : client.packets())
        if (std::optional<Chunk_Ready> ready = read_chunk_ready(packet)) keys.insert({ready->key.x, ready->key.y});
    return keys;
}

// Logs the client in and subscribes the 5 x 5 chunks around the home chunk its camera looks at; false when
// a step fails. The snapshots are waited for later, for all clients together.
bool log_in_and_subscribe(Test_Client& client, std::uint16_t port, int number) {
    if (!client.connect(port)) return false;
    if (!client.send(client_packet::login_request("idle" + std::to_string(number)))) return false;
    if (!client.wait_for_type(client_wire::LOGIN_REPLY, 1, {}, std::chrono::seconds(60))) return false;
    const std::optional<Login_Reply> reply = read_login_reply(client.of_type(client_wire::LOGIN_REPLY).front());
    if (!reply || reply->result != client_wire::LOGIN_OK) return false;
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(reply->camera_x, reply->camera_y));
    for (std::int64_t dy = -2; dy <= 2; ++dy)
        for (std::int64_t dx = -2; dx <= 2; ++dx)
            if (!client.send(client_packet::rpc(SUBSCRIBE_CHUNK, Wire_Writer().s64(home.x + dx).s64(home.y + dy).bytes()))) return false;
    return true;
}

// User and system CPU seconds the process has used so far (all its threads).
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    long long utime = 0;
    long long stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoll(field);
        if (number == 15) stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The frame counter and the run time of the last heartbeat line of the server's newest log file; false
// when it has written none yet.
bool last_heartbeat(const Temporary_Game_Root& root, double* frame, double* seconds) {
    std::filesystem::path newest;
    for (const std::filesystem::path& file : log_files_of(root))
        if (newest.empty() || std::filesystem::last_write_time(file) > std::filesystem::last_write_time(newest)) newest = file;
    if (newest.empty()) return false;
    const std::string text = read_text_file(newest);
    const std::size_t at = text.rfind("heartbeat frame=");
    if (at == std::string::npos) return false;
    std::istringstream fields(text.substr(at + std::string("heartbeat frame=").size(), 80));
    std::string t;
    if (!(fields >> *frame >> t) || t.rfind("t=", 0) != 0) return false;
    *seconds = std::stod(t.substr(2));
    return true;
}

// The text of the server's newest log file; empty when it has written none yet.
std::string newest_log_text(const Temporary_Game_Root& root) {
    std::filesystem::path newest;
    for (const std::filesystem::path& file : log_files_of(root))
        if (newest.empty() || std::filesystem::last_write_time(file) > std::filesystem::last_write_time(newest)) newest = file;
    return newest.empty() ? std::string() : read_text_file(newest);
}

// The receive stage's mean time a frame in ms over the "metrics avg:" lines of `text`, each line weighted
// by the frames it covers; -1 when there is none. A site's entry is "file:name:line=mean (n=frames)".
double mean_receive_stage_ms(const std::string& text) {
    const std::string key = ":server_receive_frame:";
    double sum = 0;
    double frames = 0;
    for (std::size_t line = text.find("metrics avg:"); line != std::string::npos; line = text.find("metrics avg:", line + 1)) {
        const std::size_t end = std::min(text.find('\n', line), text.size());
        const std::size_t at = text.find(key, line);
        const std::size_t equals = at < end ? text.find('=', at) : std::string::npos;
        const std::size_t count = equals < end ? text.find("(n=", equals) : std::string::npos;
        if (count >= end) continue;
        const double n = std::stod(text.substr(count + 3, 16));
        sum += std::stod(text.substr(equals + 1, 32)) * n;
        frames += n;
    }
    return frames > 0 ? sum / frames : -1;
}

void BM_IdleServerCores(benchmark::State& state) {
    const int client_count = static_cast<int>(state.range(0));
    const bool console_verbose = state.range(1) != 0;
    const char* other_server = std::getenv("FOBBLES_BENCH_SERVER");
    const std::filesystem::path server_binary = other_server && *other_server ? other_server : FOBBLES_SERVER_BINARY;
    if (db_test_admin_url().empty()) {
        state.SkipWithError("FOBBLES_TEST_DATABASE_URL is not set");
        return;
    }
    Db_Test_Database database;
    if (!database.ok()) {
        state.SkipWithError("no test database");
        return;
    }
    for (auto _ : state) {
        Temporary_Game_Root root(server_binary);
        Bound_Udp_Port port;
        port.release();
        Server_Run_Options options{.environment = {{"FOBBLES_DATABASE_URL", database.url()},
                                                   {"FOBBLES_SERVER_PORT", port.port_text()}}};
        if (console_verbose) options.environment["FOBBLES_CONSOLE_LOG_LEVEL"] = "verbose";
        if (client_count > 0) {
            // The server makes only a few new accounts per address and minute, and every client comes from
            // 127.0.0.1: the accounts are added to the database between a first run, which makes its
            // schema, and the measured one, which loads them.
            Server_Process first(root, options);
            if (!first.wait_for_output("Database async persistence ready", std::chrono::seconds(60))) {
                state.SkipWithError("the server did not start");
                return;
            }
            first.send_signal(SIGINT);
            first.wait(std::chrono::seconds(30));
            for (int number = 0; number < client_count; ++number) {
                const std::string error = database.add_account(1000 + number, "idle" + std::to_string(number));
                if (!error.empty()) {
                    state.SkipWithError(("an account could not be added: " + error).c_str());
                    return;
                }
            }
        }
        Server_Process server(root, options);
        if (!server.wait_for_output("Database async persistence ready", std::chrono::seconds(60))) {
            state.SkipWithError("the server did not start");
            return;
        }
        std::vector<std::unique_ptr<Test_Client>> clients;
        for (int number = 0; number < client_count; ++number) {
            // Each from an address of its own, as players on their own machines: one address holds only its
            // share of the server's connections.
            const std::string from = "127.1.0." + std::to_string(number + 1);
            clients.push_back(std::make_unique<Test_Client>(from.c_str()));
            if (!log_in_and_subscribe(*clients.back(), port.port(), number)) {
                state.SkipWithError("a client could not log in and subscribe");
                return;
            }
        }
        // Every client has all 25 of its chunks (a few may be shared with a neighbour's square); all
        // clients are serviced meanwhile, as their snapshots come in turns.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (;;) {
            std::size_t ready = 0, fewest = 25;
            for (auto& client : clients) {
                client->service_once();
                const std::size_t count = ready_chunks(*client).size();
                ready += count;
                fewest = std::min(fewest, count);
            }
            if (fewest >= 25) break;
            if (std::chrono::steady_clock::now() > deadline) {
                const std::string error = "the chunks did not all arrive: " + std::to_string(ready) + " in all, " +
                                          std::to_string(fewest) + " of 25 for one client";
                state.SkipWithError(error.c_str());
                return;
            }
            server.pump(std::chrono::milliseconds(10));
        }
        // The clients stay connected and read what they are sent, as idle players do, from a thread of this
        // process; what they were sent so far is dropped.
        std::atomic<bool> pumping{true};
        std::thread pump([&] {
            while (pumping.load()) {
                for (auto& client : clients) {
                    client->service_once();
                    client->clear_packets();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // Start-up work (migrations, default objects, threads, the clients' chunks) is over after a moment,
        // but the first checkpoint of the new world's blocks (every block of the 800 chunks just generated,
        // written once) goes on for about ten seconds after the chunks arrive, at about a millisecond a frame.
        // It is not the frame's own work, so the window opens after it.
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(client_count > 0 ? SETTLE_WITH_CLIENTS_SECONDS : 2);
        while (std::chrono::steady_clock::now() < settled) server.pump(std::chrono::milliseconds(50));
        double first_frame = 0, first_time = 0, last_frame = 0, last_time = 0;
        const bool first_heartbeat = last_heartbeat(root, &first_frame, &first_time);
        const std::size_t log_offset = newest_log_text(root).size();
        const double before = process_cpu_seconds(server.pid());
        const auto measured_until = std::chrono::steady_clock::now() + std::chrono::seconds(MEASURED_SECONDS);
        while (std::chrono::steady_clock::now() < measured_until) server.pump(std::chrono::milliseconds(50));
        const double after = process_cpu_seconds(server.pid());
        const double cores = (after - before) / MEASURED_SECONDS;
        state.counters["cores"] = cores;
        if (first_heartbeat && last_heartbeat(root, &last_frame, &last_time) && last_time > first_time) {
            const double frames_per_second = (last_frame - first_frame) / (last_time - first_time);
            state.counters["frames_per_second"] = frames_per_second;
            state.counters["cpu_ms_per_frame"] = cores * 1000.0 / frames_per_second;
            // The frame's period split in two: the receive stage, which ends with a 10 ms wait that no
            // client's packet cut short (a packet starts the wait again), and the rest of the frame, its work.
            // The rate against idle falls by the rest, or by the clients' traffic, or both.
            const std::string text = newest_log_text(root);
            const double receive_ms = mean_receive_stage_ms(text.substr(std::min(log_offset, text.size())));
            if (receive_ms >= 0) {
                state.counters["receive_ms_per_frame"] = receive_ms;
                state.counters["rest_ms_per_frame"] = 1000.0 / frames_per_second - receive_ms;
            }
        }
        pumping = false;
        pump.join();
        clients.clear();
        server.send_signal(SIGINT);
        server.wait(std::chrono::seconds(30));
    }
}
BENCHMARK(BM_IdleServerCores)
    ->ArgNames({"clients", "console"})
    ->Args({0, 0})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
