// The `blocks` rows against a real database: the shapes of the three row kinds, the delete, the refusals,
// the deferral rule in pipeline mode, and every specialization text through the server's jsonb.

#include "game/object/records.h"
#include "game/object/specialization_json.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

// Writes blocks through the game's connection and checks the stored rows over the test's own one,
// each row joined into a single line of text. Ids with the generated bit, like this constant,
// belong to the override and tombstone writers, which pass over plain counter ids. Outside
// pipeline mode a write is done when the call returns; in pipeline mode an upsert outside a flush
// only marks the block as dirty, while deletes and tombstones join the batch at once. The last
// test sends the JSON of blocks, entities and tasks through the server and reads it back into
// fresh objects.
constexpr u64 GENERATED = GENERATED_ID_BIT | 77;

// Each test starts with a connected, migrated database, seeded block types and account 5. The
// seeding comes after the migrations and is needed because an upsert refuses a kind the registry
// does not know; account 5 is needed because the server refuses an owner without a users row.
class Block_Rows : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(backend(), database().url()).ok);
        ASSERT_TRUE(run_migrations(backend()).ok);
        ASSERT_TRUE(db_seed_block_types(backend()).ok);
        ASSERT_EQ("", database().add_account(5, "owner"));
    }
    // Dirty marks and the type registry live in globals, so they are cleared here to keep one
    // test's blocks out of the next.
    void TearDown() override {
        db_disconnect(backend());
        db_reset_runtime_caches(backend());
        reset_server_persistence_state();
        Fresh_Database_Test::TearDown();
    }
    static PostgresBackend& backend() { return main_db_backend; }

    // Joins one row into a line. concat_ws leaves out NULL values, which would shift the later
    // fields, so the owner and the generator version are turned into the word NULL first. The id
    // goes through s64 because Postgres has no unsigned 64-bit integer: an id with the top bit set
    // is stored as a negative number.
    std::string row(u64 id) {
        return database().query_value(
            "SELECT concat_ws('|', t.name, coalesce(b.owner_id::text, 'NULL'), b.x, b.y, b.health, b.state, "
            "b.build_progress, b.needed_materials::text, b.data::text, b.generated, b.deleted, "
            "coalesce(b.generator_version::text, 'NULL')) FROM blocks b JOIN block_types t ON t.id = b.block_type "
            "WHERE b.id = " + std::to_string(static_cast<s64>(id)));
    }
    std::string count() { return database().query_value("SELECT count(*) FROM blocks"); }

    // Waits for at most 400 rounds of 25 milliseconds, about 10 seconds. It reports that nothing
    // is awaited any more, not that the statements succeeded, so the rows still have to be
    // checked.
    bool pump_until_answered() {
        for (int round = 0; round < 400; ++round) {
            db_async_pump(backend());
            if (db_async_awaited_count(backend()) == 0) return true;
            PQflush(backend().conn);
            PQsocketPoll(PQsocket(backend().conn), 1, 0, PQgetCurrentTimeUSec() + 25000);
        }
        return false;
    }
};

// A Tree with a value in each column the tests compare, negative ones included. The writers are
// handed the inner block but also store the Tree's own fields, so the block must stay inside its
// Tree and not be copied out of it.
Tree sample_tree(u64 id, player_id owner) {
    Tree tree;
    tree.block.id = id;
    tree.block.owner_id = owner;
    tree.block.pos = {-40, 65};
    tree.block.health = -3;
    tree.block.state = BLOCK_STATE::BUILDING;
    tree.block.build_progress = 0.25f;
    // Of these slots only this one is stored, and it becomes the first array entry: gaps in the
    // slots do not show in the JSON.
    tree.block.needed_materials[1] = {type_of<Log>(), 4};
    tree.block.needed_materials[2] = {nullptr, 9};      // no material: left out
    tree.block.needed_materials[3] = {type_of<Axe>(), 0};  // nothing needed: left out
    tree.material = 11;
    tree.economic_producer_id = 5;
    return tree;
}

