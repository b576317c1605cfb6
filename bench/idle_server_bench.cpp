// The CPU an idle server uses: the real binary, started against a fresh database with no client and so no
// chunk, measured over 30 s once it is ready. Its frames still run (the client host's 10 ms wait paces
// them) and the eight chunk-group threads still pass both barriers every frame; with nothing to do, the
// process should use next to no CPU. Target: at most 0.03 cores. Run it unpinned and pinned, e.g.
//
//   FOBBLES_TEST_DATABASE_URL=... build/bench/idle_server_bench
//   FOBBLES_TEST_DATABASE_URL=... taskset -c 0-3 build/bench/idle_server_bench

#include "tests/support/db_test_database.h"
#include "tests/support/server_process.h"
#include "tests/support/udp_port.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int MEASURED_SECONDS = 30;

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

void BM_IdleServerCores(benchmark::State& state) {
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
        Temporary_Game_Root root(FOBBLES_SERVER_BINARY);
        Bound_Udp_Port port;
        port.release();
        Server_Process server(root, {.environment = {{"FOBBLES_DATABASE_URL", database.url()},
                                                     {"FOBBLES_SERVER_PORT", port.port_text()}}});
        if (!server.wait_for_output("Database async persistence ready", std::chrono::seconds(60))) {
            state.SkipWithError("the server did not start");
            return;
        }
        // Start-up work (migrations, default objects, threads) is over after a moment.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double before = process_cpu_seconds(server.pid());
        std::this_thread::sleep_for(std::chrono::seconds(MEASURED_SECONDS));
        const double after = process_cpu_seconds(server.pid());
        state.counters["cores"] = (after - before) / MEASURED_SECONDS;
        server.send_signal(SIGINT);
        server.wait(std::chrono::seconds(30));
    }
}
BENCHMARK(BM_IdleServerCores)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
