// The writes held through an outage go back in an order the schema's foreign keys accept, over the real
// schema: a parent row written, a child row naming it written in a later frame, and the parent written
// again after that (its held copy then carries the newest serial). Once the connection is back the resend
// stores both without a failed statement; a crash instead leaves a journal whose replay stores both. The
// many rows a table keyed by more than the id keeps under one id (a stockpile's slots) all go back. The
// write order's lists of references and of such tables are the migrated schema's.

#include "definitions/logger.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_resend_order.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/db_write_journal.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/startup/db_migrations.h"
#include "tests/support/db_test_database.h"
#include "tests/support/journaled_pipeline_test.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

struct Resend_Write {
    std::string sql;
    const char* operation;
    const char* table;
    s64 row_id;
};

// One foreign key at work: the parent's first write, the child's writes that name it (a later frame), the
// parent's next write (a later frame still), and what both rows read afterwards.
struct Resend_Reference_Case {
    const char* name;
    std::vector<Resend_Write> parent;
    std::vector<Resend_Write> child;
    std::vector<Resend_Write> parent_again;
    const char* check;
    const char* expected;
    // Rows stored before the outage.
    std::vector<Resend_Write> stored;
};

// Registry ids of the kinds the rows name, set by the fixture: the SQL texts below read them from these
// placeholders.
std::string resend_with_kinds(std::string sql, const std::vector<std::pair<std::string, std::string>>& kinds) {
    for (const auto& [placeholder, id] : kinds) {
        for (std::size_t at = sql.find(placeholder); at != std::string::npos; at = sql.find(placeholder, at))
            sql.replace(at, placeholder.size(), id);
    }
    return sql;
}

Resend_Write resend_creature(s64 x) {
    return {"INSERT INTO entities (id, entity_type, owner_id, x, y, health) VALUES (41, ENTITY_KIND, 7, " +
                std::to_string(x) + ", 1, 100) ON CONFLICT (id) DO UPDATE SET x = EXCLUDED.x",
            "upsert", "entities", 41};
}

Resend_Write resend_exchange_block(s64 health) {
    return {"INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) VALUES (500, BLOCK_KIND, 7, "
            "3, 4, " + std::to_string(health) + ", 0, 1) ON CONFLICT (id) DO UPDATE SET health = EXCLUDED.health",
            "upsert", "blocks", 500};
}

Resend_Write resend_stack(s64 count) {
    return {"INSERT INTO item_stacks (id, item_type, count, state, owner_id) VALUES (60, ITEM_KIND, " + std::to_string(count) +
                ", 0, 7) ON CONFLICT (id) DO UPDATE SET count = EXCLUDED.count",
            "upsert", "item_stacks", 60};
}

Resend_Write resend_stockpile(s64 current) {
    return {"INSERT INTO stockpiles VALUES (70, 7, 0, 0, 2, 2, " + std::to_string(current) +
                ", 9) ON CONFLICT (id) DO UPDATE SET current = EXCLUDED.current",
            "upsert", "stockpiles", 70};
}

Resend_Write resend_contract(s64 status) {
    return {"INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) VALUES (80, 7, 8, 7, " +
                std::to_string(status) + ") ON CONFLICT (id) DO UPDATE SET status = EXCLUDED.status",
            "upsert", "player_contracts", 80};
}

Resend_Write resend_day(s64 output) {
    return {"INSERT INTO daily_economy VALUES (3, " + std::to_string(output) +
                ", 0, 0, 0, 0, 0, 0, true, false, 0, 0, true) ON CONFLICT (game_day) DO UPDATE SET nominal_output = "
                "EXCLUDED.nominal_output",
            "upsert", "daily_economy", 3};
}

Resend_Write resend_task_of_creature() {
    return {"INSERT INTO tasks (id, task_type, owner_id, assigned_fobble_id, state, location_x, location_y) VALUES "
            "(288, TASK_KIND, 7, 41, 1, 0, 0) ON CONFLICT (id) DO UPDATE SET assigned_fobble_id = EXCLUDED.assigned_fobble_id",
            "upsert", "tasks", 288};
}

