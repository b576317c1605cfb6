// The workers' market run on the server's road to the database: every frame's changes projected and
// flushed on the private PostgreSQL while the workers carry deposits and withdrawals on the group threads.
// The stored world keeps what the run keeps in memory (each kind's sum; each player's reserved custody is
// what its stored resting orders and live withdrawals hold; every RESERVED loose or stockpiled stack is the
// stack of a live deposit), after a clean stop and after the process is killed with SIGKILL at a random
// frame (a child run of this binary on its parent's database).

#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "targets/server/database/rows/db_stockpile_rows.h"
#include "tests/game/exchange_flows.h"
#include "tests/server/world/exchange_db_run.h"
#include "tests/support/row_writers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The frame at which a child run kills itself.
constexpr const char* KILL_FRAME = "FOBBLES_EXCHANGE_RUN_KILL_FRAME";

// The stored sums, read from the rows; the run's first rows are kept in `run_totals` to compare with.
const char* const TOTALS_QUERY =
    "SELECT string_agg(t.name || ' ' || k.total, ',' ORDER BY t.name) FROM (SELECT s.item_type, sum(s.count) AS total "
    "FROM item_stacks s JOIN item_slots l ON l.stack_id = s.id WHERE s.state & 1 = 0 GROUP BY s.item_type) AS k JOIN "
    "item_types t ON t.id = k.item_type";
// Per player and kind, the stored reserved custody: "player kind amount".
const char* const RESERVED_QUERY =
    "SELECT coalesce(string_agg(line, ',' ORDER BY line), '') FROM (SELECT s.owner_id || ' ' || t.name || ' ' || "
    "sum(s.count) AS line FROM item_stacks s JOIN item_slots l ON l.stack_id = s.id JOIN item_types t ON t.id = "
    "s.item_type WHERE l.owner_kind = 5 AND s.state & 3 = 2 GROUP BY s.owner_id, t.name HAVING sum(s.count) > 0) AS r";
// The same from the stored resting orders and live withdrawals.
const char* const HELD_QUERY =
    "SELECT coalesce(string_agg(line, ',' ORDER BY line), '') FROM (SELECT owner || ' ' || kind || ' ' || sum(amount) AS "
    "line FROM (SELECT owner_id AS owner, 'Gold' AS kind, price * volume AS amount FROM bid_orders UNION ALL SELECT "
    "a.owner_id, t.name, a.volume FROM ask_orders a JOIN item_types t ON t.id = a.item_type UNION ALL SELECT owner_id, "
    "data->>'item_type_name', (data->>'amount')::bigint FROM tasks WHERE task_type = (SELECT id FROM task_types WHERE "
    "name = 'ExchangeWithdrawTask') AND state IN (1, 2, 3)) AS h GROUP BY owner, kind HAVING sum(amount) > 0) AS g";
// RESERVED loose and stockpiled stacks that no live deposit names.
const char* const UNCLAIMED_QUERY =
    "SELECT coalesce(string_agg(s.id::text, ',' ORDER BY s.id), '') FROM item_stacks s JOIN item_slots l ON l.stack_id = "
    "s.id WHERE l.owner_kind IN (1, 4) AND s.state & 3 = 2 AND s.id NOT IN (SELECT (data->>'itemid')::bigint FROM tasks "
    "WHERE task_type = (SELECT id FROM task_types WHERE name = 'ExchangeDepositTask') AND state IN (1, 2, 3))";

// The three stored checks.
void check_stored_world(const Db_Test_Database& database, const std::string& when) {
    const std::string first = database.query_value("SELECT totals FROM run_totals");
    ASSERT_FALSE(first.empty()) << when;
    EXPECT_EQ(database.query_value(TOTALS_QUERY), first) << when;
    EXPECT_EQ(database.query_value(RESERVED_QUERY), database.query_value(HELD_QUERY)) << when;
    EXPECT_EQ(database.query_value(UNCLAIMED_QUERY), "") << when;
}

