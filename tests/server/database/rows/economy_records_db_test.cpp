// The economy's rows on a private database: a production event with its lines, the close of a day in one
// statement, the open-day update and the row-by-row writes; their exact texts, what they refuse, what a
// repeat stores, and the event ids after a restart.

#include "targets/server/database/rows/db_economy_records.h"

#include "definitions/context.h"
#include "game/object/records/item.h"
#include "game/economy/economy_prices.h"
#include "game/economy/economy_wealth.h"
#include "game/object/empty.h"
#include "targets/server/adapters/world/economy_port.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_economy_load.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

std::string type_row_id(const TypeInfo* kind) { return std::to_string(db_item_type_id(main_db_backend, kind)); }

// The eleven kinds in kind-code order, as a day's final prices list them.
const TypeInfo* const KINDS[] = {type_of<Berry>(),       type_of<Gold>(),    type_of<ItemBed>(), type_of<ItemWheat>(),
                                 type_of<Log>(),         type_of<Axe>(),     type_of<IronOreItem>(), type_of<Pickaxe>(),
                                 type_of<RawMeat>(),     type_of<Bread>(),   type_of<Flour>()};

class Economy_Records : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        economy_reset_runtime(false);
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_item_types(main_db_backend).ok);
        ASSERT_EQ("", database().add_account(11, "ada"));
        ASSERT_EQ("", database().add_account(12, "bo"));
        ASSERT_EQ("", database().exec("INSERT INTO economy_state VALUES (1, 0, 3, 1, 1, false)"));
    }
    void TearDown() override {
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        economy_reset_runtime(false);
        context().temporary_storage.reset();
        Fresh_Database_Test::TearDown();
    }

    // Runs the pipeline's batch of everything queued so far.
    void commit_batch() {
        ASSERT_TRUE(db_async_sync_frame(main_db_backend));
        ASSERT_TRUE(db_async_drain(main_db_backend));
    }

    std::string query(const std::string& sql) { return database().query_value(sql); }

    std::string events() {
        return query("SELECT coalesce(string_agg(id || ':' || producer_id || '@' || game_created || ' day ' || game_day || ' (' || "
                     "location_x || ',' || location_y || ') kind ' || kind || ' from ' || source_id, ';' ORDER BY id), '') "
                     "FROM economic_production_events");
    }
    std::string lines(economic_event_id id) {
        return query("SELECT coalesce(string_agg(line_index || ':' || direction || ' ' || (SELECT name FROM item_types t "
                     "WHERE t.id = item_type) || ' x' || quantity, ',' ORDER BY line_index), '') FROM economic_production_lines "
                     "WHERE event_id = " + std::to_string(id));
    }

    static EconomicProductionEvent craft(economic_event_id id, f64 created) {
        EconomicProductionEvent event;
        event.id = id;
        event.producer_id = 11;
        event.game_created = created;
        event.location = world_tile(-3, 4);
        event.kind = ECONOMIC_PRODUCTION_KIND::CRAFTING;
        event.source_id = 99;
        add_production_event_line(&event, type_of<Flour>(), 2, ECONOMIC_FLOW_DIRECTION::INPUT);
        add_production_event_line(&event, type_of<Bread>(), 1, ECONOMIC_FLOW_DIRECTION::OUTPUT);
        return event;
    }

    // A closed day 3 in the runtime's lists: eleven prices, the record, and two players' wealth (the first
    // with two lines, the second with none); day 4 entries around it, which the close of day 3 leaves out.
    static void store_day_three(bool with_wealth = true, bool with_lines = true) {
        economy_store_final_price({.item_type = type_of<Log>(), .price = 50, .game_day = 4});
        s64 price = 1;
        for (const TypeInfo* kind : KINDS) {
            economy_store_final_price({kind, price, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 10 * price, 2 * price,
                                       ECONOMIC_CONFIDENCE::QUALIFIED, 3, ECONOMIC_PRICE_STATUS::FINAL});
            price += 1;
        }
        economy_store_daily_record({.gdp = {.game_day = 4, .nominal_output = 1}});
        economy_store_daily_record({.gdp = {3, 100, 40, 60, 90, 35, 55, 7, true, false, ECONOMIC_PRICE_STATUS::FINAL},
                                    .world_wealth = 5000,
                                    .gold_supply = 1200,
                                    .wealth_valid = true});
        if (!with_wealth) return;
        EconomicWealthSnapshot first{.owner_id = 11, .game_day = 3, .gold = 30, .non_gold_value = 20, .total = 50, .valid = true, .lines = {}};
        if (with_lines)
            first.lines = {{type_of<Log>(), 4, 5, 20, ECONOMIC_PRICE_SOURCE::MARKET_VWAP},
                           {type_of<Bread>(), 0, 10, 0, ECONOMIC_PRICE_SOURCE::CARRIED}};
        economy_store_daily_player_wealth(3, first);
        economy_store_daily_player_wealth(4, {.owner_id = 11, .game_day = 4, .gold = 1, .lines = {}});
        economy_store_daily_player_wealth(3, {.owner_id = 12, .game_day = 3, .gold = 7, .total = 7, .valid = false, .lines = {}});
    }

    std::string day_rows() {
        return query("SELECT (SELECT count(*) FROM daily_item_prices WHERE game_day = 3) || ' prices; ' || coalesce((SELECT "
                     "string_agg(game_day || ':' || nominal_output || ',' || real_value_added || ',' || event_count || ',' || "
                     "gdp_valid || ',' || partial || ',' || world_wealth || ',' || gold_supply || ',' || wealth_valid, ';') "
                     "FROM daily_economy), '') || '; ' || coalesce((SELECT string_agg(player_id || ':' || gold || '+' || "
                     "non_gold_value || '=' || total || ' ' || valid, ',' ORDER BY player_id) FROM daily_player_wealth), '') || "
                     "'; ' || coalesce((SELECT string_agg(player_id || ' ' || quantity || 'x' || unit_price || '=' || value || "
                     "' ' || price_source, ',' ORDER BY item_type) FROM daily_player_wealth_items), '') || '; open ' || "
                     "(SELECT open_day FROM economy_state)");
    }
};

