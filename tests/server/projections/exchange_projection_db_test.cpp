// A destroyed order while the database is connected: a stored row must be deleted before the order may go,
// so its state asks the flush for the delete and the order stays in its table; an order that was never
// stored goes at once. Either way its quote leaves the economy's mirror.

#include "targets/server/adapters/projections/exchange_projection.h"

#include "game/economy/economy_ledger.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/game/exchange_test_world.h"
#include "tests/support/db_test_database.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Needs a live PostgreSQL server: SetUp creates a database, connects the main backend to it and
// clears the economy and the adapter state, which are globals that would otherwise carry over
// between tests. The test then projects a CREATE, sets the persistence flags by hand, cancels the
// order and projects its DESTROY. TearDown undoes the setup, disconnecting before the database
// object goes.
class Exchange_Projection_Connected : public Exchange_Test_World {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        Exchange_Test_World::SetUp();
        database_ = std::make_unique<Db_Test_Database>();
        ASSERT_TRUE(database_->ok()) << database_->error();
        ASSERT_TRUE(db_connect(main_db_backend, database_->url()).ok);
        economy_reset_runtime(false);
        reset_server_exchange_adapter_state();
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp; a null database_ then means neither the world
        // nor the connection was set up, so there is nothing to undo.
        if (!database_) return;
        reset_server_exchange_adapter_state();
        economy_reset_runtime(false);
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        database_.reset();
        Exchange_Test_World::TearDown();
    }

    std::unique_ptr<Db_Test_Database> database_;
};

TEST_F(Exchange_Projection_Connected, ASavedOrderWaitsForItsDeleteAnUnsavedOneGoesAtOnce) {
    for (bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "saved" : "never stored");
        AskOrder* ask = add_and_insert_ask(market(), ITEM_TYPE::LOG, B, 6, 2);
        ASSERT_NE(nullptr, ask);
        // Copied now, because the projected DESTROY may drop the order and leave ask dangling.
        const ask_order_id id = ask->id;
        const CommittedWorldChange create{CommittedWorldObjectKind::EXCHANGE_ASK_ORDER, CommittedWorldOperation::CREATE, id, 1, EXCHANGE};
        ASSERT_TRUE(project_server_exchange_change(create));
        ASSERT_NE(nullptr, economy_runtime.quotes.find(EXCHANGE, id, false));
        AskOrderPersistenceState* state = ask_order_persistence_state(id, 0, false);
        ASSERT_NE(nullptr, state);
        // Stands in for a flush: both rounds start clean and differ in saved alone, which decides
        // between waiting and dropping.
        state->dirty = false;
        state->saved = saved;

        cancel_ask_order(market(), ask);
        CommittedWorldChange destroy = create;
        destroy.operation = CommittedWorldOperation::DESTROY;
        EXPECT_TRUE(project_server_exchange_change(destroy));

        EXPECT_EQ(nullptr, economy_runtime.quotes.find(EXCHANGE, id, false));
        // Looked up afresh, since the DESTROY may have erased the state the old pointer led to.
        state = ask_order_persistence_state(id, 0, false);
        if (saved) {
            ASSERT_NE(nullptr, state);
            EXPECT_TRUE(state->delete_requested);
            AskOrder* kept = get_ask_order(market(), id);
            ASSERT_NE(nullptr, kept);
            EXPECT_TRUE(kept->removed);
        } else {
            EXPECT_EQ(nullptr, state);
            EXPECT_EQ(nullptr, get_ask_order(market(), id));
        }
    }
}

}  // namespace