Resend_Write resend_slots_delete() {
    return {"DELETE FROM stockpile_slots WHERE stockpile_id = 70", "delete", "stockpile_slots", 70};
}

Resend_Write resend_slot(s64 x, s64 y) {
    return {"INSERT INTO stockpile_slots VALUES (70, " + std::to_string(x) + ", " + std::to_string(y) +
                ", 60, 2) ON CONFLICT (stockpile_id, x, y) DO UPDATE SET state = EXCLUDED.state",
            "upsert", "stockpile_slots", 70};
}

Resend_Write resend_term(s64 index) {
    return {"INSERT INTO player_contract_terms (contract_id, term_index, kind) VALUES (80, " + std::to_string(index) + ", 1)",
            "insert", "player_contract_terms", 80};
}

Resend_Write resend_wealth(s64 player) {
    return {"INSERT INTO daily_player_wealth VALUES (3, " + std::to_string(player) + ", 5, 0, 5, true) ON CONFLICT DO NOTHING",
            "upsert", "daily_player_wealth", 3};
}

const std::vector<Resend_Reference_Case>& resend_reference_cases() {
    static const std::vector<Resend_Reference_Case> cases = {
        {"a creature before the task assigned to it", {resend_creature(1)}, {resend_task_of_creature()}, {resend_creature(2)},
         "SELECT t.assigned_fobble_id || ':' || e.x FROM tasks t JOIN entities e ON e.id = t.assigned_fobble_id WHERE t.id = 288",
         "41:2", {}},
        {"a block before the orders at it", {resend_exchange_block(10)},
         {{"INSERT INTO ask_orders (id, owner_id, exchange_id, item_type, price, volume) VALUES (900, 7, 500, ITEM_KIND, 4, 10)",
           "create", "ask_orders", 900},
          {"INSERT INTO bid_orders (id, owner_id, exchange_id, item_type, price, volume) VALUES (901, 7, 500, ITEM_KIND, 3, 5)",
           "create", "bid_orders", 901}},
         {resend_exchange_block(20)},
         "SELECT (SELECT exchange_id FROM ask_orders WHERE id = 900) || ':' || (SELECT exchange_id FROM bid_orders WHERE id = 901) "
         "|| ':' || (SELECT health FROM blocks WHERE id = 500)",
         "500:500:20", {}},
        {"a block before the trades at it", {resend_exchange_block(10)},
         {{"INSERT INTO transactions (id, price, volume, exchange_id, item_type, buyer, seller, game_created) VALUES "
           "(910, 4, 2, 500, ITEM_KIND, 7, 8, 1.5)",
           "create", "transactions", 910}},
         {resend_exchange_block(30)},
         "SELECT exchange_id || ':' || (SELECT health FROM blocks WHERE id = 500) FROM transactions WHERE id = 910", "500:30", {}},
        {"a stack before its slot", {resend_stack(1)},
         {{"INSERT INTO item_slots VALUES (60, 1, 70, 5, 6, 0, 1) ON CONFLICT (stack_id) DO UPDATE SET x = EXCLUDED.x",
           "upsert", "item_slots", 60}},
         {resend_stack(3)},
         "SELECT s.x || ':' || i.count FROM item_slots s JOIN item_stacks i ON i.id = s.stack_id WHERE s.stack_id = 60", "5:3", {}},
        {"a stockpile before its slots", {resend_stockpile(0)},
         {{"DELETE FROM stockpile_slots WHERE stockpile_id = 70", "delete", "stockpile_slots", 70},
          {"INSERT INTO stockpile_slots VALUES (70, 1, 1, 60, 2) ON CONFLICT (stockpile_id, x, y) DO UPDATE SET state = "
           "EXCLUDED.state",
           "upsert", "stockpile_slots", 70}},
         {resend_stockpile(1)},
         "SELECT (SELECT count(*) FROM stockpile_slots WHERE stockpile_id = 70) || ':' || current FROM stockpiles WHERE id = 70",
         "1:1", {}},
        {"a contract before its terms", {resend_contract(1)},
         {{"DELETE FROM player_contract_terms WHERE contract_id = 80", "delete", "player_contract_terms", 80},
          {"INSERT INTO player_contract_terms (contract_id, term_index, kind) VALUES (80, 0, 1)", "insert",
           "player_contract_terms", 80}},
         {resend_contract(2)},
         "SELECT (SELECT count(*) FROM player_contract_terms WHERE contract_id = 80) || ':' || status FROM player_contracts "
         "WHERE id = 80",
         "1:2", {}},
        {"a closed day before its players' wealth", {resend_day(10)},
         {{"INSERT INTO daily_player_wealth VALUES (3, 7, 5, 0, 5, true)", "upsert", "daily_player_wealth", 3}},
         {resend_day(11)},
         "SELECT w.gold || ':' || d.nominal_output FROM daily_player_wealth w JOIN daily_economy d USING (game_day) WHERE "
         "w.game_day = 3 AND w.player_id = 7",
         "5:11", {}},
        // A table keyed by more than the id takes many rows under one id: each of them is a row of its own,
        // not an older copy of the next.
        {"a stockpile's slots rewritten in two frames", {resend_stockpile(0)},
         {resend_slots_delete(), resend_slot(1, 1), resend_slot(1, 2)},
         {resend_slots_delete(), resend_slot(1, 1), resend_slot(1, 2), resend_slot(2, 2), resend_stockpile(3)},
         "SELECT string_agg(x || ',' || y, ' ' ORDER BY x, y) || ':' || (SELECT current FROM stockpiles WHERE id = 70) "
         "FROM stockpile_slots WHERE stockpile_id = 70",
         "1,1 1,2 2,2:3", {}},
        {"a contract's terms", {resend_contract(1)},
         {{"DELETE FROM player_contract_terms WHERE contract_id = 80", "delete", "player_contract_terms", 80},
          resend_term(0), resend_term(1), resend_term(2)},
         {resend_contract(2)},
         "SELECT string_agg(term_index::text, ' ' ORDER BY term_index) FROM player_contract_terms WHERE contract_id = 80",
         "0 1 2", {}},
        {"a closed day's prices and players", {resend_day(10)},
         {{"INSERT INTO daily_item_prices VALUES (3, ITEM_KIND, 4, 0, 0, 0, 0) ON CONFLICT DO NOTHING", "upsert",
           "daily_item_prices", 3},
          {"INSERT INTO daily_item_prices VALUES (3, OTHER_ITEM_KIND, 5, 0, 0, 0, 0) ON CONFLICT DO NOTHING", "upsert",
           "daily_item_prices", 3},
          resend_wealth(7), resend_wealth(8),
          {"INSERT INTO daily_player_wealth_items VALUES (3, 7, ITEM_KIND, 1, 4, 4, 0) ON CONFLICT DO NOTHING", "upsert",
           "daily_player_wealth_items", 3},
          {"INSERT INTO daily_player_wealth_items VALUES (3, 7, OTHER_ITEM_KIND, 1, 5, 5, 0) ON CONFLICT DO NOTHING",
           "upsert", "daily_player_wealth_items", 3}},
         {resend_day(11)},
         "SELECT (SELECT count(*) FROM daily_item_prices WHERE game_day = 3) || ':' || (SELECT string_agg(player_id::text, ' ' "
         "ORDER BY player_id) FROM daily_player_wealth WHERE game_day = 3) || ':' || (SELECT count(*) FROM "
         "daily_player_wealth_items WHERE game_day = 3)",
         "2:7 8:2", {}},
        // The removals go after every write that may still name their rows (the parents were stored before
        // the outage): the task's row names the creature until the creature's row goes, and an order goes
        // before its exchange.
        {"a stored creature removed after the task that named it", {}, {resend_task_of_creature()},
         {{"DELETE FROM entities WHERE id = 41", "delete", "entities", 41}},
         "SELECT coalesce(assigned_fobble_id::text, 'none') || ':' || (SELECT count(*) FROM entities) FROM tasks WHERE id = 288",
         "none:0", {resend_creature(1)}},
        {"a stored exchange removed after its order", {},
         {{"INSERT INTO ask_orders (id, owner_id, exchange_id, item_type, price, volume) VALUES (900, 7, 500, ITEM_KIND, 4, 10)",
           "create", "ask_orders", 900}},
         {{"DELETE FROM blocks WHERE id = 500", "delete", "blocks", 500},
          {"DELETE FROM ask_orders WHERE id = 900", "delete", "ask_orders", 900}},
         "SELECT (SELECT count(*) FROM ask_orders) || ':' || (SELECT count(*) FROM blocks)", "0:0", {resend_exchange_block(10)}},
    };
    return cases;
}

