/*
 * Measures what a world's accumulated past costs the server, by running the same tests on two
 * worlds and printing them side by side. The first world is filled with players who log in through
 * a real server; it is then copied, and the copy alone gets stockpiles and extra accounts as
 * database rows. Each world then goes through three server starts in turn: idle with a newcomer's
 * login, many logins at once, and players at work. The figures of a world gather in one
 * World_Figures, which the printing at the end compares against fixed targets. While a server
 * runs, the steps that wait keep pumping it, so blocking client work sits on threads of its own.
 */
#include "bench/load/load_history.h"

#include "bench/load/load_players.h"
#include "bench/load/load_report.h"
#include "bench/load/load_server.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/db_test_database.h"
#include "tests/support/game_session.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/timetable_messages.h"
#include "tests/support/udp_port.h"
#include "tests/support/world_state_messages.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The object kind of a player's replication message, as a client knows it.
constexpr std::uint8_t OBJECT_PLAYER = 7;
// The stockpiles each account of an address lays: the first two at a player's bound, the third the rest of
// the address's share of the budget (256).
constexpr int STOCKPILES_OF_ACCOUNT[3] = {100, 100, 56};
// Has to equal the length of the table above, whose three numbers add up to 256. The SQL that lays
// the stockpiles has one case for each entry as well, so a fourth account needs a change there
// too.
constexpr int ACCOUNTS_PER_ADDRESS = 3;
// The threads that make the history's players: each takes whole addresses, one connection at a time, so
// no address holds more than one of the host's slots.
constexpr int MAKER_THREADS = 8;
// First ids of the accounts stored as rows; the server's own come after the largest stored one.
constexpr long long LOAD_ACCOUNT_ID = 1000;
// The extra accounts go in last, counting up from here, and their subscriptions use the same ids.
// The load accounts and the players made through the server have to stay below this number: with
// 200 clients the load accounts take 1000 to 1199 and the made players follow.
constexpr long long EXTRA_ACCOUNT_ID = 1000000;
// Serves twice: as the template the history world is copied from, and then as the world measured
// for comparison.
constexpr const char* HOMES_DATABASE = "history_homes";
constexpr const char* FULL_DATABASE = "history_full";

// Gives each number a loopback address of its own. The last byte runs from 1 to 250, so number 249
// ends in 0 and 250, and number 251 in 1 and 2. The third byte limits the numbers to below 64000.
std::string history_address(int number) {
    return "127.3." + std::to_string(number / 250) + "." + std::to_string(number % 250 + 1);
}

// Address 12's first account is hist12n0. The stockpile SQL finds its owners by the prefix "hist",
// so a new prefix has to be changed there as well.
std::string history_name(int address, int account) { return "hist" + std::to_string(address) + "n" + std::to_string(account); }

// Returns the exit code 1, so that a caller can report and leave in one statement.
int history_fail(const std::string& why) {
    std::fprintf(stderr, "load_harness: %s\n", why.c_str());
    return 1;
}

// The flush makes progress show at once even when the output goes to a file or a pipe, where
// stdout would otherwise hold it back in its buffer.
void history_say(const std::string& text) {
    std::printf("load_harness: %s\n", text.c_str());
    std::fflush(stdout);
}

// A login answered while the client reads everything at full speed: the time from the request to its
// reply, and what came before the reply.
struct Timed_Login {
    // Says only that a reply came, whatever its result; a successful login needs LOGIN_OK in the
    // result too.
    bool answered = false;
    std::uint8_t result = 0;
    // Stays at -1 while there is no reply, so it means something only together with the answered
    // flag.
    double seconds = -1;
    std::size_t players = 0;
    std::size_t stockpiles = 0;
    // Counts messages of every type that came before the reply, the players and stockpiles among
    // them.
    std::size_t packets = 0;
    Wire_Chunk_Key home{};
};

// Sends the request and then reads in batches until the reply, a disconnect or the timeout. The
// counts gathered so far are kept even when no reply comes. If the request cannot be sent, the
// untouched defaults are returned.
Timed_Login timed_login(Test_Client& client, const std::string& name, std::chrono::milliseconds timeout) {
    Timed_Login login;
    const Clock::time_point asked = Clock::now();
    if (!client.send(client_packet::login_request(name))) return login;
    client.wait_until(
        [&] {
            // Packets are taken in the order they are listed, and the loop leaves at the reply, so
            // whatever stands behind the reply in the same batch is not counted.
            for (const Received_Packet& packet : client.packets()) {
                if (packet.type() == client_wire::LOGIN_REPLY) {
                    // Taken when the reply is read, so the time includes the client's reading of
                    // the messages listed before it.
                    login.seconds = seconds_since(asked);
                    login.answered = true;
                    if (const std::optional<Login_Reply> reply = read_login_reply(packet)) {
                        login.result = reply->result;
                        // The home is worked out from the camera position in the reply, as the
                        // chunk holding that tile. Callers subscribe this key next.
                        login.home = chunk_of_tile(tile_of_position(reply->camera_x, reply->camera_y));
                    }
                    break;
                }
                login.packets += 1;
                // The object kind is the third byte, so a message of two bytes or fewer has to be
                // passed over before that byte is read.
                if (packet.type() != client_wire::REPLICATION || packet.bytes.size() <= 2) continue;
                if (packet.bytes[2] == OBJECT_PLAYER) login.players += 1;
                if (packet.bytes[2] == world_state_wire::OBJECT_STOCKPILE) login.stockpiles += 1;
            }
            // What was read is dropped, so that a login of tens of thousands of messages costs the reader
            // no more than their reading.
            client.clear_packets();
            return login.answered || client.disconnected();
        },
        {}, timeout);
    return login;
}

