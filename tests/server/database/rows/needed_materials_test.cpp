// The `needed_materials` column's JSON both ways.

#include "game/object/records.h"
#include "targets/server/database/rows/db_block_rows.h"

#include "definitions/context.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace {

// A row is written when its amount is not zero and its material is neither null nor Empty. Slots
// 0, 2 and 4 each break one of these conditions and vanish. Slot 7 shows that the amount test is
// for nonzero and not for positive, as -1 is written. The kept rows close up, so slot numbers are
// not stored.
TEST(Needed_Materials, WritingKeepsOnlyRowsWithAnAmountAndANamedMaterialInOrder) {
    Wall wall;
    EXPECT_EQ("[\n]", block_needed_materials_to_json(&wall.block));
    wall.block.needed_materials[0] = {type_of<Log>(), 0};
    wall.block.needed_materials[2] = {nullptr, 3};
    wall.block.needed_materials[4] = {type_of<Empty>(), 3};
    wall.block.needed_materials[5] = {type_of<Axe>(), 2};
    wall.block.needed_materials[7] = {type_of<Log>(), -1};
    EXPECT_EQ("[\n\t{\n\t\t\"material\": \"Axe\",\n\t\t\"amount\": 2\n\t},\n\t{\n\t\t\"material\": \"Log\",\n\t\t\"amount\": -1\n\t}\n]",
              block_needed_materials_to_json(&wall.block));
    context().temporary_storage.reset();
}

// Empty text counts as no rows, while a top-level object fails even though it parses. The name
// "Nothing" reads as Empty and not as null, and the two keys may come in either order.
TEST(Needed_Materials, ReadingTable) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::pair<const TypeInfo*, s32>> rows;  // the first rows; the rest must be empty
    };
    // Nine rows with amounts 1 to 9: the read keeps the first eight, drops the ninth and still
    // reports success.
    std::string nine = "[";
    for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "{\"material\": \"Log\", \"amount\": " + std::to_string(i + 1) + "}";
    nine += "]";
    const Case cases[] = {
        {"", true, {}},
        {"[]", true, {}},
        {"not json", false, {}},
        {"{\"material\": \"Log\"}", false, {}},
        {"[{\"material\": \"Nothing\", \"amount\": 7}, {\"amount\": 2, \"material\": \"Bread\"}]", true,
         {{type_of<Empty>(), 7}, {type_of<Bread>(), 2}}},
        {nine, true, {{type_of<Log>(), 1}, {type_of<Log>(), 2}, {type_of<Log>(), 3}, {type_of<Log>(), 4},
                      {type_of<Log>(), 5}, {type_of<Log>(), 6}, {type_of<Log>(), 7}, {type_of<Log>(), 8}}},
    };
    Log_Capture quiet;
    for (const Case& c : cases) {
        NeededMaterialsRead read = block_needed_materials_from_json(c.text);
        EXPECT_EQ(c.ok, read.ok) << c.text;
        // The loop runs over what was read, so slots past the expected rows are checked for null
        // and 0.
        for (std::size_t i = 0; i < read.rows.size(); ++i) {
            const TypeInfo* material = i < c.rows.size() ? c.rows[i].first : nullptr;
            s32 amount = i < c.rows.size() ? c.rows[i].second : 0;
            EXPECT_EQ(material, read.rows[i].material) << c.text << " row " << i;
            EXPECT_EQ(amount, read.rows[i].amount) << c.text << " row " << i;
        }
    }
    context().temporary_storage.reset();
}

}  // namespace
