// A slow table in the real server: another session holds a lock on blocks, entities and item_stacks, as a
// long maintenance job would. One client asks for chunks never made, which must wait for the writes before
// them; every other client keeps being answered meanwhile, the chunks come up once the lock goes, and a
// stop during such a wait ends soon after the lock does, naming the chunks it gave up.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The lock of another session, taken at construction and held until `release`.
class Held_Tables {
public:
    explicit Held_Tables(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        PGresult* result = PQexec(conn_, "BEGIN; LOCK TABLE blocks, entities, item_stacks IN ACCESS EXCLUSIVE MODE");
        held_ = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
    }
    ~Held_Tables() {
        release();
        PQfinish(conn_);
    }
    Held_Tables(const Held_Tables&) = delete;
    Held_Tables& operator=(const Held_Tables&) = delete;
    bool held() const { return held_; }
    void release() {
        if (!held_) return;
        PQclear(PQexec(conn_, "COMMIT"));
        held_ = false;
    }

private:
    PGconn* conn_;
    bool held_ = false;
};

class Locked_Tables_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Logs in and waits for the start, whose camera event names the home chunk.
    Wire_Chunk_Key log_in_and_start(Test_Client& client, std::string_view name) {
        EXPECT_TRUE(client.connect(run.port.port()));
        EXPECT_NE(0u, client.log_in(name).player_id);
        const std::optional<Wire_Tile> start = wait_for_start_camera(client, 60s);
        EXPECT_TRUE(start.has_value());
        return start ? chunk_of_tile(*start) : Wire_Chunk_Key{};
    }

    static void subscribe(Test_Client& client, const std::vector<Wire_Chunk_Key>& keys) {
        for (const Wire_Chunk_Key& key : keys)
            EXPECT_TRUE(client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, Wire_Writer().s64(key.x).s64(key.y).bytes())));
    }

    // A request with an answer of its own: an RPC without a body is answered with an ERROR. The time it took.
    static std::chrono::milliseconds answer_time(Test_Client& client, std::size_t& answers) {
        const auto asked = Clock::now();
        EXPECT_TRUE(client.send({client_wire::RPC}));
        EXPECT_TRUE(client.wait_for_type(client_wire::ERROR, ++answers, {}, 20s));
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    }

    // The server's lines about chunks and batches, for a failure's message.
    std::string chunk_lines() const {
        std::string text;
        // Log files are listed in no particular order: every file of the game root is read.
        for (const std::filesystem::path& file : run.log_files()) {
            for (const std::string& line : lines_of(read_text_file(file)))
                if (line.find("hunk") != std::string::npos || line.find("batch") != std::string::npos ||
                    line.find("Refusing") != std::string::npos)
                    text += line + "\n";
        }
        return text;
    }

    Server_Run run;
};

TEST_F(Locked_Tables_E2e, ChunksWaitForTheLockedWritesWhileEveryClientIsAnsweredAndAStopEndsSoonAfterTheLock) {
    Test_Client asker;
    Test_Client other;
    const Wire_Chunk_Key home = log_in_and_start(asker, "asker");
    log_in_and_start(other, "other");
    ASSERT_FALSE(HasFatalFailure());
    auto far_chunks = [&](std::int64_t row) {
        std::vector<Wire_Chunk_Key> keys;
        for (std::int64_t i = 0; i < 4; ++i) keys.push_back({home.x + 12 + i, home.y + row});
        return keys;
    };

    // The lock, then four chunks never made: the writes in flight cannot commit, so the chunks wait.
    const std::vector<Wire_Chunk_Key> first = far_chunks(12);
    std::size_t answers = 0;
    {
        Held_Tables lock(run.database.url());
        ASSERT_TRUE(lock.held());
        const auto locked_at = Clock::now();
        subscribe(asker, first);
        while (Clock::now() - locked_at < 12s) {
            EXPECT_LT(answer_time(other, answers), 1000ms) << "request " << answers << " during the lock";
            // Both clients are served meanwhile: a client gone quiet is disconnected by ENet.
            asker.wait_until([] { return false; }, {}, 300ms);
            other.wait_until([] { return false; }, {}, 200ms);
        }
        for (const Wire_Chunk_Key& key : first)
            EXPECT_FALSE(find_chunk_snapshot(asker.packets(), key).has_value()) << "no chunk comes up before its writes are stored";
    }
    ASSERT_TRUE(asker.wait_until(
        [&] {
            for (const Wire_Chunk_Key& key : first)
                if (!find_chunk_snapshot(asker.packets(), key)) return false;
            return true;
        },
        {}, 60s))
        << "the chunks did not come up once the lock went\n" << chunk_lines();
    EXPECT_FALSE(run.log_shows("Could not establish the persistence fence", 0ms));

    // A stop while chunks wait: it ends soon after the lock goes and names what it gave up.
    Held_Tables lock(run.database.url());
    ASSERT_TRUE(lock.held());
    subscribe(asker, far_chunks(16));
    EXPECT_LT(answer_time(other, answers), 1000ms);
    run.process->send_signal(SIGTERM);
    asker.wait_until([] { return false; }, {}, 3s);
    lock.release();
    const auto released_at = Clock::now();
    const Server_Run_Result stopped = run.process->wait(60s);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_LT(Clock::now() - released_at, 15s);
    // Whether a chunk still waited for its writes or a worker already waited for the lock, it is named.
    EXPECT_TRUE(run.log_shows("Chunk generation stopped; ", 0ms)) << stopped.out;
}

}  // namespace