// Waits for the CHUNK_READY of the key, reading and dropping everything else.
bool wait_for_chunk(Test_Client& client, Wire_Chunk_Key key, std::chrono::milliseconds timeout) {
    bool ready = false;
    client.wait_until(
        [&] {
            // Other chunks may become ready in the meantime, so both coordinates are compared. The
            // whole batch is looked through before it is dropped.
            for (const Received_Packet& packet : client.packets())
                if (const std::optional<Chunk_Ready> event = read_chunk_ready(packet); event && event->key.x == key.x && event->key.y == key.y)
                    ready = true;
            client.clear_packets();
            return ready || client.disconnected();
        },
        {}, timeout);
    return ready;
}

std::unique_ptr<Server_Process> start_server(const Temporary_Game_Root& root, const Server_Run_Options& run, const Load_Options& options,
                                             const std::vector<int>& harness_cpus) {
    // The server inherits the cores of the thread that forks it; every thread it makes, theirs.
    if (!options.server_cpus.empty()) pin_calling_thread(options.server_cpus);
    auto server = std::make_unique<Server_Process>(root, run);
    // Puts the harness thread back on its own cores once the server has been forked. Otherwise
    // this thread, and the client threads it starts later, would compete with the server for the
    // cores being measured.
    if (!options.server_cpus.empty()) pin_calling_thread(harness_cpus);
    return server;
}

// Asks for an orderly end and waits up to 120 s for it. The result tells only whether the server
// ended in that time, not how it exited.
bool stop_server(Server_Process& server) {
    server.send_signal(SIGINT);
    const Server_Run_Result stopped = server.wait(120s);
    return !stopped.timed_out;
}

// Every player of every address logs in once (its account made by the server, its home claimed and
// generated), waits until its home chunk is ready, and leaves.
struct Made_Players {
    // The two counters are atomic because the main thread prints them while the makers are still
    // adding to them.
    std::atomic<int> made{0};
    std::atomic<int> homes_ready{0};
    // Guards the failure list among the makers. The main thread reads the list without the lock,
    // which it may do only after every maker has been joined.
    std::mutex mutex;
    std::vector<std::string> failures;
};

// Each maker strides through the addresses: with a step of 8, the one starting at 3 takes 3, 11,
// 19 and so on. No two makers share an address, so they need no agreement on who does what.
void make_players_of_addresses(std::uint16_t port, int first, int step, int addresses, Made_Players& out) {
    for (int address = first; address < addresses; address += step) {
        for (int account = 0; account < ACCOUNTS_PER_ADDRESS; ++account) {
            const std::string name = history_name(address, account);
            // Made anew for each account and gone at the end of the pass, so an address's three
            // accounts connect one after another.
            Test_Client client(history_address(address).c_str());
            std::string failure;
            if (!client.connect(port, {}, 60s)) {
                failure = name + ": could not connect";
            } else {
                const Timed_Login login = timed_login(client, name, 120s);
                if (!login.answered || login.result != client_wire::LOGIN_OK) {
                    failure = name + ": no login";
                } else {
                    // Counted as soon as the login succeeds; a home that does not become ready is
                    // missing only from the second counter and is listed as a failure.
                    out.made += 1;
                    client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, tile_request(login.home)));
                    if (wait_for_chunk(client, login.home, 120s)) out.homes_ready += 1;
                    else failure = name + ": its home chunk was not ready";
                }
                client.disconnect({}, 10s);
            }
            // A failure is only noted and the maker goes on with the next account, so one lost
            // player does not end the set-up.
            if (!failure.empty()) {
                std::lock_guard lock(out.mutex);
                out.failures.push_back(failure);
            }
        }
    }
}

// A player already logged in asks for its timetable again and again, each request after the last reply,
// and times each reply.
class Timed_Player {
public:
    Timed_Player(std::uint16_t port, int address, const std::string& name) : client_(history_address(address).c_str()) {
        if (!client_.connect(port, {}, 30s)) return;
        login_ = timed_login(client_, name, 60s);
        if (!login_.answered || login_.result != client_wire::LOGIN_OK) return;
        // Started only after a successful login, and as the last step, so that the login's own
        // waiting and the thread's never use the client at the same time.
        thread_ = std::thread([this] { run(); });
    }
    ~Timed_Player() { stop(); }
    // A joinable thread stands for a successful login. After stop() the thread has been joined and
    // this turns false, so it has to be asked before.
    bool ok() const { return thread_.joinable(); }
    const Timed_Login& login() const { return login_; }
    // May be called twice, as the destructor calls it again after an explicit stop; the second
    // call finds nothing to join.
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Set when the thread leaves its loop, so it tells the outcome only after stop(). While the
    // thread runs, it is still false.
    bool dropped() const { return dropped_.load(); }
    // The replies to requests sent within [from, to).
    std::vector<double> replies_between(Clock::time_point from, Clock::time_point to) {
        // The thread may be adding a sample at this moment. The window is half open, so two
        // windows that meet at a time never count the same request twice.
        std::lock_guard lock(mutex_);
        std::vector<double> seconds;
        for (const Reply_Sample& sample : samples_)
            if (sample.sent >= from && sample.sent < to) seconds.push_back(sample.seconds);
        return seconds;
    }

private:
    // Keeps one request outstanding at a time. A send that fails, a disconnect or stop() ends the
    // loop.
    void run() {
        while (running_.load() && !client_.disconnected()) {
            const Clock::time_point sent = Clock::now();
            if (!client_.send(client_packet::get_player_timetable())) break;
            bool answered = false;
            client_.wait_until(
                [&] {
                    for (const Received_Packet& packet : client_.packets())
                        if (const std::optional<Rpc_Event> event = read_rpc_event(packet); event && event->id == timetable_wire::SNAPSHOT_EVENT)
                            answered = true;
                    client_.clear_packets();
                    // Looking at the running flag here lets stop() cut the wait short instead of
                    // sitting out the rest of the 30 s.
                    return answered || client_.disconnected() || !running_.load();
                },
                {}, 30s);
            // Only an answered request leaves a sample, filed under the time it was sent, so the
            // one that stop() interrupts adds nothing.
            if (answered) {
                std::lock_guard lock(mutex_);
                samples_.push_back({sent, seconds_since(sent)});
            }
            // Keeps the player below 50 requests a second, so that its own asking stays a small
            // load beside what is being measured.
            std::this_thread::sleep_for(20ms);
        }
        dropped_ = client_.disconnected();
    }