TEST_F(Economy_Records, AnEventIsOneUnpreparedStatementWithItsValuesPrintedExactly) {
    ASSERT_TRUE(db_async_start(main_db_backend));
    const EconomicProductionEvent event = craft(7, 86400.0 + 1.0 / 3.0);
    DbWriteResult written = db_create_economic_production_event(main_db_backend, event);
    EXPECT_TRUE(written.ok);
    EXPECT_TRUE(written.deferred);
    ASSERT_FALSE(main_db_backend.pending_results.empty());
    const DbPendingResult& queued = main_db_backend.pending_results.back();
    EXPECT_EQ("upsert", queued.operation);
    EXPECT_EQ("economic_production_events", queued.table);
    EXPECT_EQ(7, queued.row_id);
    EXPECT_TRUE(queued.statement.varying_text);
    EXPECT_EQ("WITH saved_event AS (\n"
              "    INSERT INTO economic_production_events\n"
              "        (id,producer_id,game_created,game_day,location_x,location_y,kind,source_id)\n"
              "    VALUES (7,11,86400.333333,2,-3,4,4,99)\n"
              "    ON CONFLICT (id) DO UPDATE SET id = EXCLUDED.id\n"
              "    RETURNING id\n"
              ")\n"
              "INSERT INTO economic_production_lines\n"
              "    (event_id,line_index,direction,item_type,quantity)\n"
              " SELECT saved_event.id,rows.line_index,rows.direction,rows.item_type,rows.quantity FROM saved_event CROSS "
              "JOIN (VALUES (0,0," + type_row_id(type_of<Flour>()) + ",2),(1,1," + type_row_id(type_of<Bread>()) + ",1)) AS "
              "rows(line_index,direction,item_type,quantity) ON CONFLICT (event_id,line_index) DO NOTHING",
              queued.statement.sql);
    commit_batch();
    EXPECT_EQ("7:11@86400.333333 day 2 (-3,4) kind 4 from 99", events());
    EXPECT_EQ("0:0 Flour x2,1:1 Bread x1", lines(7));
}

