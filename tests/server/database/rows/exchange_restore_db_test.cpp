// An exchange's market read back from its rows: the per-exchange reads from the start-up caches and from
// the database agree (ascending id, NULL game time as -1, `created` to the microsecond), the caches keep one
// record per row, and the restore rebuilds levels first in, first out, marks what it restored saved, skips
// fills of kinds without a book and survives a failed read of one table.

#include "engine/platform/wall_clock.h"
#include "game/economy/exchange_market.h"
#include "game/economy/exchange_orders.h"
#include "game/object/kinds.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_exchange_reads.h"
#include "targets/server/database/rows/db_exchange_restore.h"
#include "targets/server/database/rows/db_exchange_rows.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/rows/db_startup_caches.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each case writes rows with plain SQL through `database()`, then reads them back through
// `main_db_backend` or restores them into a local Exchange. The backend and the adapter state are
// globals that outlive a case, so both SetUp and TearDown put them back.
class Exchange_Restore : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        // An ASSERT or skip in the base SetUp returns only from that function, so without this
        // check the steps below would run with no usable database.
        if (IsSkipped() || HasFatalFailure()) return;
        // The order matters: migrations make the tables, and the type registries must be seeded
        // before the block inserts look up 'Exchange' by name.
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_EQ("", database().exec("INSERT INTO subscriptions VALUES (2, '', '', 'active');"
                                      "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
                                      "VALUES (2, 'beta', '', '', '', '', 2)"));
        ASSERT_TRUE(db_seed_all_type_registries(main_db_backend).ok);
        // Two exchanges, so that a read or restore of 44 can be shown to leave the rows of 45
        // alone.
        for (int id : {44, 45}) {
            ASSERT_EQ("", database().exec("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) "
                                          "VALUES (" + std::to_string(id) +
                                          ", (SELECT id FROM block_types WHERE name = 'Exchange'), 1, 0, 0, 1, 0, 0)"));
        }
        reset_server_exchange_adapter_state();
    }
    // GoogleTest runs this after a skipped or failed SetUp too, so each call here has to cope with
    // a backend that never connected.
    void TearDown() override {
        reset_server_exchange_adapter_state();
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        Fresh_Database_Test::TearDown();
    }

    // Gives a SQL subquery, not an id, to be spliced unquoted into a VALUES list. The name goes in
    // unescaped, so pass plain literals.
    std::string item(const char* name) { return "(SELECT id FROM item_types WHERE name = '" + std::string(name) + "')"; }

    // Asks of exchange 44 stored out of id order: 7 and 3 at 4, 5 at 5; a bid at 2; one ask of exchange 45.
    // Fills: a Berry fill with its game time, a Log fill stored without one, a Gold fill (no book).
    void store_rows() {
        const std::string berry = item("Berry");
        // The insert order is 7, 3, 5, so a read that kept it would fail the expected 3, 5, 7.
        // Order 9 shares item and price with 3 and 7, so only its exchange tells it apart.
        ASSERT_EQ("", database().exec("INSERT INTO ask_orders (id, owner_id, exchange_id, item_type, price, volume) VALUES "
                                      "(7, 2, 44, " + berry + ", 4, 6), (3, 1, 44, " + berry + ", 4, 2), "
                                      "(5, 2, 44, " + berry + ", 5, 1), (9, 2, 45, " + berry + ", 4, 8)"));
        ASSERT_EQ("", database().exec("INSERT INTO bid_orders (id, owner_id, exchange_id, item_type, price, volume) VALUES "
                                      "(4, 1, 44, " + berry + ", 2, 10)"));
        // 2000-01-01 UTC is PostgreSQL's own epoch, so fill 11 lies at microsecond 0 and fill 12
        // at -1, covering both signs. The +00 offsets fix the instants whatever the session's time
        // zone.
        ASSERT_EQ("", database().exec(
                          "INSERT INTO transactions (id, price, volume, exchange_id, item_type, buyer, seller, created, "
                          "game_created) VALUES (11, 4, 2, 44, " + berry + ", 1, 2, '2000-01-01 00:00:00+00', 21600.5), "
                          "(12, 5, 1, 44, " + item("Log") + ", 1, 2, '1999-12-31 23:59:59.999999+00', NULL), "
                          "(13, 5, 1, 44, " + item("Gold") + ", 1, 2, now(), 1)"));
    }

    // Keeps the order of the read, so comparing the result checks sorting as well as content.
    static std::vector<u64> ask_ids(const DbReadOrders& read) {
        std::vector<u64> ids;
        for (const AskOrder& order : read.asks) ids.push_back(order.id);
        return ids;
    }

    // The levels of a side as "price:volume[ids]", best first.
    template <class Level>
    static std::string levels_of(std::vector<Level*> tree, bool highest_first) {
        // `tree` is passed by value, so sorting here leaves the book's own vector as it was.
        std::sort(tree.begin(), tree.end(), [&](const Level* a, const Level* b) {
            return highest_first ? a->price > b->price : a->price < b->price;
        });
        std::string text;
        for (const Level* level : tree) {
            text += sprint("%:%[", level->price, level->volume);
            // Follows the links from the head, so the ids show who is filled first. Orders 3 and 7
            // at price 4 with volumes 2 and 6 give "4:8[3,7] ", trailing space included.
            for (auto* order = level->head; order; order = order->next) text += sprint("%%", order->id, order->next ? "," : "");
            text += "] ";
        }
        return text;
    }
};