    Test_Client client_;
    Timed_Login login_;
    std::atomic<bool> running_{true};
    std::atomic<bool> dropped_{false};
    std::mutex mutex_;
    std::vector<Reply_Sample> samples_;
    // Declared after everything the thread uses, and started in the constructor's body, when all
    // of those members exist.
    std::thread thread_;
};

// What one storm showed: the logins themselves, and the replies of a player who was already in the
// world before and during it.
struct Storm_Figures {
    int logins = 0;
    // Counts only the logins that were answered with LOGIN_OK.
    int answered = 0;
    int dropped = 0;
    double slowest_seconds = 0;
    std::size_t stockpiles_before_reply = 0;  // the most any one login was sent before its reply
    std::size_t players_before_reply = 0;
    Timed_Login other_login;
    bool other_ok = false;
    bool other_dropped = false;
    Reply_Figures other_before;
    Reply_Figures other_during;
};

// All the figures of one world, filled step by step by measure_world. Fields of steps not reached
// keep their defaults.
struct World_Figures {
    std::string name;
    long long stockpiles = 0;
    long long accounts = 0;
    // One entry for each start that reached its ready line, so three once measure_world has gone
    // through.
    std::vector<double> start_seconds;
    Log_Figures idle;
    // CPU seconds used per second of the idle window: 3 CPU seconds over 10 s make 0.3 cores.
    double idle_cores = 0;
    Timed_Login newcomer;
    bool newcomer_connected = false;
    Storm_Figures storm;
    Load_Result working;
    bool working_ran = false;

    double idle_fps() const { return idle.frames_per_second(); }
    // Turns cores into CPU time for one frame: 0.3 cores at 60 frames a second are 300 ms shared
    // by 60 frames, so 5 ms. Without frames it gives 0 instead of dividing by zero.
    double idle_cpu_ms() const { return idle_fps() > 0 ? idle_cores * 1000 / idle_fps() : 0; }
    double mean_start() const {
        double sum = 0;
        for (const double seconds : start_seconds) sum += seconds;
        return start_seconds.empty() ? 0 : sum / static_cast<double>(start_seconds.size());
    }
};

// Starts the server on the world and waits for its ready line; the time it took goes to the figures.
std::unique_ptr<Server_Process> restart(World_Figures& world, const Temporary_Game_Root& root, const Server_Run_Options& run,
                                        const Load_Options& options, const std::vector<int>& harness_cpus, std::string& error) {
    // Marked before the server is spawned: the logs of earlier starts lie in the same root, and
    // their ready lines must not pass for this one's.
    const Log_Mark mark = mark_logs(root);
    const Clock::time_point spawned = Clock::now();
    std::unique_ptr<Server_Process> server = start_server(root, run, options, harness_cpus);
    const auto timeout = std::chrono::seconds(static_cast<long long>(options.setup_timeout_seconds));
    if (!wait_for_log(*server, root, mark, SERVER_READY_TEXT, timeout)) {
        // The server's error output has to be taken here, as the process object goes away with the
        // return.
        error = "the server did not start on " + world.name + ":\n" + server->err();
        return nullptr;
    }
    world.start_seconds.push_back(seconds_since(spawned));
    history_say(world.name + ": ready after " + std::to_string(world.start_seconds.back()) + " s");
    return server;
}