TEST_F(Economy_Records, EventsAreStoredOnceAndARepeatAddsOnlyMissingLines) {
    // Blocking, before the pipeline runs: done, not deferred.
    DbWriteResult written = db_create_economic_production_event(main_db_backend, craft(8, 86400.5));
    EXPECT_TRUE(written.ok);
    EXPECT_FALSE(written.deferred);
    EXPECT_TRUE(db_create_economic_production_event(main_db_backend, craft(8, 86400.5)).ok);
    EXPECT_EQ("8:11@86400.5 day 2 (-3,4) kind 4 from 99", events());

    ASSERT_EQ("", database().exec("DELETE FROM economic_production_lines WHERE event_id = 8 AND line_index = 1"));
    EXPECT_TRUE(db_create_economic_production_event(main_db_backend, craft(8, 86400.5)).ok);
    EXPECT_EQ("0:0 Flour x2,1:1 Bread x1", lines(8));

    // A negative time belongs to day 0.
    EXPECT_TRUE(db_create_economic_production_event(main_db_backend, craft(9, -5.0)).ok);
    EXPECT_EQ("9:11@-5 day 0 (-3,4) kind 4 from 99", query("SELECT id || ':' || producer_id || '@' || game_created || ' day ' || "
                                                          "game_day || ' (' || location_x || ',' || location_y || ') kind ' || "
                                                          "kind || ' from ' || source_id FROM economic_production_events WHERE id = 9"));

    // Thirty-two lines: thirty-two rows.
    EconomicProductionEvent full = craft(10, 3.0);
    full.line_count = 0;
    for (int i = 0; i < ECONOMIC_PRODUCTION_LINE_LIMIT; ++i)
        ASSERT_TRUE(add_production_event_line(&full, type_of<Log>(), i + 1, ECONOMIC_FLOW_DIRECTION::OUTPUT));
    EXPECT_TRUE(db_create_economic_production_event(main_db_backend, full).ok);
    EXPECT_EQ("32", query("SELECT count(*) FROM economic_production_lines WHERE event_id = 10"));
}

TEST_F(Economy_Records, AnEventThatCouldNeverBeStoredIsRefusedUnsent) {
    ASSERT_TRUE(db_async_start(main_db_backend));
    auto with = [](auto change) {
        EconomicProductionEvent event = craft(11, 5.0);
        change(event);
        return event;
    };
    struct Case {
        const char* name;
        EconomicProductionEvent event;
        std::string error;
    };
    const std::string invalid = "invalid economic production event";
    const Case cases[] = {
        {"no id", with([](EconomicProductionEvent& e) { e.id = 0; }), invalid},
        {"no lines", with([](EconomicProductionEvent& e) { e.line_count = 0; }), invalid},
        {"33 lines", with([](EconomicProductionEvent& e) { e.line_count = 33; }), invalid},
        {"no number for a time", with([](EconomicProductionEvent& e) { e.game_created = std::nan(""); }), invalid},
        {"an infinite time", with([](EconomicProductionEvent& e) { e.game_created = std::numeric_limits<f64>::infinity(); }), invalid},
        {"a kind without a registry id", with([](EconomicProductionEvent& e) { e.lines[1].item_type = type_of<Empty>(); }),
         "economic production event 11 names item kind Empty without a registry id"},
    };
    Log_Capture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbWriteResult written = db_create_economic_production_event(main_db_backend, c.event);
        EXPECT_FALSE(written.ok);
        EXPECT_FALSE(written.deferred);
        EXPECT_EQ(c.error, written.error);
    }
    EXPECT_TRUE(main_db_backend.pending_results.empty());
    EXPECT_EQ("", capture.text());
}