TEST_F(Exchange_Restore, ReadsFromTheCachesAndFromTheDatabaseAgree) {
    store_rows();
    Log_Capture log;
    // Forces the first reads to go to the database; the `cache=` field in the log proves which
    // path was taken.
    main_db_backend.caches_loaded = false;
    // The instants below hold whatever the session's time zone.
    PQclear(db_exec_waiting(main_db_backend.conn, "SET TIME ZONE 'Pacific/Chatham'"));
    const DbReadOrders miss = db_read_ask_orders(main_db_backend, 44);
    ASSERT_TRUE(miss.ok) << miss.error;
    EXPECT_EQ(ask_ids(miss), (std::vector<u64>{3, 5, 7}));
    EXPECT_TRUE(log.contains("cache=miss"));
    const DbReadTransactions fills_miss = db_read_transactions(main_db_backend, 44);
    ASSERT_TRUE(fills_miss.ok) << fills_miss.error;

    ASSERT_TRUE(db_load_startup_caches(main_db_backend).ok);
    // Drops the lines of the first pass, so the matches below can only come from the reads after
    // the load.
    log.clear();
    const DbReadOrders hit = db_read_ask_orders(main_db_backend, 44);
    ASSERT_TRUE(hit.ok);
    EXPECT_EQ(ask_ids(hit), (std::vector<u64>{3, 5, 7}));
    EXPECT_TRUE(log.contains("read.ask_orders ok rows=3 cache=hit exchange_id=44")) << log.text();
    const DbReadTransactions fills_hit = db_read_transactions(main_db_backend, 44);
    EXPECT_TRUE(log.contains("read.transactions ok rows=3 cache=hit exchange_id=44")) << log.text();

    // Both reads are held to the same fixed values, which also shows that they agree. Indexes 0
    // and 1 stand for fills 11 and 12 only because the reads sort by id.
    for (const DbReadTransactions* read : {&fills_miss, &fills_hit}) {
        ASSERT_EQ(read->transactions.size(), 3u);
        const Transaction& first = read->transactions[0];
        const Transaction& second = read->transactions[1];
        EXPECT_EQ(first.id, 11u);
        EXPECT_EQ(first.game_created, 21600.5);
        EXPECT_EQ(second.game_created, -1.0) << "NULL game time";
        // `created` 0 µs after 2000 and one µs before it, exactly.
        EXPECT_TRUE(wall_clock_femtoseconds(first.time) == wall_clock_femtoseconds(wall_clock_from_postgres_microseconds(0)));
        // One microsecond is 1,000,000,000 femtoseconds, so rounding to milliseconds or through a
        // coarse float would show here.
        EXPECT_TRUE(wall_clock_femtoseconds(first.time) - wall_clock_femtoseconds(second.time) == 1000000000);
    }
    // Exchange 45 has an ask but no bid; bid 4 of exchange 44 must not turn up.
    EXPECT_TRUE(db_read_bid_orders(main_db_backend, 45).bids.empty());
}

TEST_F(Exchange_Restore, CachesHoldOneRecordPerRowAndForgetDroppedOrders) {
    // Raised without loading anything, so the caches hold just what the creates below put there.
    main_db_backend.caches_loaded = true;
    ASSERT_TRUE(db_create_bid_order(main_db_backend, 1, 44, type_of<Berry>(), 3, 4, 21).ok);
    // The same create sent again after a requeue: still one record.
    ASSERT_EQ("", database().exec("DELETE FROM bid_orders"));
    // The row was deleted behind the cache's back, so id 21 can be inserted again while its cached
    // record is still there. A cache that merely appended would now hold two.
    ASSERT_TRUE(db_create_bid_order(main_db_backend, 1, 44, type_of<Berry>(), 3, 4, 21).ok);
    EXPECT_EQ(db_read_bid_orders(main_db_backend, 44).bids.size(), 1u);
    ASSERT_TRUE(db_create_transaction(main_db_backend, 3, 1, 44, type_of<Berry>(), 1, 2, 5.0, 30).ok);
    ASSERT_EQ("", database().exec("DELETE FROM transactions"));
    ASSERT_TRUE(db_create_transaction(main_db_backend, 3, 1, 44, type_of<Berry>(), 1, 2, 5.0, 30).ok);
    // Same check for fills: id 30 was created twice and must count once.
    EXPECT_EQ(db_read_transactions(main_db_backend, 44).transactions.size(), 1u);
    // An order dropped without a stored row (its create rolled back, then cancelled) leaves the cache.
    db_forget_cached_order(main_db_backend, true, 21);
    EXPECT_TRUE(db_read_bid_orders(main_db_backend, 44).bids.empty());
}