// The storm: one player logged in and timed, then many logins at once from addresses of their own, each
// client reading at full speed.
bool run_storm(Server_Process& server, std::uint16_t port, const Load_Options& options, Storm_Figures& storm, std::string& error) {
    // The constructor returns only once the login has succeeded or failed. Address 0 is kept for
    // this player, and the storm's clients begin at address 1.
    Timed_Player other(port, 0, history_name(0, 0));
    storm.other_login = other.login();
    storm.other_ok = other.ok();
    if (!other.ok()) {
        error = "the timed player could not log in";
        return false;
    }
    // Its replies before the storm, for comparison.
    const Clock::time_point before = Clock::now();
    if (!pump_for(server, 3s)) return false;
    const Clock::time_point storm_start = Clock::now();
    storm.other_before = reply_figures(other.replies_between(before, storm_start));

    // Each storm login needs an address of its own besides address 0: with 40 addresses, a request
    // for 100 logins becomes 39.
    const int count = std::min(options.storm_logins, options.history_addresses - 1);
    storm.logins = count;
    // Owned here rather than by the threads, because the connections are still needed for the
    // orderly disconnects after the threads have ended.
    std::vector<std::unique_ptr<Test_Client>> clients;
    for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<Test_Client>(history_address(1 + i).c_str()));
    // Sized before the threads start and never resized, so each thread can write its own element;
    // the elements are read only after the join.
    std::vector<Timed_Login> logins(static_cast<std::size_t>(count));
    std::vector<bool> dropped(static_cast<std::size_t>(count), false);
    std::atomic<int> connected{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined before the function
        // returns.
        threads.emplace_back([&, i] {
            Test_Client& client = *clients[static_cast<std::size_t>(i)];
            const bool up = client.connect(port, {}, 30s);
            // Counted even when the connection failed, or the main thread would wait for this
            // client for as long as the server runs.
            connected += 1;
            while (!go.load()) std::this_thread::sleep_for(1ms);
            if (!up) return;
            logins[static_cast<std::size_t>(i)] = timed_login(client, history_name(1 + i, 0), 60s);
            // Each stays a while after its reply, reading, to see that nobody is dropped.
            client.wait_until([&] {
                client.clear_packets();
                return client.disconnected();
            }, {}, 5s);
            dropped[static_cast<std::size_t>(i)] = client.disconnected();
        });
    }
    while (connected.load() < count)
        if (!pump_for(server, 20ms)) break;
    // Taken before the gate opens, so that no storm request was sent earlier than this time.
    const Clock::time_point sent = Clock::now();
    // Opened even when the loop above gave up because the server ended; the waiting threads look
    // at nothing else and could not be joined otherwise.
    go = true;
    bool lasted = true;
    std::atomic<bool> joined{false};
    // Joining blocks, so a thread of its own does it while this one keeps pumping the server. Once
    // pumping has failed, the loop only waits for the clients to run into their own ends.
    std::thread joiner([&] {
        for (std::thread& thread : threads) thread.join();
        joined = true;
    });
    while (!joined.load())
        if (lasted && !pump_for(server, 50ms)) lasted = false;
    joiner.join();
    // Starts at the storm's beginning, so that without any successful login the window below is
    // still one second long. With a slowest login of 2.4 s it is 3.4 s.
    Clock::time_point last_reply = sent;
    for (int i = 0; i < count; ++i) {
        const Timed_Login& login = logins[static_cast<std::size_t>(i)];
        if (login.answered && login.result == client_wire::LOGIN_OK) {
            storm.answered += 1;
            storm.slowest_seconds = std::max(storm.slowest_seconds, login.seconds);
            last_reply = std::max(last_reply, sent + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(login.seconds)));
        }
        // Taken over all logins, also the unanswered ones, whose counts show how much had arrived
        // before they gave up.
        storm.stockpiles_before_reply = std::max(storm.stockpiles_before_reply, login.stockpiles);
        storm.players_before_reply = std::max(storm.players_before_reply, login.players);
        if (dropped[static_cast<std::size_t>(i)]) storm.dropped += 1;
    }
    // The other player's replies from the storm's first request to a second after its last reply.
    storm.other_during = reply_figures(other.replies_between(sent, last_reply + 1s));
    // Has to come before dropped() is read, as the thread sets that flag only when it leaves its
    // loop.
    other.stop();
    storm.other_dropped = other.dropped();
    for (const auto& client : clients) client->disconnect({}, 5s);
    if (!lasted) error = "the server ended during the storm";
    return lasted;
}

