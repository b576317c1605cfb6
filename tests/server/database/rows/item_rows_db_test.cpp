// The rows of item stacks against a real database: both rows written, the slot gone with its stack, the
// refusals that send nothing, what pipeline mode defers, and the chunk read with its table of holders.

#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/records.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "targets/server/database/rows/db_row_injection.h"
#include "tests/server/database/chunk_rows/chunk_rows_db_fixture.h"
#include "tests/support/log_capture.h"

#include <string>

namespace {

class Item_Rows : public Chunk_Rows_Test {
protected:
    Chunk* chunk = nullptr;  // (1, -1): tiles 32..63 x -32..-1
    chunk_group_id group = 0;

    void SetUp() override {
        Chunk_Rows_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        chunk = hydrating_chunk(chunk_key(1, -1));
        group = chunk->group->id;
    }

    // A stack on the ground of the chunk's group.
    ItemStack* place(item_id id, world_tile tile, const TypeInfo* kind = type_of<Log>()) {
        ItemStack stack = create_item_stack(kind, 7, id, 5);
        ItemSlot slot;
        slot.owner = make_chunk_group_item_owner(group);
        slot.pos = tile;
        slot.index = 3;
        if (!item_pool_add(group, stack, slot)) return nullptr;
        return get_item_raw(id);
    }
    std::string stack_row(item_id id) {
        return database().query_value("SELECT concat_ws('|', s.owner_id, t.name, s.count, s.state) FROM item_stacks s "
                                      "JOIN item_types t ON t.id = s.item_type WHERE s.id = " + std::to_string(id));
    }
    std::string slot_row(item_id id) {
        return database().query_value("SELECT concat_ws('|', owner_kind, owner_key, x, y, slot_index, state) FROM "
                                      "item_slots WHERE stack_id = " + std::to_string(id));
    }
    std::string rows_of(const std::string& table) { return database().query_value("SELECT count(*) FROM " + table); }
};

TEST_F(Item_Rows, AnUpsertWritesBothRowsAndADeleteTakesTheSlotWithTheStack) {
    ItemStack* stack = place(500, world_tile(40, -5));
    ASSERT_NE(stack, nullptr);
    stack->state = ITEM_STATE::RESERVED;
    DbWriteResult written = db_upsert_item(backend(), stack);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_FALSE(written.deferred);
    EXPECT_EQ("5|Log|7|2", stack_row(500));
    EXPECT_EQ("1|" + std::to_string(group) + "|40|-5|3|4", slot_row(500));

    // A second write updates both rows in place.
    stack->count = 9;
    ASSERT_TRUE(db_upsert_item(backend(), stack).ok);
    EXPECT_EQ("5|Log|9|2", stack_row(500));
    EXPECT_EQ("1", rows_of("item_slots"));

    ASSERT_TRUE(db_delete_item(backend(), 500).ok);
    EXPECT_EQ("0", rows_of("item_stacks"));
    EXPECT_EQ("0", rows_of("item_slots"));
}

TEST_F(Item_Rows, ARefusedStackSendsNothing) {
    ItemStack* unseeded = place(510, world_tile(41, -5), type_of<Wall>());
    ASSERT_NE(unseeded, nullptr);
    ItemStack loose = create_item_stack(type_of<Log>(), 1, 511, 5);  // in no slot
    ASSERT_TRUE(db_async_start(backend()));
    backend().frame_flush_active = true;
    const struct {
        ItemStack* stack;
        std::string error;
    } cases[] = {
        {nullptr, "upsert.item_stacks: null stack"},
        {&loose, "upsert.item_stacks: missing slot stack=511"},
        {unseeded, "upsert.item_stacks: unknown item_type Wall (not seeded)"},
    };
    for (const auto& c : cases) {
        Log_Capture log;
        DbWriteResult refused = db_upsert_item(backend(), c.stack);
        EXPECT_FALSE(refused.ok) << c.error;
        EXPECT_EQ(refused.error, c.error);
        EXPECT_TRUE(log.contains("[Error] [Database] " + c.error)) << log.text();
        EXPECT_EQ(db_async_awaited_count(backend()), 0) << c.error;
    }
    backend().frame_flush_active = false;
    // The null stack is refused outside a flush too; the others would only be marked dirty there.
    EXPECT_FALSE(db_upsert_item(backend(), nullptr).ok);
    EXPECT_TRUE(db_upsert_item(backend(), &loose).ok);
    EXPECT_EQ(backend().dirty_item_ids, std::vector<u64>{511});
    EXPECT_EQ(db_async_awaited_count(backend()), 0);
}

// Run at once, the stack goes first: a stack the server refuses sends no slot, and a refused slot leaves
// the stack's row written and reports the slot's error.
TEST_F(Item_Rows, WithoutThePipelineTheSlotFollowsOnlyAWrittenStack) {
    ASSERT_EQ("", database().exec("ALTER TABLE item_stacks ADD CONSTRAINT no_nine CHECK (count <> 9);"
                                  "ALTER TABLE item_slots ADD CONSTRAINT not_43 CHECK (x <> 43)"));
    // Placing a stack may move the pool's records: both are looked up once both are in.
    ASSERT_NE(place(530, world_tile(42, -7)), nullptr);
    ASSERT_NE(place(531, world_tile(43, -7)), nullptr);
    ItemStack* nine = get_item_raw(530);
    ItemStack* on_43 = get_item_raw(531);
    nine->count = 9;
    const struct {
        ItemStack* stack;
        std::string error;      // its start
        std::string stack_row;  // "" for none
    } cases[] = {
        {nine, "upsert.item_stacks failed: ", ""},
        {on_43, "upsert.item_slots failed: ", "5|Log|7|0"},
    };
    for (const auto& c : cases) {
        Log_Capture log(VERBOSE);
        DbWriteResult refused = db_upsert_item(backend(), c.stack);
        EXPECT_FALSE(refused.ok) << c.error;
        EXPECT_EQ(refused.error.rfind(c.error, 0), 0u) << refused.error << "\n" << log.text();
        EXPECT_EQ(stack_row(c.stack->id), c.stack_row) << c.error;
        EXPECT_EQ(database().query_value("SELECT count(*) FROM item_slots WHERE stack_id = " + std::to_string(c.stack->id)), "0");
        if (c.stack == nine) {
            EXPECT_TRUE(log.matching("item_slots").empty()) << log.text();
        }
    }
}

TEST_F(Item_Rows, PipelineModeDefersUpsertsAndSendsDeletesAtOnce) {
    ItemStack* stack = place(520, world_tile(42, -6));
    ASSERT_NE(stack, nullptr);
    ASSERT_TRUE(db_async_start(backend()));

    DbWriteResult deferred = db_upsert_item(backend(), stack);
    EXPECT_TRUE(deferred.ok && deferred.deferred);
    EXPECT_TRUE(item_persistence_is_dirty(stack));
    EXPECT_EQ(db_async_awaited_count(backend()), 0);

    backend().frame_flush_active = true;
    EXPECT_TRUE(db_upsert_item(backend(), stack).ok);
    backend().frame_flush_active = false;
    EXPECT_EQ(db_async_awaited_count(backend()), 2);
    ASSERT_TRUE(db_async_sync_frame(backend()));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ("5|Log|7|0", stack_row(520));

    ASSERT_TRUE(db_delete_item(backend(), 520).ok);
    EXPECT_EQ(db_async_awaited_count(backend()), 1);
    ASSERT_TRUE(db_async_sync_frame(backend()));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ("0", rows_of("item_slots"));
}

TEST_F(Item_Rows, AChunkReadPutsEachStackWithItsHolderOrSaysWhyNot) {
    db_inject_entity(chunk->group, DbEntityRowValues{type_of<Cow>(), 77, 0, world_pos(1300, -100), 10, ""});
    const std::string log_kind = registry_id("item_types", "Log");
    const std::string unknown = unknown_kind_id("item_types");
    // id, item_type, count, state | owner_kind, owner_key, x, y, slot_index, slot state
    struct Row {
        item_id id;
        std::string type;
        int state;
        int owner_kind;
        s64 owner_key;
        world_tile tile;
    } rows[] = {
        {601, log_kind, 0, 1, 99, {63, -1}},  // ground of another group: joins the chunk's
        {602, log_kind, 2, 1, 0, {32, -32}},  // reserved by no task of this run
        {603, log_kind, 0, 3, 77, {40, -4}},  // carried by the cow
        {604, log_kind, 0, 3, 78, {40, -4}},  // missing creature
        {605, log_kind, 0, 2, 79, {41, -4}},  // missing workshop
        {606, log_kind, 0, 5, 80, {42, -4}},  // missing exchange
        {607, log_kind, 0, 4, 81, {43, -4}},  // missing stockpile: no line
        {608, log_kind, 0, 0, 1, {44, -4}},   // no holder kind
        {609, log_kind, 0, 6, 1, {45, -4}},   // no such holder kind
        {610, unknown, 0, 1, 1, {46, -4}},    // unknown item kind
        {611, log_kind, 0, 3, -5, {47, -4}},  // negative key
        {612, log_kind, 0, 1, 1, {64, -1}},   // next chunk
    };
    for (const Row& row : rows) {
        ASSERT_EQ("", database().exec(sprint("INSERT INTO item_stacks (id, owner_id, item_type, count, state) VALUES "
                                             "(%, 5, %, 4, %); INSERT INTO item_slots VALUES (%, %, %, %, %, 2, %)",
                                             row.id, row.type, row.state, row.id, row.owner_kind, row.owner_key,
                                             row.tile.x, row.tile.y, row.state == 2 ? 2 : 1)));
    }

    Log_Capture log;
    db_read_items_for_chunk(backend(), chunk->key, nullptr, true);
    const struct {
        item_id id;
        bool loaded;
        std::string warning;
    } expected[] = {
        {601, true, ""},
        {602, true, ""},
        {603, true, ""},
        {604, false, "read.items: stack 604 references missing entity owner=78 at (40, -4); skipping."},
        {605, false, "read.items: stack 605 references missing workshop owner=79 at (41, -4); skipping."},
        {606, false, "read.items: stack 606 references missing exchange owner=80 at (42, -4); skipping."},
        {607, false, ""},
        {608, false, "read.items: stack 608 has unsupported owner kind=0 key=1 at (44, -4); skipping."},
        {609, false, "read.items: stack 609 has unsupported owner kind=6 key=1 at (45, -4); skipping."},
        {610, false, "read.items: stack 610 at (46, -4) has unknown item_type id=" + unknown + "; skipping."},
        {611, false, "read.items: stack 611 at (47, -4) has out-of-range values; skipping."},
        {612, false, ""},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(get_item_raw(e.id) != nullptr, e.loaded) << e.id;
        if (!e.warning.empty()) {
            EXPECT_TRUE(log.contains("[Warning] [Database] " + e.warning)) << e.warning << "\n" << log.text();
        }
    }
    EXPECT_EQ(log.matching("[Warning]").size(), 7u) << log.text();
    EXPECT_TRUE(log.contains(sprint("read.items ok rows=11 ")) && log.contains("chunk=(1, -1) loaded=3 skipped=8"))
        << log.text();

    ItemOwner owner;
    ASSERT_TRUE(get_item_owner(601, &owner));
    EXPECT_EQ(owner.kind, OWNER_KIND::CHUNK_GROUP);
    EXPECT_EQ(owner.key, group);
    // The reservation was a task's of an earlier run: the first read of the chunk lets go of it, and the
    // stack is written again.
    EXPECT_EQ(get_item_raw(602)->state, ITEM_STATE::NONE);
    EXPECT_TRUE(item_persistence_is_dirty(get_item_raw(602)));
    EXPECT_EQ(get_item_slot_raw(602)->state, ITEM_SLOT_STATE::OCCUPIED);
    EXPECT_EQ(get_item_slot_raw(602)->index, 2);
    ASSERT_TRUE(get_item_owner(603, &owner));
    EXPECT_EQ(owner.kind, OWNER_KIND::ENTITY);
    // Saved before the holder is looked at, so a skipped stack is not written back either; an unknown kind
    // never became a stack at all.
    for (item_id id : {601, 603, 604, 607}) EXPECT_TRUE(item_persistence_state(id, false) && item_persistence_state(id, false)->saved) << id;
    EXPECT_EQ(item_persistence_state(610, false), nullptr);
}

}  // namespace
