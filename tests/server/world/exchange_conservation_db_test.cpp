// The market's long random run through the server's own road to the database: every step's changes are
// projected and flushed in a frame of their own on the private PostgreSQL. After every step the custody and
// the books are sound as in the market's own run; at the end, the market restored from the row caches and
// from the database with the caches cleared is the market in memory (orders, levels first in first out,
// volumes, fills), holding exactly the reserved custody; and a failed read of any one table logs its line
// while the other two are restored.

#include "game/economy/exchange_market.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/rows/db_exchange_restore.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "tests/game/exchange_conservation.h"
#include "tests/server/world/exchange_db_run.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class Exchange_Conservation_Db : public Exchange_Db_Run<Exchange_Conservation_Run> {
protected:
    // One frame's road: the changes projected, the frame flushed, the destroys that wait on rows retried.
    void frame() {
        commit_authoritative_world_changes();
        flush_frame();
    }

    // The market as lines, one per order ("B|A id owner kind price volume"), level ("L B kind price volume
    // ids…", best first) and fill ("F id kind price volume buyer seller game_created").
    static std::vector<std::string> market_lines(Exchange* exchange) {
        std::vector<std::string> lines;
        auto orders = [&](const auto& table, const char* side) {
            std::vector<u64> ids;
            for (const auto& [id, order] : table)
                if (!order->removed) ids.push_back(id);
            std::sort(ids.begin(), ids.end());
            for (u64 id : ids) {
                const Order& o = table.at(id)->order;
                lines.push_back(sprint("% % % % % %", side, id, o.owner_id, type_display_name(o.item_type), o.price, o.volume));
            }
        };
        orders(exchange->bid_orders, "B");
        orders(exchange->ask_orders, "A");
        auto levels = [&](auto tree, const char* side, bool highest_first, const OrderBook& book) {
            std::sort(tree.begin(), tree.end(), [&](const auto* a, const auto* b) {
                return highest_first ? a->price > b->price : a->price < b->price;
            });
            for (const auto* level : tree) {
                std::string line = sprint("L% % % %", side, type_display_name(book.item_type), level->price, level->volume);
                for (const auto* order = level->head; order; order = order->next) line += sprint(" %", order->id);
                lines.push_back(line);
            }
        };
        for_each_order_book(*exchange, [&](OrderBook& book) {
            levels(book.bidbook.tree, "B", true, book);
            levels(book.askbook.tree, "A", false, book);
            for (const Transaction& fill : book.fillbook) {
                lines.push_back(sprint("F % % % % % % %", fill.id, type_display_name(fill.item_type), fill.price, fill.volume,
                                       fill.buyer_id, fill.seller_id, fill.game_created));
            }
        });
        return lines;
    }
};

TEST_F(Exchange_Conservation_Db, TheRunThroughTheFlushIsRestoredFromTheCachesAndFromTheDatabase) {
    give_starting_custody();
    frame();
    ASSERT_TRUE(db_async_drain(main_db_backend));
    constexpr int STEPS = 700;
    for (int step = 0; step < STEPS; ++step) {
        random_step(step);
        frame();
        // Batches are answered while the run goes on; a drain now and then keeps the test's pace honest.
        if (step % 50 == 49) {
            ASSERT_TRUE(db_async_drain(main_db_backend)) << step;
        }
        check_step(step);
        if (HasFatalFailure()) return;
    }
    frame();
    ASSERT_TRUE(db_async_drain(main_db_backend));
    // Every marked row was written and every removed order dropped by the flush.
    EXPECT_TRUE(exchange_row_marks.empty());
    for (const auto& [id, order] : market()->bid_orders) EXPECT_FALSE(order->removed) << id;
    for (const auto& [id, order] : market()->ask_orders) EXPECT_FALSE(order->removed) << id;
    EXPECT_GT(fills, 40);
    EXPECT_GT(refused_steps, 20);

    const std::vector<std::string> in_memory = market_lines(market());
    // A market restored into a fresh exchange of the same id; its books checked against the reserved
    // custody of the market in memory when all three reads are expected to succeed.
    const auto restore = [&](bool whole) {
        Exchange restored{};
        restored.block.id = EXCHANGE;
        restore_exchange_market(&restored);
        std::vector<std::string> got = market_lines(&restored);
        if (whole) check_books_hold_reserved_custody(&restored, -1);
        deinit_exchange_market(&restored);
        return got;
    };
    EXPECT_EQ(restore(true), in_memory) << "from the caches";

    // The caches cleared: the database itself, read on a connection outside pipeline mode.
    db_disconnect(main_db_backend);
    ASSERT_TRUE(db_connect(main_db_backend, database_->url()).ok);
    ASSERT_TRUE(db_seed_all_type_registries(main_db_backend).ok);
    ASSERT_FALSE(main_db_backend.caches_loaded);
    EXPECT_EQ(restore(true), in_memory) << "from the database";

    // A failed read of each table in turn: its line, and the other two restored.
    struct Missing {
        const char* table;
        const char* line;
    };
    const Missing missing[] = {{"bid_orders", "Failed to read bid orders for exchange 101: "},
                               {"ask_orders", "Failed to read ask orders for exchange 101: "},
                               {"transactions", "Failed to read transactions for exchange 101: "}};
    for (const Missing& table : missing) {
        ASSERT_EQ("", database_->exec(sprint("ALTER TABLE % RENAME TO away", table.table)));
        Log_Capture log;
        const std::vector<std::string> got = restore(false);
        EXPECT_TRUE(log.contains(table.line)) << log.text();
        ASSERT_EQ("", database_->exec(sprint("ALTER TABLE away RENAME TO %", table.table)));
        // What the failed table held is missing; everything else is as in memory.
        std::vector<std::string> expected;
        const std::string side = table.table[0] == 'b' ? "B" : "A";
        for (const std::string& line : in_memory) {
            const bool of_table = table.table[0] == 't' ? line[0] == 'F'
                                                        : (line.rfind(side + " ", 0) == 0 || line.rfind("L" + side + " ", 0) == 0);
            if (!of_table) expected.push_back(line);
        }
        EXPECT_EQ(got, expected) << table.table;
    }
}

}  // namespace