// One world: a start measured idle with a newcomer's login after it, a restart with the storm, and a
// restart with scenario b's players at work.
bool measure_world(World_Figures& world, const std::string& database_url, const Temporary_Game_Root& root, std::uint16_t port,
                   const Load_Options& options, const std::vector<int>& harness_cpus, std::string& error) {
    const Server_Run_Options run{.environment = {{"FOBBLES_DATABASE_URL", database_url},
                                                 {"FOBBLES_SERVER_PORT", std::to_string(port)},
                                                 {"FOBBLES_CONSOLE_LOG_LEVEL", options.console_level}}};
    // Both counts are read before the first start, so they show the world as it was made, without
    // the newcomer who joins below.
    world.stockpiles = std::atoll(db_query_value_on(database_url, "SELECT count(*) FROM stockpiles").c_str());
    world.accounts = std::atoll(db_query_value_on(database_url, "SELECT count(*) FROM users").c_str());
    {
        // Held by this block, so the process object is gone before the next block starts a server
        // on the same port and database.
        std::unique_ptr<Server_Process> server = restart(world, root, run, options, harness_cpus, error);
        if (!server) return false;
        const pid_t pid = server->pid();
        history_say(world.name + ": measuring it idle for " + std::to_string(static_cast<int>(options.idle_seconds)) + " s");
        // Lets the work that follows a start settle, so that it does not count as idle load.
        if (!pump_for(*server, 3s)) return false;
        const Log_Mark mark = mark_logs(root);
        const double cpu = process_cpu_seconds(pid);
        const Clock::time_point start = Clock::now();
        if (!pump_for(*server, std::chrono::duration<double>(options.idle_seconds))) return false;
        // Divides by the time that really passed rather than the time asked for, since the pumping
        // may run a little over.
        world.idle_cores = (process_cpu_seconds(pid) - cpu) / seconds_since(start);
        world.idle = read_log_figures(logs_since(root, mark));

        history_say(world.name + ": a newcomer logs in");
        Test_Client newcomer(NEWCOMER_ADDRESS);
        world.newcomer_connected = newcomer.connect(port, {}, 30s);
        if (world.newcomer_connected) {
            // The login blocks this thread, so a second one pumps the server meanwhile. It is
            // joined before the stop below, so the two never use the process object at once.
            std::atomic<bool> done{false};
            std::thread pump([&] {
                // The server's console is read meanwhile, as ever.
                while (!done.load()) server->pump(20ms);
            });
            // The name is new in both worlds: the history world was copied before either was
            // measured, so the account made here in the first does not exist in the second.
            world.newcomer = timed_login(newcomer, "newcomer", 60s);
            done = true;
            pump.join();
            newcomer.disconnect({}, 10s);
        }
        if (!stop_server(*server)) history_say(world.name + ": the stop request was not done in time");
    }
    {
        std::unique_ptr<Server_Process> server = restart(world, root, run, options, harness_cpus, error);
        if (!server) return false;
        history_say(world.name + ": " + std::to_string(options.storm_logins) + " logins at once");
        if (!run_storm(*server, port, options, world.storm, error)) return false;
        if (!stop_server(*server)) history_say(world.name + ": the stop request was not done in time");
    }
    {
        // The working players lay stockpiles too: the world's budget is raised by what they lay, or a world
        // at its budget would refuse them all and nothing would be hauled.
        Server_Run_Options working_run = run;
        // Widened before multiplying, so the product is not limited to the range of an int.
        const long long laid = static_cast<long long>(options.clients) * options.stockpiles;
        // Set in a copy of the options, so only this start gets the higher limit. With 200 clients
        // laying 10 each, a world of 32000 stockpiles gets 34000, and an empty one keeps the floor
        // of 32768.
        working_run.environment["FOBBLES_WORLD_STOCKPILE_LIMIT"] =
            std::to_string(std::max<long long>(32768, world.stockpiles + laid));
        // A mark of its own from before the start, so that run_players can be given the logs of
        // the start as well as those of the work.
        const Log_Mark before_start = mark_logs(root);
        std::unique_ptr<Server_Process> server = restart(world, root, working_run, options, harness_cpus, error);
        if (!server) return false;
        const pid_t pid = server->pid();
        Load_Result& result = world.working;
        result.scenario = "b in " + world.name;
        result.server_cpus.clear();
        // Joins the cores with commas, so cores 2 and 3 become "2,3"; no list of cores leaves the
        // text empty.
        for (const int cpu : options.server_cpus) result.server_cpus += (result.server_cpus.empty() ? "" : ",") + std::to_string(cpu);
        result.machine_cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        result.loadavg_start = loadavg();
        result.clients = options.clients;
        if (!pump_for(*server, 3s)) return false;
        {
            const Log_Mark mark = mark_logs(root);
            const double cpu = process_cpu_seconds(pid);
            const Clock::time_point start = Clock::now();
            if (!pump_for(*server, std::chrono::duration<double>(options.idle_seconds))) return false;
            result.idle_cores = (process_cpu_seconds(pid) - cpu) / seconds_since(start);
            result.idle = read_log_figures(logs_since(root, mark));
        }
        history_say(world.name + ": scenario b's players");
        // A changed copy, so that the caller's options keep their own scenario for the second
        // world.
        Load_Options working = options;
        working.scenario = 'b';
        if (!run_players(*server, root, before_start, port, working, result, error)) return false;
        world.working_ran = true;
    }
    return true;
}