// The columns from x to data as `row` prints them. jsonb sorts keys by length first, so "amount"
// stands before "material", and "material" before "economic_producer_id", whatever order the
// writer used.
const std::string TREE_VALUES = "-40|65|-3|4|0.25|[{\"amount\": 4, \"material\": \"Log\"}]|"
                                "{\"material\": 11, \"economic_producer_id\": 5}";

TEST_F(Block_Rows, TheThreeRowKindsHaveTheirShapes) {
    Tree owned = sample_tree(900, 5);
    DbWriteResult ordinary = db_upsert_block(backend(), &owned.block);
    ASSERT_TRUE(ordinary.ok) << ordinary.error;
    // Not deferred means that the row is already written, so it can be read at once.
    EXPECT_FALSE(ordinary.deferred);
    EXPECT_EQ("Tree|5|" + TREE_VALUES + "|f|f|NULL", row(900));

    // Generated rows carry no owner, whatever the block says, and generator version 1.
    Tree generated = sample_tree(GENERATED, 5);
    ASSERT_TRUE(db_upsert_generated_block_override(backend(), &generated.block).ok);
    EXPECT_EQ("Tree|NULL|" + TREE_VALUES + "|t|f|1", row(GENERATED));

    // A tombstone after an override keeps the override's values; an override after it revives the block.
    generated.block.health = 50;
    ASSERT_TRUE(db_tombstone_generated_block(backend(), &generated.block).ok);
    EXPECT_EQ("Tree|NULL|-40|65|50|4|0.25|[{\"amount\": 4, \"material\": \"Log\"}]|"
              "{\"material\": 11, \"economic_producer_id\": 5}|t|t|1",
              row(GENERATED));
    ASSERT_TRUE(db_upsert_generated_block_override(backend(), &generated.block).ok);
    EXPECT_EQ("Tree|NULL|-40|65|50|4|0.25|[{\"amount\": 4, \"material\": \"Log\"}]|"
              "{\"material\": 11, \"economic_producer_id\": 5}|t|f|1",
              row(GENERATED));

    // A block that needs nothing stores an empty array; a Wall stores "{}".
    Wall wall;
    wall.block.id = 901;
    wall.block.owner_id = 5;
    ASSERT_TRUE(db_upsert_block(backend(), &wall.block).ok);
    EXPECT_EQ("Wall|5|0|0|0|0|0|[]|{}|f|f|NULL", row(901));
    // The override, the tombstone and the second override all went to one row, which leaves 900,
    // 901 and the generated one.
    EXPECT_EQ("3", count());
}

// The float goes out as text: the text must read back as the very same float4, the digits a six-digit
// format would cut and the values past the ordinary range included.
TEST_F(Block_Rows, BuildProgressComesBackBitForBit) {
    // Six digits would turn 16777215 into 1.67772e+07, which is 16777200, and 1/3 into 0.333333, a
    // different float.
    const f32 values[] = {1.0f / 3.0f,
                          16777215.0f,
                          -0.0f,
                          std::numeric_limits<f32>::max(),
                          std::numeric_limits<f32>::lowest(),
                          std::numeric_limits<f32>::min(),
                          std::numeric_limits<f32>::denorm_min(),
                          std::numeric_limits<f32>::infinity(),
                          -std::numeric_limits<f32>::infinity(),
                          std::numeric_limits<f32>::quiet_NaN()};
    u64 id = 950;
    for (f32 value : values) {
        Wall wall;
        wall.block.id = ++id;
        wall.block.owner_id = 5;
        wall.block.build_progress = value;
        DbWriteResult written = db_upsert_block(backend(), &wall.block);
        ASSERT_TRUE(written.ok) << value << ": " << written.error;
        const std::string sql = "SELECT build_progress FROM blocks WHERE id = " + std::to_string(id);
        // The last argument asks for the binary format, so the value is not printed as text on the
        // way back and a difference must come from the write. PQexecParams does not work in
        // pipeline mode, which this test leaves off.
        PGresult* result = PQexecParams(backend().conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
        f32 back = 0;
        EXPECT_TRUE(db_binary_float4(result, 0, 0, back)) << value;
        PQclear(result);
        // NaN has many bit patterns, and text does not carry which one it was, so here it is
        // enough that a NaN returns.
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(back));
        } else {
            // Comparing the bits catches a lost sign on -0.0, which an ordinary comparison would
            // call equal to 0.0.
            EXPECT_EQ(std::bit_cast<u32>(value), std::bit_cast<u32>(back)) << value << " came back as " << back;
        }
    }
}

