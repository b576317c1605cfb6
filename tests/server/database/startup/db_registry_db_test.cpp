/*
 * Checks what the start-up takes from a migrated database: the registries that tie C++ kinds to
 * row ids, the cached orders and trades, the id counters and the world clock.
 * db_load_startup_caches adds rows for kinds the type tables lack and fills the caches inside the
 * backend, so type ids can be looked up only after it. db_initialize_application_ids sets each
 * counter from the ids already stored. The counters for orders and transactions are globals shared
 * by the whole process, while those for players, blocks, items and entities belong to a
 * Server_Runtime_State, so a test must set or prime the globals before it relies on them.
 */
#include "game/object/empty.h"
#include "game/object/kinds.h"
#include "targets/server/database/startup/db_id_watermarks.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/rows/db_startup_caches.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/rows/db_world_clock.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A migrated database with a connection to it.
class MigratedDatabaseTest : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(backend, database().url()).ok);
        // This capture ends with SetUp, so the migration's log lines are not in the one a test
        // opens later.
        Log_Capture quiet(NORMAL);
        ASSERT_TRUE(run_migrations(backend).ok);
    }
    void TearDown() override {
        db_disconnect(backend);
        Fresh_Database_Test::TearDown();
    }
    std::string value(const std::string& sql) { return database().query_value(sql); }

    PostgresBackend backend;
};

TEST(DbTypeNames, StructNamesOfKindsAndNothingForNoKind) {
    EXPECT_EQ(type_struct_name(type_of<Cow>()), "Cow");
    EXPECT_EQ(type_struct_name(type_of<IronOreItem>()), "IronOreItem");
    EXPECT_EQ(db_task_type_name(type_of<BuildsiteHaulTask>()), "BuildsiteHaulTask");
    // A null pointer, the placeholder Empty and a type that is no game kind all give an empty name
    // rather than an error.
    EXPECT_EQ(type_struct_name(nullptr), "");
    EXPECT_EQ(type_struct_name(type_of<Empty>()), "");
    EXPECT_EQ(type_struct_name(type_of<int>()), "");
}

TEST_F(MigratedDatabaseTest, EmptyDatabaseSeedsEveryRegistryInKindOrder) {
    Log_Capture capture(VERBOSE);
    DbResult loaded = db_load_startup_caches(backend);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    // The counts follow the kinds compiled into the program, so adding a kind changes them here
    // and in the second-start test.
    EXPECT_TRUE(capture.contains("[Info] [Database] startup.cache loaded entity_types=3 block_types=9 item_types=11 "
                                 "task_types=16 bid_orders=0 ask_orders=0 transactions=0\n"));
    // The migrations leave entity_types empty, so the ids start at 1 and follow the order of the
    // kinds: Cow, Fobble, Pig.
    EXPECT_EQ(db_entity_type_id(backend, type_of<Cow>()), 1);
    EXPECT_EQ(db_entity_type_id(backend, type_of<Fobble>()), 2);
    EXPECT_EQ(db_entity_type_id(backend, type_of<Pig>()), 3);
    // These go from kind to id and back, so they hold whatever number the row was given.
    EXPECT_EQ(db_block_type_from_id(backend, db_block_type_id(backend, type_of<IronOre>())), type_of<IronOre>());
    EXPECT_EQ(db_item_type_from_id(backend, db_item_type_id(backend, type_of<Flour>())), type_of<Flour>());
    EXPECT_EQ(db_task_type_from_id(backend, db_task_type_id(backend, type_of<SleepTask>())), type_of<SleepTask>());
    // IronOre comes after Workshop, so the ids follow the order of the kind list and not the
    // alphabet.
    EXPECT_EQ(value("SELECT string_agg(name, ',' ORDER BY id) FROM block_types"),
              "Bed,Bush,Door,Exchange,Tree,Wall,Wheat,Workshop,IronOre");
    EXPECT_TRUE(backend.entity_types.loaded && backend.task_types.loaded && backend.caches_loaded);
    // An id of 0 means that there is no row for the type or name; the ids in these tables start at
    // 1.
    EXPECT_EQ(db_entity_type_id(backend, type_of<int>()), 0);
    EXPECT_EQ(db_type_id_lookup(backend.item_types, "Dragonscale"), 0);
}