// Makes the history's players through the server in a fresh world, then copies that world and lays the
// stockpiles and the extra accounts into the copy.
bool make_worlds(const Load_Options& options, const std::string& cluster_url, const Temporary_Game_Root& root, std::uint16_t port,
                 const std::vector<int>& harness_cpus, long long& stockpiles_over_blocks, std::string& error) {
    // An empty text means success. A database of this name left in the cluster makes the statement
    // fail, and the scenario ends here.
    if (const std::string made = db_exec_on(cluster_url, std::string("CREATE DATABASE ") + HOMES_DATABASE); !made.empty()) {
        error = "the database could not be made: " + made;
        return false;
    }
    const std::string homes_url = db_url_with_database(cluster_url, HOMES_DATABASE);
    const Server_Run_Options run{.environment = {{"FOBBLES_DATABASE_URL", homes_url},
                                                 {"FOBBLES_SERVER_PORT", std::to_string(port)},
                                                 {"FOBBLES_CONSOLE_LOG_LEVEL", options.console_level}}};
    // A first start makes the schema; the working players' accounts go in as the other scenarios store
    // them (the server makes only a few a minute from one address).
    {
        // Each start in this function takes a fresh mark for the same reason as restart does.
        // These starts are not timed, so they do not go through it.
        const Log_Mark mark = mark_logs(root);
        std::unique_ptr<Server_Process> first = start_server(root, run, options, harness_cpus);
        if (!wait_for_log(*first, root, mark, SERVER_READY_TEXT, 120s)) {
            error = "the server did not start:\n" + first->err();
            return false;
        }
        stop_server(*first);
    }
    {
        // Written between two starts, while the tables exist and no server works on them. Client 0
        // becomes load0 with id 1000, client 1 load1 with id 1001.
        Db_Test_Database accounts(homes_url);
        for (int number = 0; number < options.clients; ++number)
            if (const std::string added = accounts.add_account(LOAD_ACCOUNT_ID + number, "load" + std::to_string(number)); !added.empty()) {
                error = "an account could not be added: " + added;
                return false;
            }
    }
    {
        const Log_Mark mark = mark_logs(root);
        std::unique_ptr<Server_Process> server = start_server(root, run, options, harness_cpus);
        if (!wait_for_log(*server, root, mark, SERVER_READY_TEXT, 120s)) {
            error = "the server did not start:\n" + server->err();
            return false;
        }
        history_say("making " + std::to_string(options.history_addresses * ACCOUNTS_PER_ADDRESS) + " players of " +
            std::to_string(options.history_addresses) + " addresses through the server");
        Made_Players made;
        std::vector<std::thread> makers;
        for (int thread = 0; thread < MAKER_THREADS; ++thread)
            makers.emplace_back([&, thread] { make_players_of_addresses(port, thread, MAKER_THREADS, options.history_addresses, made); });
        std::atomic<bool> done{false};
        // As in the storm, a separate thread does the joining so that this one can pump the server
        // and tell the progress.
        std::thread joiner([&] {
            for (std::thread& maker : makers) maker.join();
            done = true;
        });
        bool lasted = true;
        Clock::time_point told = Clock::now();
        while (!done.load()) {
            // After the first failure the server is not pumped again, but the loop still waits for
            // the makers, who use local variables of this block.
            if (lasted && !pump_for(*server, 100ms)) lasted = false;
            if (Clock::now() - told > 10s) {
                told = Clock::now();
                history_say(std::to_string(made.made.load()) + " players made, " + std::to_string(made.homes_ready.load()) + " homes ready");
            }
        }
        joiner.join();
        if (!lasted) {
            error = "the server ended while the players were made";
            return false;
        }
        // Printed but not treated as an error: both worlds are then made with the players there
        // are, and the counts printed with the results show it.
        for (const std::string& failure : made.failures) history_say(failure);
        history_say(std::to_string(made.made.load()) + " players made, " + std::to_string(made.homes_ready.load()) + " homes ready");
        // Here an unfinished stop is an error: PostgreSQL refuses to copy a database that still
        // has other sessions connected, and the copy should hold all that the server stores while
        // stopping.
        if (!stop_server(*server)) {
            error = "the server did not stop after the players were made";
            return false;
        }
    }
    // Copied after the players and their homes exist, so both worlds hold the same land and
    // players and differ only in the rows stored below.
    if (const std::string copied =
            db_exec_on(cluster_url, std::string("CREATE DATABASE ") + FULL_DATABASE + " TEMPLATE " + HOMES_DATABASE);
        !copied.empty()) {
        error = "the world could not be copied: " + copied;
        return false;
    }
    // From here on only the copy is changed; the homes-only world has to stay as it is, or there
    // is nothing to compare with.
    const std::string full_url = db_url_with_database(cluster_url, FULL_DATABASE);
    // The stockpiles as the server stores a new one (no slot rows while nothing is reserved or stored):
    // 1 x 3 tiles on a grid of the owner's home chunk, one tile apart, the spots free of blocks first.
    const std::string stockpiles_sql =
        "WITH owners AS (SELECT users.id AS owner, chunk_claims.x AS cx, chunk_claims.y AS cy, "
        "  row_number() OVER (PARTITION BY account_addresses.address ORDER BY users.id) - 1 AS k "
        "  FROM users JOIN account_addresses ON account_addresses.user_id = users.id "
        "  JOIN chunk_claims ON chunk_claims.owner_id = users.id WHERE users.username LIKE 'hist%'), "
        "spots AS (SELECT owner, CASE k WHEN 0 THEN " + std::to_string(STOCKPILES_OF_ACCOUNT[0]) + " WHEN 1 THEN " +
        std::to_string(STOCKPILES_OF_ACCOUNT[1]) + " ELSE " + std::to_string(STOCKPILES_OF_ACCOUNT[2]) +
        " END AS n, cx * 32 + 2 * (g % 16) AS x, cy * 32 + 4 * (g / 16) AS y, g FROM owners, generate_series(0, 127) g), "
        "ranked AS (SELECT spots.*, row_number() OVER (PARTITION BY owner ORDER BY EXISTS (SELECT 1 FROM blocks "
        "  WHERE NOT blocks.deleted AND blocks.x = spots.x AND blocks.y BETWEEN spots.y AND spots.y + 2), g) AS r FROM spots) "
        "INSERT INTO stockpiles (id, owner_id, start_x, start_y, end_x, end_y, \"current\", capacity) "
        "SELECT row_number() OVER (ORDER BY owner, r), owner, x, y, x + 1, y + 3, 0, 3 FROM ranked WHERE r <= n";
    // The grid has 16 columns two tiles apart and 8 rows four tiles apart, so its 128 spots just
    // fill a chunk of 32 by 32 and suffice for the largest share of 100. Spot 17 lies at column 1,
    // row 1: 2 tiles across and 4 down from the chunk's corner. False sorts before true, so spots
    // without a block come first and the others are used only when those run out.
    if (const std::string laid = db_exec_on(full_url, stockpiles_sql); !laid.empty()) {
        error = "the stockpiles could not be stored: " + laid;
        return false;
    }
    // A home with fewer free spots than its player's stockpiles gets some over its trees or stones: counted,
    // so that one sees how far the rows stand from what the area command would have admitted.
    stockpiles_over_blocks = std::atoll(
        db_query_value_on(full_url, "SELECT count(*) FROM stockpiles WHERE EXISTS (SELECT 1 FROM blocks WHERE NOT blocks.deleted "
                                    "AND blocks.x = stockpiles.start_x AND blocks.y >= stockpiles.start_y AND blocks.y < stockpiles.end_y)")
            .c_str());
    // The accounts as the server stores a new one: its subscription, its row with the timetable a new
    // player gets (a made player's, copied), and the address it was made from, ten to an address as the
    // server allows a minute.
    const std::string extra = std::to_string(options.extra_accounts);
    // Start of the id range as text. Each extra account and its subscription get this plus the
    // same g, which is how the user row finds its subscription.
    const std::string first = std::to_string(EXTRA_ACCOUNT_ID);
    // The address is a number with its first byte lowest. For g = 2515, g / 10 is 251, so the
    // third byte is 1 and the last 2. The second byte is 4 where the made players have 3, so the
    // two groups share no address. The cast to int8 is needed because a last byte of 128 or more
    // exceeds a 32-bit integer. Subscriptions go in before the users that name them, and users
    // before their addresses.
    const std::string accounts_sql =
        "INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) SELECT " + first +
        " + g, '', '', 'active' FROM generate_series(0, " + extra + " - 1) g; "
        "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id, timetable) SELECT " + first +
        " + g, 'past' || g, '', '', '', '', " + first + " + g, (SELECT timetable FROM users WHERE username = '" +
        history_name(0, 0) + "') FROM generate_series(0, " + extra + " - 1) g; "
        "INSERT INTO account_addresses (user_id, address) SELECT " + first +
        " + g, 127 + 4 * 256 + ((g / 10) / 250) * 65536 + ((g / 10) % 250 + 1) * 16777216::int8 FROM generate_series(0, " + extra +
        " - 1) g";
    if (options.extra_accounts > 0) {
        if (const std::string stored = db_exec_on(full_url, accounts_sql); !stored.empty()) {
            error = "the accounts could not be stored: " + stored;
            return false;
        }
    }
    return true;
}