class Resend_Order_Test : public Journaled_Pipeline_Test {
protected:
    void make_tables() override {
        ASSERT_TRUE(run_migrations(backend).ok);
        ASSERT_EQ("", database().add_account(7, "ada"));
        ASSERT_EQ("", database().add_account(8, "bo"));
        for (auto [placeholder, registry] : {std::pair{"BLOCK_KIND", "block_types"}, std::pair{"ENTITY_KIND", "entity_types"},
                                             std::pair{"OTHER_ITEM_KIND", "item_types"}, std::pair{"ITEM_KIND", "item_types"},
                                             std::pair{"TASK_KIND", "task_types"}}) {
            kinds.push_back({placeholder, database().query_value(std::string("INSERT INTO ") + registry + " (name) VALUES ('" +
                                                                 placeholder + "') RETURNING id")});
        }
    }

    bool queue(const Resend_Write& write) {
        const std::string sql = resend_with_kinds(write.sql, kinds);
        return db_async_send_params(backend, write.operation, write.table, write.row_id, sql, 0, nullptr, nullptr, nullptr,
                                    nullptr, 0, PGRES_COMMAND_OK);
    }
    bool frame(const std::vector<Resend_Write>& writes) {
        for (const Resend_Write& write : writes) {
            if (!queue(write)) return false;
        }
        return db_async_sync_frame(backend);
    }