// A counter id given to a generated writer is passed over, not treated as an error: the result is
// ok and deferred at once, a log line names the block, and nothing is stored. A caller that needs
// to know whether a row was written cannot rely on `ok` alone.
TEST_F(Block_Rows, CounterIdsAreRefusedByTheGeneratedWritersWithTheirSkipLines) {
    Tree tree = sample_tree(902, 0);
    Log_Capture capture(VERBOSE);
    DbWriteResult override_result = db_upsert_generated_block_override(backend(), &tree.block);
    DbWriteResult tombstone_result = db_tombstone_generated_block(backend(), &tree.block);
    EXPECT_TRUE(override_result.ok && override_result.deferred);
    EXPECT_TRUE(tombstone_result.ok && tombstone_result.deferred);
    EXPECT_EQ((std::vector<std::string>{
                  "[Info] [Database] upsert.blocks.generated skipped non-deterministic id=902 type=Tree pos=(-40, 65)\n",
                  "[Info] [Database] upsert.blocks.generated tombstone skipped non-deterministic id=902 type=Tree pos=(-40, 65)\n"}),
              capture.lines());
    EXPECT_EQ("0", count());
    EXPECT_EQ(nullptr, block_persistence_state(902, false));
}

TEST_F(Block_Rows, DeleteRemovesTheRow) {
    Tree tree = sample_tree(903, 5);
    ASSERT_TRUE(db_upsert_block(backend(), &tree.block).ok);
    // Outside pipeline mode the delete runs within the call, so it is not deferred; the pipeline
    // test below expects the opposite.
    DbWriteResult deleted = db_delete_block(backend(), 903);
    EXPECT_TRUE(deleted.ok);
    EXPECT_FALSE(deleted.deferred);
    EXPECT_EQ("0", count());
    // A missing row is no error.
    EXPECT_TRUE(db_delete_block(backend(), 903).ok);
}

TEST_F(Block_Rows, RefusalsSendNothingOrReportTheServersVerdict) {
    // A kind the registry does not hold.
    backend().block_types.name_to_id.erase("Wall");
    Wall wall;
    wall.block.id = 904;
    wall.block.owner_id = 5;
    Log_Capture capture;
    DbWriteResult unseeded = db_upsert_block(backend(), &wall.block);
    EXPECT_FALSE(unseeded.ok);
    EXPECT_EQ("upsert.blocks: unknown block_type Wall (not seeded)", unseeded.error);
    EXPECT_TRUE(capture.contains("[Error] [Database] upsert.blocks: unknown block_type Wall (not seeded)"));
    EXPECT_EQ("0", count());

    // An owner without a users row: the server refuses, with the context line and its two previews.
    capture.clear();
    Tree orphan = sample_tree(905, 404);
    DbWriteResult refused = db_upsert_block(backend(), &orphan.block);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(std::string::npos, refused.error.find("upsert.blocks failed: ")) << refused.error;
    // Both texts are built with the writer's own functions, so the expected lengths and previews
    // follow when the JSON format changes.
    std::string needed = block_needed_materials_to_json(&orphan.block);
    std::string data = block_specialization_to_json(&orphan.block);
    EXPECT_TRUE(capture.contains(
        "[Error] [Database] upsert.blocks context id=905 type=Tree owner=404 pos=(-40, 65) generated=false deleted=false "
        "needed_materials_len=" + std::to_string(needed.size()) + " needed_materials_hex=" + db_hex_preview(needed, 64) +
        " data_len=" + std::to_string(data.size()) + " data_hex=" + db_hex_preview(data, 64)))
        << capture.text();
    EXPECT_EQ("0", count());
}

