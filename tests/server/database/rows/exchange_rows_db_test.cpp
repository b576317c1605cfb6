// The order and transaction rows: deferred while the pipeline runs outside a frame flush, written inside
// one, and the start-up caches kept in step.

#include "targets/server/database/rows/db_exchange_rows.h"

#include "game/object/kinds.h"
#include "targets/server/database/startup/db_id_watermarks.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ExchangeRowText, GameSecondsAreWrittenWithoutTrailingZeros) {
    const std::pair<f64, const char*> cases[] = {
        {21600.0, "21600"}, {3.25, "3.25"}, {-1.0, "-1"}, {0.0, "0"}, {1.0000004, "1"}, {2.1234567, "2.123457"}};
    for (auto [seconds, text] : cases) EXPECT_EQ(text, db_game_seconds_text(seconds)) << seconds;
}

// Unlike a plain connection, this fixture has the pipeline running, so a write reaches its table
// only through `in_flush`. Cases compare the table, read through `database()`, with the backend's
// caches.
class Exchange_Rows : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_block_types(main_db_backend).ok);
        ASSERT_TRUE(db_seed_item_types(main_db_backend).ok);
        ASSERT_EQ("", database().exec("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) "
                                      "VALUES (44, (SELECT id FROM block_types WHERE name = 'Exchange'), 1, 0, 0, 1, 0, 0)"));
        // Pins the next ids, so a create that passes id 0 gets a known one: 10 for an ask, 20 for
        // a transaction.
        next_ask_order_id = 10;
        next_transaction_id = 20;
        main_db_backend.caches_loaded = true;
        // Started last, because from here on order and transaction writes outside a flush are
        // deferred.
        ASSERT_TRUE(db_async_start(main_db_backend));
    }
    void TearDown() override {
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        Fresh_Database_Test::TearDown();
    }

    // One frame's flush of `write`: the flag raised around it, then the batch synced and drained.
    template <class Write>
    auto in_flush(Write&& write) {
        // The result is taken before the sync, so its `ok` does not yet prove a stored row. The
        // drain waits for the batch, which lets the caller query the table straight after.
        main_db_backend.frame_flush_active = true;
        auto result = write();
        main_db_backend.frame_flush_active = false;
        EXPECT_TRUE(db_async_sync_frame(main_db_backend));
        EXPECT_TRUE(db_async_drain(main_db_backend));
        return result;
    }

    // One ask reads as "10:1@44 12x40": id, owner, exchange, price, volume. `string_agg` over no
    // rows is NULL, which coalesce turns into an empty text.
    std::string orders() {
        return database().query_value(
            "SELECT coalesce(string_agg(id || ':' || owner_id || '@' || exchange_id || ' ' || price || 'x' || volume, ',' ORDER BY id), '') FROM ask_orders");
    }
};

TEST_F(Exchange_Rows, OrdersAreDeferredOutsideAFlushAndWrittenInsideOne) {
    // Id 0 asks for a new id. The answer is ok with id 10 although nothing was sent, so the caller
    // can send the same order again later.
    DbCreateResult deferred = db_create_ask_order(main_db_backend, 1, 44, type_of<Log>(), 12, 40, 0);
    EXPECT_TRUE(deferred.ok);
    EXPECT_EQ(10u, deferred.id);
    EXPECT_TRUE(main_db_backend.ask_order_cache.empty());
    // Drained before looking, so a write that had slipped out would be visible by now.
    ASSERT_TRUE(db_async_drain(main_db_backend));
    EXPECT_EQ("", orders());

    // Passes the id handed out above, so the retry stores order 10 and does not use up another id.
    EXPECT_TRUE(in_flush([] { return db_create_ask_order(main_db_backend, 1, 44, type_of<Log>(), 12, 40, 10); }).ok);
    EXPECT_EQ("10:1@44 12x40", orders());
    ASSERT_EQ(1u, main_db_backend.ask_order_cache.size());
    ASSERT_NE(nullptr, main_db_backend.ask_order_cache.find(10));
    EXPECT_EQ(type_of<Log>(), main_db_backend.ask_order_cache.find(10)->item_type);

    // The volume goes from 40 to 15 in both the row and the cached record.
    EXPECT_TRUE(in_flush([] { return db_update_ask_order_volume(main_db_backend, 10, 15); }).ok);
    EXPECT_EQ("10:1@44 12x15", orders());
    EXPECT_EQ(15, main_db_backend.ask_order_cache.find(10)->volume);

    EXPECT_TRUE(in_flush([] { return db_delete_ask_order(main_db_backend, 10); }).ok);
    EXPECT_EQ("", orders());
    EXPECT_TRUE(main_db_backend.ask_order_cache.empty());
}

TEST_F(Exchange_Rows, ATransactionIsStoredOnceWithItsGameTime) {
    DbCreateResult deferred = db_create_transaction(main_db_backend, 3, 9, 44, type_of<Berry>(), 1, 1, 21600.0, 0);
    EXPECT_TRUE(deferred.ok);
    EXPECT_EQ(20u, deferred.id);
    // The retry carries id 20, so the deferred attempt and this one end as a single row.
    EXPECT_TRUE(in_flush([] { return db_create_transaction(main_db_backend, 3, 9, 44, type_of<Berry>(), 1, 1, 21600.0, 20); }).ok);
    EXPECT_EQ("20 3x9 @44 21600", database().query_value("SELECT id || ' ' || price || 'x' || volume || ' @' || exchange_id || ' ' || game_created FROM transactions"));
    // Must be exact before the index below; a record left by the deferred attempt would make it
    // two.
    ASSERT_EQ(1u, main_db_backend.transaction_cache.size());
    EXPECT_EQ(21600.0, main_db_backend.transaction_cache[0].game_created);
}

}  // namespace
