#pragma once

// The harness's players: each a Test_Client driven by a small state machine (connect, log in, subscribe
// its chunks and wait for them, send its work, then keep reading and time one request a while), serviced
// by a few threads of this process so that no client waits on another's work.
//
// The main thread hands each client its chunk keys once every client has logged in (the store-filling
// scenario shares the keys out by every player's home), reads the counters while the clients run, and
// reads the rest once the threads have stopped.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/test_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Load_Clock = std::chrono::steady_clock;

struct Load_Work {
    bool enabled = false;
    int extra_fobbles = 0;
    int trees = 0;
    int later_trees = 0;
    double later_trees_after_seconds = 0;
    int stockpiles = 0;
    int cows = 0;
    int sown_chunks = 0;
};

enum class Load_Client_State : int { CONNECTING, LOGGING_IN, LOGGED_IN, SUBSCRIBING, RUNNING, FAILED };

// One reply timed: when its request left and how long the answer took.
struct Reply_Sample {
    Load_Clock::time_point sent;
    double seconds = 0;
};

class Load_Client {
public:
    Load_Client(int number, std::uint16_t port, const Load_Work& work, double ping_interval_seconds, Load_Clock::time_point setup_deadline);

    const std::string& name() const { return name_; }
    Load_Client_State state() const { return state_.load(); }
    // The home chunk, once logged in.
    Wire_Chunk_Key home() const;
    // The keys to subscribe, nearest first; allowed once, when the state is LOGGED_IN.
    void hand_keys(std::vector<Wire_Chunk_Key> keys);

    // Called by the servicing thread only.
    void step(Load_Clock::time_point now);

    // Read at any time.
    std::uint64_t bytes_received() const { return bytes_.load(); }
    std::uint64_t replication_bytes() const { return replication_bytes_.load(); }
    std::size_t chunks_subscribed() const { return subscribed_.load(); }
    std::size_t chunks_ready() const { return ready_count_.load(); }
    bool dropped() const { return dropped_.load(); }
    Load_Clock::time_point dropped_at() const { return Load_Clock::time_point(Load_Clock::duration(dropped_at_.load())); }

    // Read once the servicing thread has stopped.
    const std::vector<Reply_Sample>& replies() const { return replies_; }
    std::size_t stockpiles_made() const { return stockpiles_.size(); }
    std::size_t trees_selected() const { return trees_selected_; }
    const std::string& failure() const { return failure_; }
    // What the server gave with its disconnect (0 as well when ENet timed the connection out).
    std::uint32_t disconnect_data() const { return disconnect_data_; }

private:
    void fail(const std::string& why);
    void read_packets(Load_Clock::time_point now);
    void send_work(Load_Clock::time_point now);
    void send_trees(std::size_t count);

    std::string name_;
    std::uint16_t port_;
    Load_Work work_;
    Load_Clock::duration ping_interval_;
    Load_Clock::time_point setup_deadline_;
    Test_Client client_;
    std::atomic<Load_Client_State> state_{Load_Client_State::CONNECTING};

    mutable std::mutex home_mutex_;
    Wire_Chunk_Key home_{};
    Wire_Tile home_tile_{};
    std::uint64_t player_ = 0;
    std::vector<Wire_Chunk_Key> keys_;
    std::atomic<bool> keys_handed_{false};

    std::size_t processed_ = 0;  // packets of the client's list already read
    std::set<std::pair<std::int64_t, std::int64_t>> wanted_;  // the keys handed, as a set
    std::set<std::pair<std::int64_t, std::int64_t>> ready_;   // keys with a CHUNK_READY
    Load_Clock::time_point subscribed_at_{};
    Load_Clock::time_point last_ready_at_{};
    std::vector<Snapshot_Block> trees_left_;  // nearest first, the ones not selected yet
    Load_Clock::time_point later_trees_at_{};
    bool later_trees_sent_ = true;
    std::size_t trees_selected_ = 0;
    std::vector<std::uint64_t> stockpiles_;

    Load_Clock::time_point next_ping_{};
    bool ping_outstanding_ = false;
    Load_Clock::time_point ping_sent_{};
    std::vector<Reply_Sample> replies_;
    std::string failure_;
    std::uint32_t disconnect_data_ = 0;

    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> replication_bytes_{0};
    std::atomic<std::size_t> subscribed_{0};
    std::atomic<std::size_t> ready_count_{0};
    std::atomic<bool> dropped_{false};
    std::atomic<Load_Clock::rep> dropped_at_{0};
};

// The threads that service the clients. Each normal thread takes its share of the clients in turn and
// services every one of them about once a millisecond; the slow reader, when there is one, has a thread of
// its own that services it once per its interval, so its waits hold no other client back.
class Load_Client_Pool {
public:
    Load_Client_Pool(std::vector<std::unique_ptr<Load_Client>>& clients, int threads, int slow_reader_ms);
    ~Load_Client_Pool();
    Load_Client_Pool(const Load_Client_Pool&) = delete;
    Load_Client_Pool& operator=(const Load_Client_Pool&) = delete;

    void stop();
    // The CPU seconds each thread has used so far (slow reader's thread last).
    std::vector<double> thread_cpu_seconds();

private:
    void run(std::vector<Load_Client*> mine, std::chrono::milliseconds interval);

    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
};

// The chunk keys of the store-filling scenario: in turns, each player takes the key nearest its home that no
// one has taken yet, until `total` keys are taken. Nearest first in each list.
std::vector<std::vector<Wire_Chunk_Key>> share_out_nearest_keys(const std::vector<Wire_Chunk_Key>& homes, std::size_t total);
// The (2 r + 1)^2 keys around the home, nearest first.
std::vector<Wire_Chunk_Key> keys_around(Wire_Chunk_Key home, int radius);