TEST_F(Economy_Records, ThePortWritesANewEventAndNamesAnUnregisteredKindOnce) {
    Log_Capture capture;
    economy_persist_production_event_for_target(craft(12, 5.0));
    EXPECT_EQ("0:0 Flour x2,1:1 Bread x1", lines(12));

    EconomicProductionEvent odd = craft(13, 5.0);
    odd.lines[0].item_type = type_of<Empty>();
    economy_persist_production_event_for_target(odd);
    EXPECT_EQ("0", query("SELECT count(*) FROM economic_production_events WHERE id = 13"));
    EXPECT_EQ("[Error] [Database] Economic production event 13 not written: item kind Empty has no registry id\n",
              capture.text());
}

TEST_F(Economy_Records, ADayClosesInOneStatementThatStoresEverythingAndMovesTheOpenDay) {
    store_day_three();
    ASSERT_TRUE(db_async_start(main_db_backend));
    DbWriteResult written = db_create_final_economic_day_atomic(main_db_backend, 3, 4);
    EXPECT_TRUE(written.ok);
    EXPECT_TRUE(written.deferred);
    const DbPendingResult& queued = main_db_backend.pending_results.back();
    EXPECT_EQ("daily_economy", queued.table);
    EXPECT_EQ(3, queued.row_id);
    EXPECT_TRUE(queued.statement.varying_text);
    std::string prices;
    for (std::size_t i = 0; i < std::size(KINDS); ++i) {
        const s64 p = static_cast<s64>(i) + 1;
        if (i > 0) prices += ",";
        prices += "(3," + type_row_id(KINDS[i]) + "," + std::to_string(p) + ",3," + std::to_string(10 * p) + "," +
                  std::to_string(2 * p) + ",1)";
    }
    EXPECT_EQ("WITH saved_prices AS (INSERT INTO daily_item_prices(game_day,item_type,price,source,eligible_volume,"
              "quote_depth,confidence) VALUES " + prices +
              " ON CONFLICT (game_day,item_type) DO NOTHING RETURNING game_day\n"
              "), saved_day AS (\n"
              "    INSERT INTO daily_economy\n"
              "        (game_day,nominal_output,nominal_inputs,nominal_value_added,\n"
              "         real_output,real_inputs,real_value_added,event_count,gdp_valid,partial,\n"
              "         world_wealth,gold_supply,wealth_valid)\n"
              "    VALUES (3,100,40,60,90,35,55,7,(1 <> 0),(0 <> 0),5000,1200,(1 <> 0))\n"
              "    ON CONFLICT (game_day) DO UPDATE SET game_day = EXCLUDED.game_day\n"
              "    RETURNING game_day\n"
              ")\n"
              ", wealth_rows(game_day,player_id,gold,non_gold_value,total,valid) AS (VALUES (3,11,30,20,50,(1 <> 0)),"
              "(3,12,7,0,7,(0 <> 0))), saved_wealth AS (\n"
              "    INSERT INTO daily_player_wealth\n"
              "        (game_day,player_id,gold,non_gold_value,total,valid)\n"
              "    SELECT w.game_day,w.player_id,w.gold,w.non_gold_value,w.total,w.valid\n"
              "    FROM wealth_rows w JOIN saved_day d ON d.game_day = w.game_day\n"
              "    ON CONFLICT (game_day,player_id) DO UPDATE SET game_day = EXCLUDED.game_day\n"
              "    RETURNING game_day,player_id\n"
              ")\n"
              ", wealth_item_rows(game_day,player_id,item_type,quantity,unit_price,value,price_source) AS (VALUES "
              "(3,11," + type_row_id(type_of<Log>()) + ",4,5,20,3),(3,11," + type_row_id(type_of<Bread>()) + ",0,10,0,1)), "
              "saved_wealth_items AS (\n"
              "    INSERT INTO daily_player_wealth_items\n"
              "        (game_day,player_id,item_type,quantity,unit_price,value,price_source)\n"
              "    SELECT i.game_day,i.player_id,i.item_type,i.quantity,i.unit_price,\n"
              "           i.value,i.price_source\n"
              "    FROM wealth_item_rows i\n"
              "    JOIN saved_wealth w ON w.game_day = i.game_day AND w.player_id = i.player_id\n"
              "    ON CONFLICT (game_day,player_id,item_type) DO NOTHING\n"
              "    RETURNING game_day\n"
              ")\n"
              " UPDATE economy_state SET open_day = GREATEST(open_day, 4) WHERE id = 1 AND EXISTS (SELECT 1 FROM saved_day)",
              queued.statement.sql);
    commit_batch();
    EXPECT_EQ("11 prices; 3:100,55,7,true,false,5000,1200,true; 11:30+20=50 true,12:7+0=7 false; "
              "11 4x5=20 3,11 0x10=0 1; open 4",
              day_rows());
}