    // The process dies with the database unreachable: the journal is all that is left of the writes.
    void crash_and_reconnect() {
        db_write_journal_close(backend);
        backend.drain_time_limit_seconds = 0.1;
        db_disconnect(backend);
        backend.drain_time_limit_seconds = 10.0;
        backend.next_reconnect_time = 0.0;
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(backend, database().url()).ok);
    }

    void empty_the_tables() {
        ASSERT_EQ("", database().exec("TRUNCATE tasks, entities, ask_orders, bid_orders, transactions, item_slots, "
                                      "item_stacks, stockpile_slots, stockpiles, player_contract_terms, player_contracts, "
                                      "daily_player_wealth_items, daily_player_wealth, daily_item_prices, daily_economy, chunk_claims, blocks CASCADE"));
    }

    void store(const std::vector<Resend_Write>& rows) {
        for (const Resend_Write& row : rows) ASSERT_EQ("", database().exec(resend_with_kinds(row.sql, kinds)));
    }

    static std::vector<std::string> errors(const Log_Capture& capture) {
        std::vector<std::string> found;
        for (const std::string& line : capture.matching("[Error]")) {
            if (line.find("db connection lost") == std::string::npos) found.push_back(line);
        }
        return found;
    }

    std::vector<std::pair<std::string, std::string>> kinds;
};

TEST_F(Resend_Order_Test, HeldFramesGoBackParentsFirstWithoutAFailedStatement) {
    for (const Resend_Reference_Case& test : resend_reference_cases()) {
        SCOPED_TRACE(test.name);
        ASSERT_NO_FATAL_FAILURE(empty_the_tables());
        ASSERT_NO_FATAL_FAILURE(store(test.stored));
        Log_Capture capture(NORMAL);
        lose();
        ASSERT_TRUE(frame(test.parent));
        ASSERT_TRUE(frame(test.child));
        ASSERT_TRUE(frame(test.parent_again));
        ASSERT_TRUE(restore());
        ASSERT_TRUE(db_async_drain(backend));
        EXPECT_TRUE(backend.held_writes.empty());
        EXPECT_EQ(database().query_value(test.check), test.expected);
        EXPECT_EQ(errors(capture), std::vector<std::string>{}) << capture.text();
        EXPECT_TRUE(capture.matching("rolled back").empty()) << capture.text();
    }
}

