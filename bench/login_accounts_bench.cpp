// The real binary with 3 accounts and with 20 003 (20 000 stored between a first run, which makes the
// schema, and the measured one, which loads them, as the server stores its new accounts; none logged in,
// none with a chunk or a Fobble):
//   cpu_ms_per_second  the idle server's CPU over 10 s before anybody logs in, in ms a second: the frame's
//                      passes over players are to cost nothing for the accounts without Fobbles or a login
//   login_reply_s      a newcomer's login: from its request to its reply, every player of the world sent
//                      before the reply, with a client that reads as fast as it can
//   packets_before_reply  what the login sent before its reply: a message for every player of the world, the
//                      newcomer's included, and the little else a new world holds
// Run with FOBBLES_TEST_DATABASE_URL set, e.g.
//
//   FOBBLES_TEST_DATABASE_URL=... build/bench/login_accounts_bench

#include "tests/support/db_test_database.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/udp_port.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int IDLE_SECONDS = 10;

// User and system CPU seconds the process has used so far (all its threads).
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoll(field);
        if (number == 15) stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_LoginAmongAccounts(benchmark::State& state) {
    const int accounts = static_cast<int>(state.range(0));
    if (db_test_admin_url().empty()) {
        state.SkipWithError("FOBBLES_TEST_DATABASE_URL is not set");
        return;
    }
    for (auto _ : state) {
        Db_Test_Database database;
        if (!database.ok()) {
            state.SkipWithError("no test database");
            return;
        }
        Temporary_Game_Root root(FOBBLES_SERVER_BINARY);
        Bound_Udp_Port port;
        port.release();
        Server_Run_Options options{.environment = {{"FOBBLES_DATABASE_URL", database.url()}, {"FOBBLES_SERVER_PORT", port.port_text()}}};
        {
            Server_Process first(root, options);
            if (!first.wait_for_output("Database async persistence ready", std::chrono::seconds(60))) {
                state.SkipWithError("the server did not start");
                return;
            }
            first.send_signal(SIGINT);
            first.wait(std::chrono::seconds(30));
        }
        const int extra = accounts - 3;
        if (extra > 0) {
            const std::string last = std::to_string(100000 + extra - 1);
            const std::string error = database.exec(
                "INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) SELECT s, '', '', 'active' "
                "FROM generate_series(100000, " + last + ") AS s;"
                "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id, timetable) "
                "SELECT s, 'old' || s, '', '', '', '', s, (SELECT timetable FROM users WHERE id = 1) "
                "FROM generate_series(100000, " + last + ") AS s");
            if (!error.empty()) {
                state.SkipWithError(("the accounts could not be added: " + error).c_str());
                return;
            }
        }
        Server_Process server(root, options);
        if (!server.wait_for_output("Database async persistence ready", std::chrono::seconds(120))) {
            state.SkipWithError("the server did not start");
            return;
        }
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < settled) server.pump(std::chrono::milliseconds(50));
        const double before = process_cpu_seconds(server.pid());
        const auto idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(IDLE_SECONDS);
        while (std::chrono::steady_clock::now() < idle_until) server.pump(std::chrono::milliseconds(50));
        state.counters["cpu_ms_per_second"] = (process_cpu_seconds(server.pid()) - before) * 1000.0 / IDLE_SECONDS;

        Test_Client client;
        if (!client.connect(port.port())) {
            state.SkipWithError("the client could not connect");
            return;
        }
        const auto asked = std::chrono::steady_clock::now();
        if (!client.send(client_packet::login_request("newcomer")) ||
            !client.wait_for_type(client_wire::LOGIN_REPLY, 1, {}, std::chrono::seconds(120))) {
            state.SkipWithError("no login reply");
            return;
        }
        state.counters["login_reply_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        double before_reply = 0;
        for (const Received_Packet& packet : client.packets()) {
            if (packet.type() == client_wire::LOGIN_REPLY) break;
            before_reply += 1;
        }
        state.counters["packets_before_reply"] = before_reply;
        server.send_signal(SIGINT);
        server.wait(std::chrono::seconds(60));
    }
}
BENCHMARK(BM_LoginAmongAccounts)->Arg(3)->Arg(20003)->ArgName("accounts")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