TEST_F(Block_Rows, InPipelineModeOutsideAFlushUpsertsBecomeMarksWhileDeletesAndTombstonesGoAtOnce) {
    ASSERT_TRUE(db_async_start(backend()));
    Tree owned = sample_tree(906, 5);
    DbWriteResult first = db_upsert_block(backend(), &owned.block);
    DbWriteResult second = db_upsert_block(backend(), &owned.block);
    EXPECT_TRUE(first.ok && first.deferred);
    EXPECT_TRUE(second.ok && second.deferred);
    // Two upserts of one block leave one mark, so a later flush has one row to write for it, with
    // the values the block has by then.
    EXPECT_EQ(std::vector<u64>{906}, backend().dirty_block_ids);
    EXPECT_FALSE(db_async_has_pending_work());

    Tree generated = sample_tree(GENERATED, 0);
    DbWriteResult tombstone = db_tombstone_generated_block(backend(), &generated.block);
    EXPECT_TRUE(tombstone.ok);
    EXPECT_FALSE(block_persistence_is_dirty(&generated.block));
    DbWriteResult deleted = db_delete_block(backend(), 906);
    EXPECT_TRUE(deleted.ok && deleted.deferred);
    // The tombstone and the delete are in the batch but not yet closed by a sync; the two marked
    // upserts added no statement.
    EXPECT_EQ(2, backend().unsynced_statements);

    // Within a flush the upsert is queued on the batch.
    backend().frame_flush_active = true;
    DbWriteResult flushed = db_upsert_block(backend(), &owned.block);
    backend().frame_flush_active = false;
    EXPECT_TRUE(flushed.ok);
    EXPECT_FALSE(flushed.deferred);
    ASSERT_TRUE(db_async_sync_frame(backend()));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ("Tree|NULL|-40|65|-3|4|0.25|[{\"amount\": 4, \"material\": \"Log\"}]|"
              "{\"material\": 11, \"economic_producer_id\": 5}|t|t|1",
              row(GENERATED));
    // The batch runs in the order it was filled: first the delete of 906, then its upsert. The row
    // must therefore exist at the end; in the reverse order it would be gone.
    EXPECT_EQ("Tree|5|" + TREE_VALUES + "|f|f|NULL", row(906));
}