// Only words for the report; a missed target changes neither the run nor its exit code.
const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void print_world_line(const char* label, const std::string& homes_text, const std::string& full_text) {
    std::printf("  %-30s homes only: %-26s history: %s\n", label, homes_text.c_str(), full_text.c_str());
}

// Formats into 64 characters, and snprintf cuts off whatever is longer, so the unit has to stay
// short.
std::string fixed(double value, int digits, const char* unit = "") {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f%s", digits, value, unit);
    return text;
}

// Puts the two worlds side by side, the homes-only one as the measure for the other. The targets
// judge the history world alone or against that measure, never the homes-only world itself.
void print_history(const World_Figures& homes, const World_Figures& full, double setup_seconds, long long stockpiles_over_blocks) {
    std::printf("\n== load harness: scenario f, a world's history ==\n");
    std::printf("%-34s %.0f s to make both worlds (players through the server, rows stored)\n", "set-up", setup_seconds);
    std::printf("%-34s homes only: %lld stockpiles, %lld accounts; history: %lld stockpiles, %lld accounts\n", "the worlds",
                homes.stockpiles, homes.accounts, full.stockpiles, full.accounts);
    std::printf("%-34s %lld of the history's stockpiles lie over a block (homes with too few free spots)\n", "", stockpiles_over_blocks);

    std::printf("\n-- beside the same world without the stockpiles and the extra accounts --\n");
    print_world_line("idle frame rate", fixed(homes.idle_fps(), 1, " frames/s"), fixed(full.idle_fps(), 1, " frames/s"));
    print_world_line("idle CPU a frame", fixed(homes.idle_cpu_ms(), 3, " ms"), fixed(full.idle_cpu_ms(), 3, " ms"));
    // A frame rate of 58.5 against 60 gives 0.975 and meets the target. If the homes-only world
    // had no frames, the ratio is 0 and counts as missed.
    const double fps_ratio = homes.idle_fps() > 0 ? full.idle_fps() / homes.idle_fps() : 0;
    // May be negative when the history world happens to be cheaper, which meets the target; the
    // sign is printed for that reason.
    const double cpu_more = full.idle_cpu_ms() - homes.idle_cpu_ms();
    std::printf("  %-30s %.3f of it (target >= 0.95: %s); %+.3f ms CPU a frame (target <= 0.3: %s)\n", "", fps_ratio,
                verdict(fps_ratio >= 0.95), cpu_more, verdict(cpu_more <= 0.3));

    auto starts = [](const World_Figures& world) {
        std::string text;
        for (const double seconds : world.start_seconds) text += (text.empty() ? "" : ", ") + fixed(seconds, 1);
        return text + " s";
    };
    print_world_line("restart to the ready line", starts(homes), starts(full));
    // The fixed 2 s keep short starts from failing over small differences: a mean of 5 s allows 8
    // s, where the factor alone would allow 6 s.
    const double start_bound = 1.2 * homes.mean_start() + 2;
    std::printf("  %-30s mean %.1f s against %.1f s (target <= 1.2 x + 2 s = %.1f s: %s)\n", "", full.mean_start(), homes.mean_start(),
                start_bound, verdict(full.mean_start() <= start_bound));

    auto newcomer = [](const World_Figures& world) {
        if (!world.newcomer_connected) return std::string("not connected");
        if (!world.newcomer.answered || world.newcomer.result != client_wire::LOGIN_OK) return std::string("no reply");
        return fixed(world.newcomer.seconds, 3, " s") + " (" + std::to_string(world.newcomer.players) + " players, " +
               std::to_string(world.newcomer.stockpiles) + " stockpiles)";
    };
    print_world_line("a newcomer's login reply", newcomer(homes), newcomer(full));
    // The result is checked along with the time, because an unanswered login keeps its time of -1
    // and would otherwise pass as fast.
    const bool newcomer_met = full.newcomer.answered && full.newcomer.result == client_wire::LOGIN_OK && full.newcomer.seconds <= 3;
    std::printf("  %-30s every player and stockpile before the reply, read at full speed (target <= 3 s: %s)\n", "",
                verdict(newcomer_met));

    auto storm = [](const World_Figures& world) {
        const Storm_Figures& s = world.storm;
        return std::to_string(s.answered) + "/" + std::to_string(s.logins) + " answered, slowest " + fixed(s.slowest_seconds, 2, " s") +
               ", " + std::to_string(s.dropped) + " dropped";
    };
    print_world_line("logins at once after a restart", storm(homes), storm(full));
    const Storm_Figures& s = full.storm;
    // Needs at least one login, or a storm of none would meet the target with nothing tested.
    const bool storm_met = s.logins > 0 && s.answered == s.logins && s.slowest_seconds <= 3 && s.dropped == 0;
    std::printf("  %-30s each sent up to %zu stockpiles and %zu players before its reply (target: all answered <= 3 s, none dropped: %s)\n",
                "", s.stockpiles_before_reply, s.players_before_reply, verdict(storm_met));
    auto other = [](const World_Figures& world) {
        const Storm_Figures& t = world.storm;
        return "max " + fixed(t.other_during.max_ms / 1000, 3, " s") + " (" + std::to_string(t.other_during.count) + ", before " +
               fixed(t.other_before.max_ms / 1000, 3, " s") + ")" + (t.other_dropped ? ", dropped" : "");
    };
    print_world_line("another player's replies", other(homes), other(full));
    // Asks for at least one reply during the storm, so that a player who got no answers at all
    // does not count as quick. The samples are in milliseconds, hence 300 for 0.3 s.
    std::printf("  %-30s its own login %.2f s before the storm (target meanwhile <= 0.3 s: %s)\n", "", s.other_login.seconds,
                verdict(s.other_ok && s.other_during.count > 0 && s.other_during.max_ms <= 300 && !s.other_dropped));

    auto working = [](const World_Figures& world) {
        if (!world.working_ran) return std::string("did not run");
        return fixed(world.working.window.frames_per_second(), 1, " frames/s, ") + std::to_string(world.working.window.haul_completions) +
               " hauls";
    };
    print_world_line("scenario b (players at work)", working(homes), working(full));
    // Guarded like the idle ratio: without frames in the homes-only world it is 0 and shows as
    // missed.
    const double working_ratio = homes.working.window.frames_per_second() > 0
                                     ? full.working.window.frames_per_second() / homes.working.window.frames_per_second()
                                     : 0;
    std::printf("  %-30s %.3f of it (target >= 0.9: %s); hauls %lld against %lld, stockpiles made %zu against %zu\n", "", working_ratio,
                verdict(working_ratio >= 0.9), full.working.window.haul_completions, homes.working.window.haul_completions,
                full.working.stockpiles_made, homes.working.stockpiles_made);
}

}  // namespace