TEST_F(Economy_Records, ADayWithoutWealthOrWithoutLinesLeavesTheirClausesOut) {
    store_day_three(false);
    std::string text(db_final_economic_day_sql(main_db_backend, 3, 4));
    EXPECT_EQ(std::string::npos, text.find("wealth_rows"));
    EXPECT_EQ(std::string::npos, text.find("wealth_item_rows"));
    EXPECT_TRUE(db_create_final_economic_day_atomic(main_db_backend, 3, 4).ok);
    EXPECT_EQ("11 prices; 3:100,55,7,true,false,5000,1200,true; ; ; open 4", day_rows());

    economy_reset_runtime(false);
    store_day_three(true, false);
    text = db_final_economic_day_sql(main_db_backend, 3, 4);
    EXPECT_NE(std::string::npos, text.find("wealth_rows"));
    EXPECT_EQ(std::string::npos, text.find("wealth_item_rows"));
    // A repeat of a stored day stores what was missing: here the wealth rows.
    EXPECT_TRUE(db_create_final_economic_day_atomic(main_db_backend, 3, 4).ok);
    EXPECT_EQ("11 prices; 3:100,55,7,true,false,5000,1200,true; 11:30+20=50 true,12:7+0=7 false; ; open 4", day_rows());
}

TEST_F(Economy_Records, ARepeatedCloseCompletesTheDayAndNeverMovesBackward) {
    store_day_three();
    ASSERT_TRUE(db_create_final_economic_day_atomic(main_db_backend, 3, 4).ok);
    // Part of the day lost, part changed since, and the open day moved on.
    ASSERT_EQ("", database().exec("DELETE FROM daily_item_prices WHERE game_day = 3 AND price = 5;"
                                  "DELETE FROM daily_player_wealth_items WHERE unit_price = 10;"
                                  "UPDATE daily_item_prices SET price = 77 WHERE game_day = 3 AND price = 6;"
                                  "UPDATE daily_economy SET world_wealth = 1 WHERE game_day = 3;"
                                  "UPDATE economy_state SET open_day = 9"));
    EXPECT_TRUE(db_create_final_economic_day_atomic(main_db_backend, 3, 4).ok);
    EXPECT_EQ("11 prices; 3:100,55,7,true,false,1,1200,true; 11:30+20=50 true,12:7+0=7 false; "
              "11 4x5=20 3,11 0x10=0 1; open 9",
              day_rows());
    EXPECT_EQ("1", query("SELECT count(*) FROM daily_item_prices WHERE price = 77"));
}