TEST_F(MigratedDatabaseTest, ASecondStartKeepsEveryIdAndLeavesUnknownRowsUnmapped) {
    ASSERT_TRUE(db_load_startup_caches(backend).ok);
    s64 pig = db_entity_type_id(backend, type_of<Pig>());
    // A row whose name matches no compiled kind, as a database can hold when its types and the
    // program's differ.
    ASSERT_EQ(database().exec("INSERT INTO entity_types (name) VALUES ('Dragon')"), "");
    s64 dragon = std::stoll(value("SELECT id FROM entity_types WHERE name = 'Dragon'"));

    // A second backend starts with empty caches, as a new server process would, and must take its
    // ids from the rows the first one stored.
    PostgresBackend second;
    ASSERT_TRUE(db_connect(second, database().url()).ok);
    Log_Capture capture(VERBOSE);
    ASSERT_TRUE(db_load_startup_caches(second).ok);
    // The table now has four rows, but the count stays 3 because it covers the rows matched to a
    // kind.
    EXPECT_TRUE(capture.contains("startup.cache loaded entity_types=3 block_types=9 item_types=11 task_types=16"));
    EXPECT_EQ(db_entity_type_id(second, type_of<Pig>()), pig);
    // The unknown id maps to Empty, and its row is left in the table, as the count of 4 shows.
    EXPECT_EQ(db_entity_type_from_id(second, dragon), type_of<Empty>());
    EXPECT_EQ(value("SELECT count(*) FROM entity_types"), "4");
    db_disconnect(second);
}

TEST_F(MigratedDatabaseTest, CachesHoldTheStoredOrdersAndTradesWithTheirKinds) {
    // This first load gives Gold its row, whose id the SQL below needs as item type.
    ASSERT_TRUE(db_load_startup_caches(backend).ok);
    s64 gold = db_item_type_id(backend, type_of<Gold>());
    std::string kind = std::to_string(gold);
    // Block 40 is stored first because the orders and the trade name it as their exchange. Owners
    // 0 and 1 are the accounts seeded by the migrations. Bid 7 is written before bid 5 so that the
    // order of insertion differs from the order of the ids.
    ASSERT_EQ(database().exec("INSERT INTO block_types (name) VALUES ('Exchange') ON CONFLICT DO NOTHING;"
                              "INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) VALUES "
                              "(40, (SELECT id FROM block_types WHERE name = 'Exchange'), 0, 1, 2, 10, 0, 1);"
                              "INSERT INTO bid_orders (id, owner_id, exchange_id, item_type, price, volume) VALUES "
                              "(7, 1, 40, " + kind + ", 12, 3), (5, 0, 40, " + kind + ", 11, 2);"
                              "INSERT INTO transactions (id, price, volume, exchange_id, item_type, buyer, seller, "
                              "game_created) VALUES (9, 12, 1, 40, " + kind + ", 1, 0, 43200.5);"),
              "");
    // The first load ran before these rows existed, so the caches are dropped and read anew.
    db_reset_runtime_caches(backend);
    EXPECT_FALSE(backend.item_types.loaded);
    ASSERT_TRUE(db_load_startup_caches(backend).ok);
    ASSERT_EQ(backend.bid_order_cache.size(), 2u);
    const DbOrderCache::Exchange_Orders* orders = backend.bid_order_cache.of_exchange(40);
    ASSERT_NE(orders, nullptr);
    ASSERT_EQ(orders->size(), 2u);
    // The orders of an exchange are keyed and sorted by id, so 5 comes first although it was
    // inserted last.
    EXPECT_EQ(orders->begin()->second.id, 5);
    EXPECT_EQ(orders->at(7).price, 12);
    EXPECT_EQ(orders->at(7).item_type, type_of<Gold>());
    EXPECT_TRUE(backend.ask_order_cache.empty());
    ASSERT_EQ(backend.transaction_cache.size(), 1u);
    // 43200.5 has an exact binary form, so comparing the doubles for equality is sound.
    EXPECT_EQ(backend.transaction_cache[0].game_created, 43200.5);
    EXPECT_EQ(backend.transaction_cache[0].exchange_id, 40);
}

TEST_F(MigratedDatabaseTest, WatermarksContinueAfterTheStoredIds) {
    Server_Runtime_State state;
    Log_Capture capture(NORMAL);
    ASSERT_TRUE(db_initialize_application_ids(backend, state).ok);
    // A counter is the highest stored id plus one. The seeded accounts and subscriptions have ids
    // 0 and 1, which gives 2; an empty table gives 1.
    EXPECT_EQ(state.next_player_id.load(), 2);
    EXPECT_EQ(state.next_subscription_id.load(), 2);
    EXPECT_EQ(next_ask_order_id.load(), 1);
    EXPECT_EQ(next_transaction_id.load(), 1);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "[Info] [Database] db application IDs initialized next_player=2 next_subscription=2 "
                                   "next_ask=1 next_bid=1 next_transaction=1 next_contract=1\n"});

    // Stored blocks, creatures and stacks raise their counters; ids generated from the world seed do not.
    ASSERT_EQ(database().exec("INSERT INTO block_types (name) VALUES ('Tree'); INSERT INTO item_types (name) VALUES ('Log');"
                              "INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) VALUES "
                              "(500, 1, 0, 0, 0, 1, 0, 1), (4611686018427387911, 1, 0, 1, 0, 1, 0, 1);"
                              "INSERT INTO item_stacks (id, item_type, count, state) VALUES (77, 1, 1, 0);"),
              "");
    ASSERT_TRUE(db_initialize_application_ids(backend, state).ok);
    EXPECT_EQ(state.next_block_id.peek(), 501u);
    EXPECT_EQ(state.next_item_id.peek(), 78u);
    EXPECT_EQ(state.next_entity_id.peek(), 1u);
}