// The loss's record is the held list as a whole, replayed as one transaction: it takes the resend's order.
TEST_F(Resend_Order_Test, TheLossRecordOfTheJournalReplaysParentsFirst) {
    for (const Resend_Reference_Case& test : resend_reference_cases()) {
        SCOPED_TRACE(test.name);
        ASSERT_NO_FATAL_FAILURE(empty_the_tables());
        ASSERT_NO_FATAL_FAILURE(store(test.stored));
        ASSERT_TRUE(db_write_journal_open(backend, journal, path, identity, DB_WRITE_JOURNAL_DEFAULT_MAX_BYTES));
        ASSERT_TRUE(db_async_start(backend));
        lose();
        std::vector<Resend_Write> writes = test.parent;
        writes.insert(writes.end(), test.child.begin(), test.child.end());
        writes.insert(writes.end(), test.parent_again.begin(), test.parent_again.end());
        ASSERT_TRUE(frame(writes));
        ASSERT_TRUE(durable_through(db_async_last_batch_id(backend)));
        ASSERT_NO_FATAL_FAILURE(crash_and_reconnect());

        Log_Capture capture(NORMAL);
        DbJournalReplay replay = db_replay_write_journal(backend, path, identity);
        ASSERT_TRUE(replay.ok) << replay.error;
        EXPECT_EQ(1, replay.frames);
        EXPECT_EQ(database().query_value(test.check), test.expected);
        EXPECT_EQ(errors(capture), std::vector<std::string>{}) << capture.text();
    }
}

// The write order knows every foreign key the migrations make that is checked at once; a deferred one (a
// task's parent) is checked at the commit.
TEST_F(Resend_Order_Test, TheWriteOrderKnowsEveryImmediateForeignKeyOfTheSchema) {
    const std::string stored = database().query_value(
        "SELECT string_agg(pair, ' ' ORDER BY pair COLLATE \"C\") FROM (SELECT DISTINCT conrelid::regclass::text || '>' || "
        "confrelid::regclass::text AS pair FROM pg_constraint WHERE contype = 'f' AND NOT condeferred) AS keys");
    std::set<std::string> known;
    for (const DbTableReference& reference : db_schema_references())
        known.insert(std::string(reference.table) + ">" + std::string(reference.referenced));
    std::string listed;
    for (const std::string& pair : known) listed += (listed.empty() ? "" : " ") + pair;
    EXPECT_EQ(stored, listed);
    EXPECT_EQ("tasks>tasks", database().query_value("SELECT string_agg(conrelid::regclass::text || '>' || "
                                                    "confrelid::regclass::text, ' ') FROM pg_constraint WHERE contype = 'f' "
                                                    "AND condeferred"));
    // Every referencing table's writes go after those of the tables it names.
    for (const DbTableReference& reference : db_schema_references())
        EXPECT_GT(db_table_key_depth(reference.table), db_table_key_depth(reference.referenced))
            << reference.table << " names " << reference.referenced;
    EXPECT_EQ(db_table_key_depth("users.camera"), db_table_key_depth("users"));
    EXPECT_EQ(db_table_key_depth("widgets"), 0);
}

// A table keyed by more than one column holds many rows under the one id its writes carry, each kept apart
// by the held list; the chunk claims are the exception (a player holds one, written under its id).
TEST_F(Resend_Order_Test, TheWriteOrderKnowsEveryTableOfManyRowsPerId) {
    const std::string stored = database().query_value(
        "SELECT string_agg(conrelid::regclass::text, ' ' ORDER BY conrelid::regclass::text COLLATE \"C\") FROM pg_constraint "
        "WHERE contype = 'p' AND connamespace = 'public'::regnamespace AND array_length(conkey, 1) > 1 AND "
        "conrelid::regclass::text <> 'chunk_claims'");
    std::set<std::string> known;
    for (std::string_view table : db_tables_of_many_rows_per_id()) known.emplace(table);
    std::string listed;
    for (const std::string& table : known) listed += (listed.empty() ? "" : " ") + table;
    EXPECT_EQ(stored, listed);
}

}  // namespace