TEST_F(Economy_Records, ADayThatCannotCloseIsRefusedUnsent) {
    store_day_three();
    ASSERT_TRUE(db_async_start(main_db_backend));
    struct Case {
        const char* name;
        s64 day;
        s64 next;
        std::string error;
    };
    const Case cases[] = {
        {"day 0", 0, 1, "invalid economic day close"},
        {"skips a day", 5, 7, "invalid economic day close"},
        {"the same day", 3, 3, "invalid economic day close"},
        {"no record", 6, 7, "missing finalized economic record for day 6"},
        {"prices of another day", 4, 5, "incomplete finalized price set for day 4: 1/11"},
    };
    Log_Capture capture;
    for (const Case& c : cases) {
        DbWriteResult written = db_create_final_economic_day_atomic(main_db_backend, c.day, c.next);
        EXPECT_FALSE(written.ok) << c.name;
        EXPECT_EQ(c.error, written.error) << c.name;
    }
    economy_runtime.closed_days[3].prices.pop_back();
    EXPECT_EQ("incomplete finalized price set for day 3: 10/11", db_create_final_economic_day_atomic(main_db_backend, 3, 4).error);
    economy_store_final_price({.item_type = type_of<Empty>(), .price = 1, .game_day = 3});
    EXPECT_EQ("economic day 3 names item kind Empty without a registry id",
              db_create_final_economic_day_atomic(main_db_backend, 3, 4).error);
    EXPECT_TRUE(main_db_backend.pending_results.empty());
    EXPECT_EQ("", capture.text());
}

TEST_F(Economy_Records, TheOpenDayUpdateAndTheRowByRowWrites) {
    EXPECT_TRUE(db_update_economy_open_day(main_db_backend, 12).ok);
    EXPECT_EQ("12", query("SELECT open_day FROM economy_state"));

    store_day_three();
    const EconomyClosedDay& day = economy_runtime.closed_days[3];
    for (const EconomicItemPrice& price : day.prices) EXPECT_TRUE(db_create_final_economic_price(main_db_backend, price).ok);
    EXPECT_TRUE(db_create_final_economic_day(main_db_backend, day.record).ok);
    EXPECT_TRUE(db_create_final_player_wealth(main_db_backend, 3, day.wealth[0]).ok);
    EXPECT_TRUE(db_create_final_player_wealth(main_db_backend, 3, day.wealth[1]).ok);
    EXPECT_EQ("11 prices; 3:100,55,7,true,false,5000,1200,true; 11:30+20=50 true,12:7+0=7 false; "
              "11 4x5=20 3,11 0x10=0 1; open 12",
              day_rows());

    // The lines stop at the first that fails: its kind is not in the registry.
    EconomicWealthSnapshot odd{.owner_id = 12, .game_day = 3, .lines = {}};
    odd.lines = {{type_of<Log>(), 1, 1, 1}, {type_of<Empty>(), 1, 1, 1}, {type_of<Flour>(), 1, 1, 1}};
    ASSERT_EQ("", database().exec("DELETE FROM daily_player_wealth WHERE player_id = 12"));
    Log_Capture capture;
    EXPECT_FALSE(db_create_final_player_wealth(main_db_backend, 3, odd).ok);
    EXPECT_EQ("1", query("SELECT count(*) FROM daily_player_wealth_items WHERE player_id = 12"));
}

TEST_F(Economy_Records, AfterARestartNewEventsTakeIdsAboveTheStoredOnes) {
    Scoped_Game_Root root;
    ASSERT_TRUE(db_create_economic_production_event(main_db_backend, craft(5, 1.0)).ok);
    ASSERT_TRUE(db_create_economic_production_event(main_db_backend, craft(9, 2.0)).ok);

    // The restart: the counter starts from 1 again, and the economy load primes it from the stored rows.
    economy_reset_runtime(true);
    ASSERT_TRUE(db_load_economy_state(main_db_backend));
    const economic_event_id next = economy_allocate_event_id();
    EXPECT_EQ(10u, next);
    EconomicProductionEvent fresh = craft(next, 3.0);
    fresh.lines[1].quantity = 6;
    ASSERT_TRUE(db_create_economic_production_event(main_db_backend, fresh).ok);
    EXPECT_EQ("0:0 Flour x2,1:1 Bread x6", lines(10));
    EXPECT_EQ("0:0 Flour x2,1:1 Bread x1", lines(9));

    // An empty table leaves the counter at least 1.
    ASSERT_EQ("", database().exec("DELETE FROM economic_production_events"));
    economy_reset_runtime(true);
    economy_runtime.next_event_id.set(0);
    ASSERT_TRUE(db_load_economy_state(main_db_backend));
    EXPECT_EQ(1u, economy_allocate_event_id());
}

}  // namespace
