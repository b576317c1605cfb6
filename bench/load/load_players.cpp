/*
 * Puts a set of load clients on a running server and measures it: logins, chunks, a settling time,
 * a window, one late login and the stop. The pool services the clients while the calling thread
 * pumps the server and waits. Running totals are read at the window's start and again at its end,
 * and the differences divided by its real length give the rates. Lists with one entry a client
 * share the order of `clients`, so an index means the same client in them. Replies and drops are
 * gathered last, after the pool is stopped.
 */
#include "bench/load/load_players.h"

#include "bench/load/load_clients.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What subscriptions may load of the chunk store: the rest stays for the homes of logins.
constexpr std::size_t SUBSCRIBABLE_CHUNKS = 4096 - 9 * 32;

}  // namespace

// Needs a server already started and a log mark taken before that start, or the figures of the
// whole run miss its beginning. False means the server ended before the window. An end during the
// window still returns true, with figures for the time it lasted. On the way to true the server is
// sent its stop request and waited for.
bool run_players(Server_Process& server, const Temporary_Game_Root& root, const Log_Mark& before_start, std::uint16_t port,
                 const Load_Options& options, Load_Result& result, std::string& error) {
    const pid_t pid = server.pid();
    auto failed = [&](const std::string& why) {
        error = why;
        return false;
    };

    // The players.
    const auto setup_start = std::chrono::steady_clock::now();
    // The option is a double in seconds while the clock counts whole ticks, so the sum needs the
    // cast.
    const auto setup_deadline = setup_start + std::chrono::duration_cast<Load_Clock::duration>(
                                                  std::chrono::duration<double>(options.setup_timeout_seconds));
    Load_Work work;
    // Scenario a differs from the others by this flag alone; the amounts below are filled in for
    // it too.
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
        clients.push_back(std::make_unique<Load_Client>(number, port, work, options.ping_interval_seconds, setup_deadline));
    // Declared after the clients, so that on an early return it is destroyed before them.
    Load_Client_Pool pool(clients, options.client_threads, options.slow_reader_ms);
    std::printf("load_harness: %d clients logging in\n", options.clients);
    std::fflush(stdout);

    // Compares states by their order in the enumeration, so a new state must be placed there with
    // care. Failed and dropped clients count as past, otherwise a single lost one would hold each
    // wait until its deadline.
    auto all_past = [&](Load_Client_State state) {
        for (const auto& client : clients)
            if (client->state() < state && client->state() != Load_Client_State::FAILED && !client->dropped()) return false;
        return true;
    };
    // Waits in short slices to test the clients and the deadline between them. Running out of time
    // is no error: the run goes on with those that got in.
    while (!all_past(Load_Client_State::LOGGED_IN) && std::chrono::steady_clock::now() < setup_deadline)
        if (!pump_for(server, 50ms)) return failed("the server ended during the logins");
    result.login_seconds = seconds_since(setup_start);

    // Their chunks: around each home, or the store shared out by the homes.
    std::vector<Load_Client*> logged_in;
    std::vector<Wire_Chunk_Key> homes;
    for (const auto& client : clients) {
        // A client not logged in by now gets no keys, yet stays in `clients` and in the means
        // taken over them. `logged_in` and `homes` are filled together, so an index fits both.
        if (client->state() != Load_Client_State::LOGGED_IN) continue;
        logged_in.push_back(client.get());
        homes.push_back(client->home());
    }
    if (options.scenario == 'c') {
        // The limit is 4096 - 9 * 32 = 3808 keys, which for 32 homes comes to 119 a player on
        // average. The shares are used in the order of the homes.
        const std::vector<std::vector<Wire_Chunk_Key>> shares = share_out_nearest_keys(homes, SUBSCRIBABLE_CHUNKS);
        for (std::size_t i = 0; i < logged_in.size(); ++i) logged_in[i]->hand_keys(shares[i]);
    } else {
        // Two chunks to each side of the home make 5 x 5 = 25 keys. Neighbouring players may get
        // the same ones, unlike in scenario c, where the store is shared out.
        for (std::size_t i = 0; i < logged_in.size(); ++i) logged_in[i]->hand_keys(keys_around(homes[i], 2));
    }
    std::printf("load_harness: %zu clients logged in after %.1f s; subscribing\n", logged_in.size(), result.login_seconds);
    std::fflush(stdout);
    // The clients hold the same deadline, so the 5 s beyond it leave them time to act on it before
    // this loop gives up.
    while (!all_past(Load_Client_State::RUNNING) && std::chrono::steady_clock::now() < setup_deadline + 5s)
        if (!pump_for(server, 100ms)) return failed("the server ended during the set-up");
    result.setup_seconds = seconds_since(setup_start);
    std::printf("load_harness: set-up done after %.1f s; settling for %.0f s\n", result.setup_seconds, options.settle_seconds);
    std::fflush(stdout);
    if (!pump_for(server, std::chrono::duration<double>(options.settle_seconds))) return failed("the server ended while settling");

    // The window.
    std::printf("load_harness: measuring for %.0f s\n", options.duration_seconds);
    std::fflush(stdout);
    // The mark and the starting totals are taken just before the window's clock starts, so the
    // work of logins and set-up drops out of the differences.
    const Log_Mark window_mark = mark_logs(root);
    const double server_cpu_start = process_cpu_seconds(pid);
    const std::vector<Thread_Cpu> threads_start = thread_cpu(pid);
    const double harness_start = harness_cpu_seconds();
    const std::vector<double> client_threads_start = pool.thread_cpu_seconds();
    // The clients' byte counts run on from before the window, so their values now are kept to be
    // subtracted at its end.
    std::vector<std::uint64_t> replication_start, bytes_start;
    for (const auto& client : clients) {
        replication_start.push_back(client->replication_bytes());
        bytes_start.push_back(client->bytes_received());
    }
    const auto window_start = std::chrono::steady_clock::now();
    // The server's run time at the window's start, from its last heartbeat (written up to a second before).
    const double server_time_at_window = read_log_figures(logs_since(root, before_start)).last_heartbeat_time;
    // A server that ends here does not end the function: what was measured is kept, and only the
    // newcomer's login is left out.
    const bool survived = pump_for(server, std::chrono::duration<double>(options.duration_seconds));
    const auto window_end = std::chrono::steady_clock::now();
    // The measured length, not the one asked for, so the rates also hold for a window cut short.
    result.window_seconds = std::chrono::duration<double>(window_end - window_start).count();
    result.loadavg_window_end = loadavg();
    // CPU seconds over elapsed seconds: 90 s of CPU in a 60 s window are 1.5 cores.
    result.server_cores = (process_cpu_seconds(pid) - server_cpu_start) / result.window_seconds;
    for (const Thread_Cpu& thread : thread_cpu(pid)) {
        Thread_Cpu used = thread;
        // Threads are matched by id. One started during the window finds no earlier reading and
        // counts with all its time; one that ended before this reading is not listed.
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
    // Divided by all clients, lost ones included: if one of 32 received nothing, the sum of 31 is
    // still divided by 32, so the mean falls.
    result.replication_bytes_per_client_second = replication_sum / static_cast<double>(clients.size());
    result.bytes_per_client_second = bytes_sum / static_cast<double>(clients.size());
    if (!survived) std::printf("load_harness: the server ended during the window\n");

    // A newcomer logs in to the world as the window left it: a login must be answered within a second
    // however full the world is. It needs a free slot of the host's 32 (run fewer clients for it).
    if (survived) {
        Test_Client newcomer(NEWCOMER_ADDRESS);
        result.late_login_connected = newcomer.connect(port);
        if (result.late_login_connected) {
            const auto asked = std::chrono::steady_clock::now();
            const Login_Reply reply = newcomer.log_in("newcomer");
            // On any other answer the time stays unset while the connection is marked as made,
            // which tells a refused login from a failed connection.
            if (reply.result == client_wire::LOGIN_OK) {
                result.late_login_seconds = seconds_since(asked);
                result.late_login_packets = newcomer.packets().size();
            }
            newcomer.disconnect();
        }
    }

    // The stop request, the clients still connected as players would be.
    const auto stop_start = std::chrono::steady_clock::now();
    // Read before the signal is sent, so the disconnections that the stop itself causes are not
    // among those matched with the drops below.
    result.run = read_log_figures(logs_since(root, before_start));
    server.send_signal(SIGINT);
    const Server_Run_Result stopped = server.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(options.stop_wait_seconds)));
    result.stop_seconds = seconds_since(stop_start);
    result.stop_killed = stopped.timed_out;
    result.stop_exit_code = stopped.exit_code;
    result.stop_signal = stopped.signal;
    // Comes after the wait, so the clients are serviced while the server stops, and before the
    // loop, which reads what the pool's threads have gathered.
    pool.stop();
    std::vector<double> replies, slow_replies;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Load_Client& client = *clients[i];
        // The last client is the one the pool services slowly, so its replies are kept apart from
        // the figures of the others.
        const bool slow = options.slow_reader_ms > 0 && i + 1 == clients.size();
        // A reply belongs to the window by the moment its request was sent: one sent just before
        // the end counts even if the answer came after it.
        for (const Reply_Sample& sample : client.replies())
            if (sample.sent >= window_start && sample.sent < window_end) (slow ? slow_replies : replies).push_back(sample.seconds);
        if (client.state() == Load_Client_State::FAILED) {
            result.clients_failed += 1;
            result.failures.push_back(client.name() + ": " + client.failure());
        }
        // Later losses are the stop's own doing and are not counted as drops.
        if (client.dropped() && client.dropped_at() < stop_start) {
            Load_Result::Drop drop;
            drop.name = client.name();
            // Counted from the window's start, so a client lost 12 s before it shows -12.
            drop.client_seconds = std::chrono::duration<double>(client.dropped_at() - window_start).count();
            // NaN stands for unknown: it remains when the log names no disconnection of this
            // client or no heartbeat gave the server's time.
            drop.server_seconds = std::nan("");
            // Puts the server's own clock on the window's scale: a disconnection at 130.0 with the
            // heartbeat at 100.5 gives 29.5 s. As the heartbeat may be up to a second old, the
            // result can be that much too late. With several entries for a name the last one
            // stands.
            for (const auto& [name, time] : result.run.disconnections)
                if (name == client.name() && server_time_at_window >= 0) drop.server_seconds = time - server_time_at_window;
            drop.last_reply_seconds = std::nan("");
            if (!client.replies().empty()) {
                const Reply_Sample& last = client.replies().back();
                // The moment the last reply arrived: sent 40 s into the window and answered in 0.2
                // s gives 40.2.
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
    return true;
}