class Exchange_Flows_Db : public Exchange_Db_Run<Exchange_Flows_Run> {
protected:
    void SetUp() override {
        // The child half builds nothing unless its parent started it.
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name == "ChildRunKilledAtItsFrame" && !std::getenv(KILL_FRAME)) GTEST_SKIP() << "run by the kill test";
        Exchange_Db_Run<Exchange_Flows_Run>::SetUp();
    }
    // The run's world as stored rows: the workers, the stockpile and every stack; and its first sums.
    void before_pipeline() override {
        ASSERT_NO_FATAL_FAILURE(set_up_the_run());
        for (ChunkGroup* group : world_tilemap.active_groups) {
            bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](Fobble& fobble) {
                EXPECT_TRUE(written(db_upsert_entity(main_db_backend, &fobble.entity))) << fobble.entity.id;
            });
            for (ItemStack& stack : group->item_pool.stacks)
                EXPECT_TRUE(written(db_upsert_item(main_db_backend, &stack))) << stack.id;
        }
        ASSERT_TRUE(written(db_upsert_stockpile(main_db_backend, pile())));
        ASSERT_TRUE(db_replace_stockpile_slots(main_db_backend, pile()).ok);
        ASSERT_EQ("", database_->exec(std::string("CREATE TABLE run_totals AS SELECT (") + TOTALS_QUERY + ") AS totals"));
        ASSERT_EQ(database_->query_value("SELECT totals FROM run_totals"),
                  sprint("Berry %,Gold %,Log %", world_totals[type_of<Berry>()], world_totals[type_of<Gold>()],
                         world_totals[type_of<Log>()]));
    }
    void after_frame() override { flush_frame(); }

    // The reserved custody in memory, as the stored query gives it.
    std::string reserved_in_memory() {
        std::vector<std::string> lines;
        for (player_id p : PLAYERS)
            for (const TypeInfo* kind : carried_kinds)
                if (const s64 amount = reserved_of(p, kind); amount > 0) lines.push_back(sprint("% % %", p, type_display_name(kind), amount));
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const std::string& line : lines) text += (text.empty() ? "" : ",") + line;
        return text;
    }
};

TEST_F(Exchange_Flows_Db, TheStoredWorldKeepsItsSumsAfterACleanStop) {
    ASSERT_NO_FATAL_FAILURE(run_frames(150, 50));
    EXPECT_GT(deposits_made + withdrawals_made, 10);
    EXPECT_GT(live_exchange_tasks(), 0) << "the stop comes while tasks are under way";
    ASSERT_TRUE(db_async_drain(main_db_backend));
    EXPECT_EQ(database_->query_value(RESERVED_QUERY), reserved_in_memory());
    check_stored_world(*database_, "after a clean stop");
}

// The child half of the next test: runs until its frame, then dies by SIGKILL. Skipped when run alone.
TEST_F(Exchange_Flows_Db, ChildRunKilledAtItsFrame) {
    const int kill_frame = std::atoi(std::getenv(KILL_FRAME));
    for (int f = 0;; ++f) {
        random_requests(f);
        frame();
        if (f == kill_frame) std::raise(SIGKILL);
    }
}

TEST(Exchange_Flows_Killed, TheStoredWorldKeepsItsSumsAfterAKillAtARandomFrame) {
    if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    Db_Test_Database database;
    ASSERT_TRUE(database.ok()) << database.error();
    // Random, but the same on every run of the test, so that a failure can be run again.
    const int kill_frame = std::uniform_int_distribution<int>(40, 160)(*std::make_unique<std::mt19937>(7071));
    const std::string filter = "--gtest_filter=Exchange_Flows_Db.ChildRunKilledAtItsFrame";
    const std::string parent = sprint("%=%", EXCHANGE_RUN_PARENT_DATABASE, database.url());
    const std::string frame = sprint("%=%", KILL_FRAME, kill_frame);
    std::vector<std::string> environment{parent, frame};
    for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string quiet = "--gtest_brief=1";
    char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), quiet.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(0, posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;
    check_stored_world(database, sprint("after a kill at frame %", kill_frame));
}

}  // namespace