// Every kind's text through `$1::jsonb::text`: the server's normal form (keys reordered, other whitespace)
// reads back to the same values.
TEST_F(Block_Rows, EverySpecializationTextSurvivesTheServersJsonb) {
    auto through_jsonb = [&](const std::string& text) {
        const char* values[] = {text.c_str()};
        PGresult* result = PQexecParams(backend().conn, "SELECT $1::jsonb::text", 1, nullptr, values, nullptr, nullptr, 0);
        EXPECT_EQ(PGRES_TUPLES_OK, PQresultStatus(result)) << PQresultErrorMessage(result) << text;
        // Copied into a string of its own before PQclear frees the memory the value lies in.
        std::string back(db_text_value(result, 0, 0));
        PQclear(result);
        return back;
    };
    // Picks the writer by whether the object has a `block`, an `entity` or neither, and the reader
    // by its type, as the two craft tasks have functions of their own. `same` then compares
    // fields, and the parsed JSON is compared as well, which ignores key order and whitespace.
    auto round_trip = [&]<class Kind>(const Kind& original, auto&& same) {
        std::string text;
        if constexpr (requires { original.block; }) text = block_specialization_to_json(&original.block);
        else if constexpr (requires { original.entity; }) text = entity_specialization_to_json(&original.entity);
        else text = task_specialization_to_json(&original.task);
        std::string stored = through_jsonb(text);
        Kind back;
        bool ok = false;
        if constexpr (std::is_same_v<Kind, CraftTask>) ok = _crafttask_apply_specialization_from_json(&back, stored);
        else if constexpr (std::is_same_v<Kind, CraftHaulTask>) ok = _crafthaultask_apply_specialization_from_json(&back, stored);
        else ok = specialization_from_json(stored, back);
        EXPECT_TRUE(ok) << type_name_of<Kind>() << ": " << stored;
        same(original, back);
        EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(stored)) << type_name_of<Kind>();
    };
    Log_Capture quiet;
    // A double holds whole numbers exactly only up to 2^53, so an id that passed through one on
    // the way could come back as a different id.
    const u64 big = GENERATED_ID_BIT | 0x1FFFFFFFFFFFFFull;  // above 2^53

    Bush bush;
    bush.bushstate = BUSH_STATE::GROWN;
    // JSON has no numeral for infinity or NaN. Such a value comes back as NaN, so the sign of the
    // cow's negative infinity further down is lost too.
    bush.growthprogress = std::numeric_limits<f32>::infinity();
    bush.material = 5;
    round_trip(bush, [](const Bush& a, const Bush& b) {
        EXPECT_EQ(a.bushstate, b.bushstate);
        EXPECT_TRUE(std::isnan(b.growthprogress));
        EXPECT_EQ(a.material, b.material);
    });
    Tree tree;
    tree.economic_producer_id = big;
    round_trip(tree, [](const Tree& a, const Tree& b) { EXPECT_EQ(a.economic_producer_id, b.economic_producer_id); });
    IronOre ore;
    ore.material = -9;
    ore.economic_producer_id = big;
    round_trip(ore, [](const IronOre& a, const IronOre& b) {
        EXPECT_EQ(a.material, b.material);
        EXPECT_EQ(a.economic_producer_id, b.economic_producer_id);
    });
    Wheat wheat;
    wheat.wheatstate = WHEAT_STATE::GROWING;
    wheat.growthprogress = 0.1f;
    round_trip(wheat, [](const Wheat& a, const Wheat& b) {
        EXPECT_EQ(a.wheatstate, b.wheatstate);
        EXPECT_EQ(a.growthprogress, b.growthprogress);
    });
    round_trip(Bed{}, [](const Bed&, const Bed& b) { EXPECT_EQ(0u, b.sleeping_fobble_id); });
    round_trip(Door{}, [](const Door&, const Door&) {});
    round_trip(Wall{}, [](const Wall&, const Wall&) {});
    round_trip(Exchange{}, [](const Exchange&, const Exchange&) {});

    Fobble fobble;
    // Quotes, a backslash and control characters must be escaped in JSON, and the name also has
    // UTF-8 characters of two and four bytes. A zero byte could not be part of this test, as jsonb
    // refuses it.
    fobble.name = "Mo \"Q\" \\ \x07 tab\t caf\xc3\xa9 \xf0\x9f\x90\x91";
    fobble.hunger = std::numeric_limits<f32>::quiet_NaN();
    fobble.speed = 3.1415927f;
    fobble.equipped_tool_id = big;
    fobble.abilities.mining = 99;
    round_trip(fobble, [](const Fobble& a, const Fobble& b) {
        EXPECT_EQ(a.name, b.name);
        EXPECT_TRUE(std::isnan(b.hunger));
        EXPECT_EQ(a.speed, b.speed);
        EXPECT_EQ(a.equipped_tool_id, b.equipped_tool_id);
        EXPECT_EQ(99, b.abilities.mining);
    });
    Cow cow;
    // jsonb keeps numbers as decimals and prints large ones without an exponent, so the reader
    // gets a long row of digits and must still arrive at the same float.
    cow.target_p = world_pos{vec2{-1.0e20f, 0.3f}};
    cow.state = COW_STATE::EATING;
    cow.eatingtimer = -std::numeric_limits<f32>::infinity();
    round_trip(cow, [](const Cow& a, const Cow& b) {
        EXPECT_EQ(a.target_p.x, b.target_p.x);
        EXPECT_EQ(a.target_p.y, b.target_p.y);
        EXPECT_EQ(a.state, b.state);
        EXPECT_TRUE(std::isnan(b.eatingtimer));
    });
    Pig pig;
    pig.state = PIG_STATE::WALKING;
    pig.eatingspeed = 2.5f;
    round_trip(pig, [](const Pig& a, const Pig& b) {
        EXPECT_EQ(a.state, b.state);
        EXPECT_EQ(a.eatingspeed, b.eatingspeed);
    });

    CraftTask craft;
    craft.workshopid = big;
    craft.craftorderid = 3;
    // The type goes out as text and must be resolved back to the same type, as the check below
    // compares the two values directly.
    craft.item_type = type_of<Bread>();
    round_trip(craft, [](const CraftTask& a, const CraftTask& b) {
        EXPECT_EQ(a.workshopid, b.workshopid);
        EXPECT_EQ(a.craftorderid, b.craftorderid);
        EXPECT_EQ(a.item_type, b.item_type);
    });
    // The item type is left unset here and comes back as Empty, so the check names that type
    // instead of comparing with the original.
    CraftHaulTask haul;
    haul.workshopid = 8;
    haul.itemamount = 6;
    round_trip(haul, [](const CraftHaulTask& a, const CraftHaulTask& b) {
        EXPECT_EQ(a.workshopid, b.workshopid);
        EXPECT_EQ(a.itemamount, b.itemamount);
        EXPECT_EQ(type_of<Empty>(), b.item_type);
    });
    ExchangeDepositTask deposit;
    deposit.haul_state = HAUL_STATE::HAULING;
    deposit.item_type_name = "Gold";
    deposit.amount = -5;
    deposit.exchangeid = big;
    round_trip(deposit, [](const ExchangeDepositTask& a, const ExchangeDepositTask& b) {
        EXPECT_EQ(a.haul_state, b.haul_state);
        EXPECT_EQ(a.item_type_name, b.item_type_name);
        EXPECT_EQ(a.amount, b.amount);
        EXPECT_EQ(a.exchangeid, b.exchangeid);
    });
    GatherTask gather;
    gather.bushid = big;
    round_trip(gather, [](const GatherTask& a, const GatherTask& b) { EXPECT_EQ(a.bushid, b.bushid); });
    HuntTask hunt;
    hunt.target = big;
    round_trip(hunt, [](const HuntTask& a, const HuntTask& b) { EXPECT_EQ(a.target, b.target); });
    SleepTask sleep;
    sleep.bedid = 4;
    sleep.target_fobble_id = big;
    round_trip(sleep, [](const SleepTask& a, const SleepTask& b) {
        EXPECT_EQ(a.bedid, b.bedid);
        EXPECT_EQ(a.target_fobble_id, b.target_fobble_id);
    });
    round_trip(WalkTask{}, [](const WalkTask&, const WalkTask&) {});
    Workshop workshop;
    workshop.type = WORKSHOP_TYPE::MILL;
    workshop.craft_progress = 0.75f;
    round_trip(workshop, [](const Workshop& a, const Workshop& b) {
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.craft_progress, b.craft_progress);
    });

    // The needed materials too.
    Tree needs = sample_tree(1, 5);
    // Slots 1 and 6 are filled but come back as rows 0 and 1, with nothing after them, so a slot
    // number does not survive storage. A negative amount is kept, whereas the sample's entry with
    // amount 0 is left out.
    needs.block.needed_materials[6] = {type_of<IronOreItem>(), -2};
    NeededMaterialsRead read = block_needed_materials_from_json(through_jsonb(block_needed_materials_to_json(&needs.block)));
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(type_of<Log>(), read.rows[0].material);
    EXPECT_EQ(4, read.rows[0].amount);
    EXPECT_EQ(type_of<IronOreItem>(), read.rows[1].material);
    EXPECT_EQ(-2, read.rows[1].amount);
    EXPECT_EQ(nullptr, read.rows[2].material);
}

}  // namespace