TEST_F(Exchange_Restore, RestoreRebuildsLevelsFifoMarksSavedAndSkipsBooklessFills) {
    store_rows();
    for (bool cached : {false, true}) {
        // Clears the states left by the first pass, which would otherwise satisfy the `saved`
        // checks of the second.
        reset_server_exchange_adapter_state();
        if (cached) {
            ASSERT_TRUE(db_load_startup_caches(main_db_backend).ok);
        }
        Exchange exchange{};
        // The id is all the restore is given to find the rows; this exchange belongs to no chunk.
        exchange.block.id = 44;
        restore_exchange_market(&exchange);
        OrderBook* berries = get_orderbook(&exchange, ITEM_TYPE::BERRY);
        // Order 3 stands ahead of 7 although 7 was inserted first: the queue follows ascending id,
        // not storage order.
        EXPECT_EQ(levels_of(berries->askbook.tree, false), "4:8[3,7] 5:1[5] ") << cached;
        EXPECT_EQ(levels_of(berries->bidbook.tree, true), "2:10[4] ") << cached;
        EXPECT_EQ(berries->fillbook.size(), 1u) << cached;
        EXPECT_EQ(get_orderbook(&exchange, ITEM_TYPE::LOG)->fillbook.size(), 1u) << cached;
        // Three stored fills, of which 11 and 12 are kept and 13 is dropped.
        EXPECT_EQ(exchange.fills.size(), 2u) << cached << " the Gold fill has no book";
        // With `false` the lookup creates nothing and answers null for an unknown id, so a missing
        // state would crash here rather than fail softly.
        EXPECT_TRUE(ask_order_persistence_state(7, 44, false)->saved) << cached;
        EXPECT_TRUE(bid_order_persistence_state(4, 44, false)->saved) << cached;
        EXPECT_TRUE(transaction_persistence_state(12, 44, false)->saved) << cached;
        // A restored row already matches its stored one, so it must not be queued for writing.
        EXPECT_FALSE(ask_order_persistence_state(7, 44, false)->dirty) << cached;
        // Restoring 44 must not make states for the orders of 45.
        EXPECT_EQ(ask_order_persistence_state(9, 45, false), nullptr) << cached;
        // Restoring again links nothing twice.
        restore_exchange_market(&exchange);
        // A second linking would show as a doubled volume or repeated ids. `berries` is used
        // again, so the book must stay at its address across a restore.
        EXPECT_EQ(levels_of(berries->askbook.tree, false), "4:8[3,7] 5:1[5] ") << cached;
        deinit_exchange_market(&exchange);
    }
}

TEST_F(Exchange_Restore, AFailedReadOfOneTableLeavesTheOthers) {
    store_rows();
    // The caches must be out of play, or the bids could be served without touching the table that
    // is about to go missing.
    main_db_backend.caches_loaded = false;
    // Renaming breaks just the bid query; asks and transactions stay readable.
    ASSERT_EQ("", database().exec("ALTER TABLE bid_orders RENAME TO bid_orders_away"));
    Log_Capture log;
    Exchange exchange{};
    exchange.block.id = 44;
    restore_exchange_market(&exchange);
    // Only the prefix is matched, as the error text follows it.
    EXPECT_TRUE(log.contains("Failed to read bid orders for exchange 44: ")) << log.text();
    OrderBook* berries = get_orderbook(&exchange, ITEM_TYPE::BERRY);
    EXPECT_TRUE(berries->bidbook.tree.empty());
    // Asks and fills come back complete, so the failed bid read neither stops the restore nor
    // undoes the rest.
    EXPECT_EQ(levels_of(berries->askbook.tree, false), "4:8[3,7] 5:1[5] ");
    EXPECT_EQ(exchange.fills.size(), 2u);
    deinit_exchange_market(&exchange);
}

}  // namespace