// Returns 1 when a step could not be carried out and 0 once everything was measured and printed,
// whether or not the targets were met.
int run_history_scenario(const Load_Options& options, const std::string& cluster_url, const std::vector<int>& harness_cpus) {
    Temporary_Game_Root root(options.server_binary);
    Bound_Udp_Port port;
    // The port is held only long enough to learn a free number, then given up so that the server
    // can bind it. Every start of both worlds uses this same number.
    port.release();
    const Clock::time_point setup_start = Clock::now();
    std::string error;
    long long stockpiles_over_blocks = 0;
    // Both worlds have to be finished before either is measured, since measuring adds a new
    // account to the world and sets players to work in it.
    if (!make_worlds(options, cluster_url, root, port.port(), harness_cpus, stockpiles_over_blocks, error)) return history_fail(error);
    const double setup_seconds = seconds_since(setup_start);
    history_say("both worlds made after " + fixed(setup_seconds, 0, " s"));

    World_Figures homes, full;
    homes.name = "the homes-only world";
    full.name = "the history world";
    if (!measure_world(homes, db_url_with_database(cluster_url, HOMES_DATABASE), root, port.port(), options, harness_cpus, error))
        return history_fail(error);
    if (!measure_world(full, db_url_with_database(cluster_url, FULL_DATABASE), root, port.port(), options, harness_cpus, error))
        return history_fail(error);
    if (!options.keep_logs.empty()) copy_logs(root, options.keep_logs);
    print_load_result(homes.working);
    print_load_result(full.working);
    print_history(homes, full, setup_seconds, stockpiles_over_blocks);
    return 0;
}
