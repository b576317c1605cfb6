// What an operator meets on a new install and at every restart, through the real binary: a first start on
// the data folder the project ships (its default objects, economy and recipes) and a fresh database, with a player joining, writes no warning (the
// recipes are shipped, the seeded accounts hold their timetables); a restart with a stockpile holding
// stacks writes none either, its stacks coming back into their slots with their chunk.

#include "tests/support/game_session.h"
#include "tests/support/row_writers.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include "game/object/json_rule.h"
#include "game/object/kinds.h"
#include "game/recipe/recipe_file.h"
#include "game/stockpile/stockpile_grid.h"
#include "targets/server/database/rows/db_accounts.h"
#include "game/task/default_timetable.h"
#include "targets/server/database/rows/db_stockpile_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The warning and error lines of a log.
std::vector<std::string> severe_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> severe;
    for (const std::string& line : lines) {
        if (line.find("[Warning]") != std::string::npos || line.find("[Error]") != std::string::npos) severe.push_back(line);
    }
    return severe;
}

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

class Clean_Start_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    std::filesystem::path recipe_file() const { return run.root.root() / "data" / "recipes.json"; }

    Server_Run run;
};

TEST_F(Clean_Start_E2e, AFirstStartAndARestartWithAStockedStockpileWarnOfNothing) {
    run.root.install_shipped_data();
    const std::string shipped_recipes = read_text_file(recipe_file());
    EXPECT_EQ(json_write_document(make_default_recipe_file()), shipped_recipes) << "the shipped file is the defaults";

    // Run 1: a fresh database and the data folder as shipped; a new player joins and sees its home chunk.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client first;
    ASSERT_TRUE(first.connect(run.port.port()));
    const Login_Reply joined = first.log_in("ada");
    ASSERT_EQ(client_wire::LOGIN_OK, joined.result);
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(joined.camera_x, joined.camera_y));
    ASSERT_TRUE(subscribe_and_wait(first, {home}));
    std::vector<std::string> lines = run.stop_run();
    EXPECT_TRUE(severe_lines(lines).empty()) << testing::PrintToString(severe_lines(lines));
    EXPECT_EQ(shipped_recipes, read_text_file(recipe_file()));
    const std::string default_timetable = player_timetable_to_json(make_default_player_timetable());
    EXPECT_EQ("0,1", run.database.query_value("SELECT string_agg(id::text, ',' ORDER BY id) FROM users WHERE id < 2 AND "
                                              "timetable = '" + default_timetable + "'::jsonb"));

    // What play would have stored meanwhile: a stockpile of the player's in its home chunk, two of its three
    // slots holding a stack of Logs.
    const std::uint64_t first_log =
        std::stoull(run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM item_stacks"));
    const world_tile pile_start{home.x * 32 + 20, home.y * 32 + 20};
    {
        Row_Writers rows(run.database.url());
        ASSERT_TRUE(rows.ok) << rows.error;
        Stockpile pile;
        pile.id = 1;
        pile.owner_id = joined.player_id;
        pile.start = pile_start;
        pile.end = {pile_start.x + 3, pile_start.y + 1};
        pile.capacity = 3;
        init_stockpile_slots(&pile);
        for (std::size_t i = 0; i < 2; ++i) {
            pile.item_slots.slots[i].stack_id = first_log + i;
            pile.item_slots.slots[i].state = ITEM_SLOT_STATE::OCCUPIED;
        }
        pile.current = 2;
        ASSERT_TRUE(written(db_upsert_stockpile(rows.backend, &pile)));
        ASSERT_TRUE(db_replace_stockpile_slots(rows.backend, &pile).ok);
        for (std::size_t i = 0; i < 2; ++i) {
            const ItemSlot& slot = pile.item_slots.slots[i];
            ASSERT_EQ("", run.database.exec(sprint(
                              "INSERT INTO item_stacks (id, owner_id, item_type, count, state) SELECT %, %, id, 5, 0 FROM "
                              "item_types WHERE name = 'Log'; INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, "
                              "y, slot_index, state) VALUES (%, 4, 1, %, %, %, 4)",
                              slot.stack_id, joined.player_id, slot.stack_id, slot.pos.x, slot.pos.y, slot.index)));
        }
    }

    // Run 2: the restart; the player comes back and its home chunk, with the stockpile's stacks, is hydrated.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client second;
    ASSERT_TRUE(second.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, second.log_in("ada").result);
    ASSERT_TRUE(subscribe_and_wait(second, {home}));
    lines = run.stop_run();
    EXPECT_EQ(1u, lines_containing(lines, "chunk.hydrate timing chunk=(" + std::to_string(home.x) + ", " +
                                              std::to_string(home.y) + ")"));
    EXPECT_TRUE(severe_lines(lines).empty()) << testing::PrintToString(severe_lines(lines));
    // The stacks went back into their slots: the rows are as they were stored.
    EXPECT_EQ(sprint("%:4:0 %:4:1", first_log, first_log + 1),
              run.database.query_value("SELECT string_agg(stack_id || ':' || owner_kind || ':' || slot_index, ' ' "
                                       "ORDER BY stack_id) FROM item_slots WHERE owner_kind = 4"));
}

}  // namespace