TEST_F(MigratedDatabaseTest, AnInvalidWatermarkLeavesItsCounterAndTheLaterOnes) {
    // The bid id is the largest signed 64-bit value, so adding one would overflow and the
    // watermark is refused. The ask id 41 is valid.
    ASSERT_EQ(database().exec("INSERT INTO bid_orders (id) VALUES (9223372036854775807);"
                              "INSERT INTO ask_orders (id) VALUES (41);"),
              "");
    Server_Runtime_State state;
    // These marks show whether the counters were touched; being globals, they could otherwise hold
    // values from an earlier test.
    next_bid_order_id = 5;
    next_transaction_id = 6;
    DbResult result = db_initialize_application_ids(backend, state);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "invalid bid-order id watermark");
    // The counters are set one after another. Ask orders come before bids and already have 41 + 1,
    // while bids and the transactions after them keep their marks.
    EXPECT_EQ(next_ask_order_id.load(), 42);
    EXPECT_EQ(next_bid_order_id.load(), 5);
    EXPECT_EQ(next_transaction_id.load(), 6);

    // Users are deleted before the subscriptions they refer to. What remains is subscription -4,
    // so the highest id is negative, which is refused.
    ASSERT_EQ(database().exec("DELETE FROM bid_orders; INSERT INTO subscriptions VALUES (-4, '', '', 'active');"
                              "DELETE FROM users; DELETE FROM subscriptions WHERE id >= 0;"),
              "");
    EXPECT_EQ(db_initialize_application_ids(backend, state).error, "invalid subscription id watermark");
}

TEST_F(MigratedDatabaseTest, ParseNextReadsOnlyPlainNonNegativeIntegers) {
    // Selecting literals gives a result with the exact texts to parse, without storing a row.
    PGresult* result = PQexec(backend.conn,
                              "SELECT '12'::text AS plain, NULL::text AS missing, '1x'::text AS junk, '-1'::text AS negative, "
                              "'9223372036854775807'::text AS largest, '9223372036854775806'::text AS below_largest");
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK);
    struct Case {
        const char* column;
        bool ok;
        s64 next;
    };
    // "12" gives 13. The value below the largest can still be raised by one, to
    // 9223372036854775807, but the largest cannot. NULL, trailing junk, a minus sign and an absent
    // column are refused.
    const Case cases[] = {
        {"plain", true, 13},       {"missing", false, 0}, {"junk", false, 0},
        {"negative", false, 0},    {"largest", false, 0}, {"below_largest", true, 9223372036854775807},
        {"no_such_column", false, 0},
    };
    for (const Case& c : cases) {
        DbNextId next = parse_next(result, c.column);
        EXPECT_EQ(next.ok, c.ok) << c.column;
        // The next value is compared only on success, so the zeros in the refused cases are
        // placeholders.
        if (c.ok) {
            EXPECT_EQ(next.next, c.next) << c.column;
        }
    }
    PQclear(result);
}

TEST_F(MigratedDatabaseTest, WorldClockRoundTripsAndAMissingRowIsReported) {
    DbWorldClockRead initial = db_read_world_clock(backend);
    ASSERT_TRUE(initial.ok) << initial.error;
    EXPECT_EQ(initial.elapsed_game_seconds, 21600.0);

    ASSERT_TRUE(db_upsert_world_clock(backend, 20000000.5).ok);
    EXPECT_EQ(db_read_world_clock(backend).elapsed_game_seconds, 20000000.5);
    // 0.1 has no exact binary form, so it comes back equal only if the value is passed with enough
    // digits to restore the same double.
    ASSERT_TRUE(db_upsert_world_clock(backend, 0.1).ok);
    EXPECT_EQ(db_read_world_clock(backend).elapsed_game_seconds, 0.1);

    // In pipeline mode the write joins the frame's batch.
    ASSERT_TRUE(db_async_start(backend));
    EXPECT_TRUE(db_upsert_world_clock(backend, 7.25).ok);
    // The successful return above means that the statement was queued; the counter shows that it
    // still awaits a sync.
    EXPECT_EQ(backend.unsynced_statements, 1);
    // The barrier has to come before the read, which expects the result of the queued write.
    ASSERT_TRUE(db_sync_barrier_begin(backend, "test"));
    EXPECT_EQ(db_read_world_clock(backend).elapsed_game_seconds, 7.25);

    ASSERT_EQ(database().exec("DELETE FROM world_clock"), "");
    Log_Capture capture(NORMAL);
    DbWorldClockRead missing = db_read_world_clock(backend);
    EXPECT_FALSE(missing.ok);
    // An empty table is an error, not a clock at zero, so a lost row cannot silently restart the
    // game's time.
    EXPECT_EQ(missing.error, "read.world_clock expected 1 row, got 0");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Error] [Database] read.world_clock expected 1 row, got 0\n"});
}

}  // namespace
