// What the start-up load brings back besides accounts and claims, against a real database with rows from
// the server's own writers: the tasks with their queues and trees, the stockpiles with their grids, the
// reservations that did not survive the restart, and the load's reset mode.

#include "game/chunk/chunk_claims.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/kinds.h"
#include "game/player/authoritative_players.h"
#include "game/player_contract/player_contract_table.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "targets/server/database/rows/db_player_contract_rows.h"
#include "targets/server/database/rows/db_row_injection.h"
#include "targets/server/database/rows/db_stockpile_rows.h"
#include "targets/server/database/rows/db_task_rows.h"
#include "targets/server/database/startup/db_id_watermarks.h"
#include "targets/server/runtime_state.h"
#include "tests/server/database/chunk_rows/chunk_rows_db_fixture.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>

#include <limits>
#include <map>
#include <sstream>
#include <string>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Several SQL strings below write these ids as the literals 5 and 6, so changing a value here
// means changing those strings too.
constexpr player_id ANN = 5;
constexpr player_id BEN = 6;

// The tests store rows through the server's writers, or change them with plain SQL where no writer
// would produce the wanted row. Most then empty memory and call the readers. Players, tasks,
// stockpiles, contracts and claims live in process-wide state, so whatever a test leaves there
// would reach the next one.
class Persistent_Load : public Chunk_Rows_Test {
protected:
    void SetUp() override {
        Chunk_Rows_Test::SetUp();
        // A skip or a failed ASSERT in the base only returns from the base's SetUp. Without this
        // check the lines below would go on to use a database that may not be there.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ("", database().add_account(BEN, "ben"));
        for (player_id id : {ANN, BEN}) {
            Player player;
            init_player_defaults(&player);
            player.id = id;
            player.task_manager = new TaskManager;
            init_task_manager(player.task_manager);
            // The map gets a copy of the player, and the copy holds the same TaskManager pointer.
            // The manager must therefore not be released with the local variable, as the map's
            // entry goes on using it.
            authoritative_players[id] = player;
        }
        reset_item_reservation_release();
    }
    // GoogleTest calls this even when SetUp skipped or failed, so the resets must cope with state
    // that was never filled. SetUp overwrites just the two players' entries and leaves stockpiles,
    // contracts and claims alone, which is why they are emptied here.
    void TearDown() override {
        deinit_authoritative_players();
        reset_authoritative_stockpiles();
        reset_player_contracts();
        reset_home_chunk_claims();
        Chunk_Rows_Test::TearDown();
    }

    // There is no null check: the id must be in authoritative_players, and a test that empties
    // that map has to load the players again before it calls this.
    static TaskManager* manager(player_id id) { return get_player(id)->task_manager; }

    // A task of the kind stored for the owner with the id, parent and state given, and written by its writer.
    template <class Kind>
    Kind* stored(task_id id, player_id owner, task_id parent = 0, TASK_STATE state = TASK_STATE::QUEUED,
                 bool queued = true) {
        // The location is derived from the id, so task 15 lies at (15, -3). Tests that care about
        // the place, such as those for stockpile hauls, build their task by hand instead.
        Kind task{};
        task.task.id = id;
        task.task.owner_id = owner;
        task.task.parent_id = parent;
        task.task.state = state;
        task.task.location = world_tile(static_cast<s64>(id), -3);
        // Storage keeps its own copy of the task, so from here on the work goes through the kept
        // pointer and the local one is done with.
        Kind* kept = task_add_to_storage(manager(owner), task);
        EXPECT_NE(nullptr, kept) << id;
        if (!kept) return nullptr;
        // The task has to be in its queue or in its parent's children before it is written,
        // because the row's order_index is its place in that list. Appending 15, 30 and 20 gives
        // them places 0, 1 and 2.
        if (parent == 0 && queued) task_queue_append(manager(owner), id);
        if (parent != 0) {
            // A parent that is not in memory is passed over without a failure, and the child then
            // belongs to no list. Tests must store parents before their children.
            if (Task* up = get_task(parent)) up->children.push_back(id);
        }
        DbWriteResult written = db_upsert_task(backend(), &kept->task);
        EXPECT_TRUE(written.ok) << written.error;
        return kept;
    }

    // Memory forgets every task, as a new process would.
    static void forget_tasks() {
        for (auto& [id, player] : authoritative_players) {
            (void)id;
            // The TaskManager object itself stays and is set up afresh, so the players' pointers
            // remain valid. Task pointers taken earlier, such as those stored() returned, belong
            // to the old storage and must not be used after this. The rows in the database are not
            // touched.
            deinit_task_manager(player.task_manager);
            player.task_manager->taskqueue.clear();
            init_task_manager(player.task_manager);
        }
    }

    // One word for each row, as id:parent:state:fobble:order, sorted by id, with 0 for a NULL
    // parent or fobble and an empty string for an empty table. For example 51:50:2:0:1 is task 51
    // under task 50, state 2 (ASSIGNED), no fobble, second among its siblings.
    std::string task_rows() {
        return database().query_value(
            "SELECT coalesce(string_agg(id || ':' || coalesce(parent_id, 0) || ':' || state || ':' || "
            "coalesce(assigned_fobble_id, 0) || ':' || order_index, ' ' ORDER BY id), '') FROM tasks");
    }
    std::string unknown_task_kind() { return unknown_kind_id("task_types"); }
};

TEST_F(Persistent_Load, AnEmptyTableLoadsNothingAndSaysSo) {
    Log_Capture capture;
    DbTasksRead read = db_read_tasks(backend());
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(0, read.loaded);
    EXPECT_TRUE(capture.contains("[Info] [Tasks] Loaded 0 active tasks from the database (0 skipped, 0 requeued)."))
        << capture.text();
}

TEST_F(Persistent_Load, QueuesAndChildrenComeBackInStoredOrderAndWorkersLetGo) {
    // Ann's queue: 15, 30, 20 written in that order (ids against the order after the first, so the rows'
    // order is the stored place and not the id). 35 was assigned, so it left the queue and is stored at
    // place 0, beside 15.
    stored<GatherTask>(15, ANN);
    stored<GatherTask>(30, ANN);
    stored<GatherTask>(20, ANN);
    stored<GatherTask>(35, ANN, 0, TASK_STATE::RUNNING, false);
    BuildTask* build = stored<BuildTask>(50, BEN);
    stored<BuildsiteHaulTask>(53, BEN, 50);
    stored<BuildsiteHaulTask>(51, BEN, 50, TASK_STATE::ASSIGNED);
    stored<BuildsiteHaulTask>(52, BEN, 50);
    ASSERT_NE(nullptr, build);
    // This pins what the writers stored before the load is tried. Tasks 15 and 35 share place 0,
    // which makes the load break the tie by id, and the children's places 0, 1, 2 belong to 53,
    // 51, 52, so sorting by id alone would give a different order.
    ASSERT_EQ("15:0:1:0:0 20:0:1:0:2 30:0:1:0:1 35:0:3:0:0 50:0:1:0:0 51:50:2:0:1 52:50:1:0:2 53:50:1:0:0", task_rows());
    forget_tasks();

    Log_Capture capture;
    DbTasksRead read = db_read_tasks(backend());
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(8, read.loaded);
    // The assigned root sorts after the lower id of place 0 and before the higher places.
    EXPECT_THAT(manager(ANN)->taskqueue, ElementsAre(15, 35, 30, 20));
    EXPECT_THAT(manager(BEN)->taskqueue, ElementsAre(50));
    EXPECT_THAT(get_task(50)->children, ElementsAre(53, 51, 52));
    // Task 35 was RUNNING and 51 ASSIGNED. Both come back QUEUED with no worker, whether they are
    // a root or a child.
    for (task_id id : {35, 51}) {
        EXPECT_EQ(TASK_STATE::QUEUED, get_task(id)->state) << id;
        EXPECT_EQ(0u, get_task(id)->assigned_fobble_id) << id;
    }
    EXPECT_TRUE(capture.contains("[Info] [Tasks] read.tasks: requeue task 35 type=GatherTask from state=RUNNING "
                                 "assigned_fobble=0"))
        << capture.text();
    // In the rebuilt queue 35 stands second, so its row moves from place 0 to place 1. Tasks 30
    // and 20 now stand third and fourth in memory, but their rows keep the places 1 and 2, since
    // they were not requeued and so are not written.
    EXPECT_TRUE(capture.contains("Loaded 8 active tasks from the database (0 skipped, 2 requeued)."));
    // The requeued rows, and only they, are written again: QUEUED, at their place in the rebuilt lists.
    EXPECT_EQ("15:0:1:0:0 20:0:1:0:2 30:0:1:0:1 35:0:1:0:1 50:0:1:0:0 51:50:1:0:1 52:50:1:0:2 53:50:1:0:0", task_rows());
    // Task 20 was only read while 35 and 51 were read and rewritten. All three must count as saved
    // afterwards, as each has a row in the table.
    for (task_id id : {20, 35, 51}) EXPECT_TRUE(task_persistence_state(id, false)->saved) << id;
}

// Deletion reaches a whole subtree: once a row is refused, its children have no parent in memory
// and go too, level by level. A refused row itself is deleted when it is finished or orphaned, but
// stays when its kind is unknown.
TEST_F(Persistent_Load, FinishedRowsAndOrphansAreDeletedWithTheirSubtrees) {
    // A finished parent with a queued child: both go, from the table and from memory.
    stored<BuildTask>(10, ANN, 0, TASK_STATE::COMPLETED);
    stored<BuildsiteHaulTask>(11, ANN, 10);
    // A parent of a kind this server does not know stays stored; its requeued child and the child's own
    // children are deleted, deepest first in the rows' order (ids fall with depth), none written back.
    stored<GatherTask>(30, BEN);
    stored<BuildsiteHaulTask>(29, BEN, 30, TASK_STATE::ASSIGNED);
    stored<BuildsiteHaulTask>(28, BEN, 29);
    stored<BuildsiteHaulTask>(27, BEN, 28);
    const std::string mystery = unknown_task_kind();
    // The kind is changed by SQL because the writer can store only kinds the server knows. The
    // children's rows still point at 30, so the table itself is consistent and the parent is
    // missing only in memory.
    ASSERT_EQ("", database().exec("UPDATE tasks SET task_type = " + mystery + " WHERE id = 30"));
    forget_tasks();

    Log_Capture capture;
    DbTasksRead read = db_read_tasks(backend());
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(0, read.loaded);
    EXPECT_EQ("30:0:1:0:0", task_rows());
    // Both the task and its persistence state must be gone. Passing false looks the state up
    // without making one, so the check does not create what it is looking for.
    for (task_id id : {10, 11, 27, 28, 29, 30}) {
        EXPECT_EQ(nullptr, get_task(id)) << id;
        EXPECT_EQ(nullptr, task_persistence_state(id, false)) << id;
    }
    EXPECT_THAT(manager(ANN)->taskqueue, IsEmpty());
    EXPECT_THAT(manager(BEN)->taskqueue, IsEmpty());
    EXPECT_EQ(0, manager(ANN)->tasks->count + manager(BEN)->tasks->count);
    EXPECT_TRUE(capture.contains("[Warning] [Tasks] read.tasks: deleting inactive persisted task 10 type=BuildTask "
                                 "state=COMPLETED."))
        << capture.text();
    EXPECT_TRUE(capture.contains("[Warning] [Tasks] read.tasks: task 11 missing parent 10; deleting row."));
    EXPECT_TRUE(capture.contains("[Warning] [Tasks] read.tasks: task 30 has unknown task_type id=" + mystery + "; skipping."));
    EXPECT_TRUE(capture.contains("[Warning] [Tasks] read.tasks: task 29 missing parent 30; deleting row."));
    // Task 29 was set back to QUEUED before its missing parent was noticed. Writing it back after
    // its row was deleted would revive it or fail, so no such write may be tried.
    EXPECT_FALSE(capture.contains("failed to persist"));
    // The two counts overlap. All six rows are skipped, and 29 is also counted as requeued,
    // because its state was reset before it was dropped as an orphan.
    EXPECT_TRUE(capture.contains("Loaded 0 active tasks from the database (6 skipped, 1 requeued).")) << capture.text();
}

// A row is refused when its id, state, kind or member text cannot be used, and the load still
// succeeds with the others. Missing member text is no such error: NULL and {} both give a task
// with default members, so 70 and 71 load.
TEST_F(Persistent_Load, RowsThatCannotBeTasksAreSkippedAndKeepTheirIds) {
    stored<BuildTask>(70, ANN);
    stored<GatherTask>(71, ANN);
    stored<GatherTask>(72, BEN);
    stored<GatherTask>(73, BEN);
    stored<GatherTask>(74, BEN);
    stored<GatherTask>(9000, BEN);
    const std::string mystery = unknown_task_kind();
    // Ann's build loses its members (NULL text), Ben's rows break one rule each.
    ASSERT_EQ("", database().exec("UPDATE tasks SET data = NULL WHERE id = 70;"
                                  "UPDATE tasks SET data = '{}' WHERE id = 71;"
                                  "UPDATE tasks SET state = 300 WHERE id = 72;"
                                  "UPDATE tasks SET state = 0 WHERE id = 73;"
                                  "UPDATE tasks SET data = '{\"bushid\": \"many\"}' WHERE id = 74;"
                                  "UPDATE tasks SET task_type = " + mystery + " WHERE id = 9000;"
                                  "INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y) "
                                  "SELECT -5, task_type, 6, 1, 0, 0 FROM tasks WHERE id = 72"));
    forget_tasks();

    Log_Capture capture;
    DbTasksRead read = db_read_tasks(backend());
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(2, read.loaded);
    ASSERT_NE(nullptr, get_task(70));
    EXPECT_EQ(0u, task_as<BuildTask>(get_task(70))->blockid);
    ASSERT_NE(nullptr, get_task(71));
    // State 300 and id -5 fail the range check, while state 0 passes it and is refused later as
    // NONE, with a line of its own. The text "many" stands where a number belongs, so it fails in
    // the subtype's members and not as broken JSON.
    const struct {
        std::string line;
    } skipped[] = {
        {"read.tasks: task 72 has out-of-range values; skipping."},
        {"read.tasks: task -5 has out-of-range values; skipping."},
        {"read.tasks: task 73 type=GatherTask has invalid active state=NONE; skipping."},
        {"read.tasks: invalid subtype JSON for task 74 type=GatherTask; skipping."},
        {"read.tasks: task 9000 has unknown task_type id=" + mystery + "; skipping."},
    };
    for (const auto& s : skipped) EXPECT_TRUE(capture.contains("[Warning] [Tasks] " + s.line)) << s.line << capture.text();
    EXPECT_TRUE(capture.contains("(5 skipped, 0 requeued)")) << capture.text();
    // Every skipped row stays; the next task id goes past the highest of them.
    EXPECT_EQ("7", database().query_value("SELECT count(*) FROM tasks"));
    // The watermark has to come from the table and not from the loaded tasks. Those end at 71, and
    // counting on from there would in time give a new task an id that a skipped row still holds,
    // such as 9000.
    ASSERT_TRUE(db_initialize_application_ids(backend(), server_runtime_state).ok);
    EXPECT_GT(server_runtime_state.next_task_id.peek(), 9000u);
}

TEST_F(Persistent_Load, StockpilesComeBackWithTheirStoredSlotsRecounted) {
    // 3 x 2 from (40, -10): slots at x 40..42, y -10..-9; `end` (43, -8) lies outside.
    Stockpile pile;
    pile.id = 7;
    pile.owner_id = ANN;
    pile.start = world_tile(40, -10);
    pile.end = world_tile(43, -8);
    // Seven is wrong on purpose: the grid has six slots and the rows below fill four of them, so a
    // load that trusted the stored count would be caught.
    pile.current = 7;
    pile.capacity = 6;
    init_stockpile_slots(&pile);
    ASSERT_TRUE(db_upsert_stockpile(backend(), &pile).ok);
    // The copy takes over the other pile's count of 7 as well. With start and end at the same x it
    // has no slots, so the load must bring that count down to 0.
    Stockpile flat = pile;
    flat.id = 8;
    flat.end = world_tile(40, -8);  // no width
    ASSERT_TRUE(db_upsert_stockpile(backend(), &flat).ok);

    auto slot = [](world_tile tile, item_id item, ITEM_SLOT_STATE state) {
        ItemSlot made;
        made.pos = tile;
        made.stack_id = item;
        made.state = state;
        return made;
    };
    // Four rows lie inside and three outside: (43, -10) is on the end column, (40, -8) on the end
    // row and (39, -9) left of the start. The end corner is exclusive, so the first two miss by
    // exactly one tile.
    for (const ItemSlot& s : {slot({40, -10}, 900, ITEM_SLOT_STATE::OCCUPIED), slot({42, -9}, 901, ITEM_SLOT_STATE::OCCUPIED),
                              slot({41, -10}, 0, ITEM_SLOT_STATE::RESERVED), slot({41, -9}, 0, ITEM_SLOT_STATE::RESERVED),
                              slot({43, -10}, 0, ITEM_SLOT_STATE::RESERVED), slot({40, -8}, 0, ITEM_SLOT_STATE::RESERVED),
                              slot({39, -9}, 0, ITEM_SLOT_STATE::RESERVED)}) {
        ASSERT_TRUE(db_upsert_stockpile_slot(backend(), 7, s).ok);
    }
    ASSERT_TRUE(db_upsert_stockpile_slot(backend(), 8, slot({40, -10}, 0, ITEM_SLOT_STATE::RESERVED)).ok);
    // The foreign key has to go first, as the database would otherwise refuse a slot row for
    // stockpile 99, which does not exist.
    ASSERT_EQ("", database().exec("ALTER TABLE stockpile_slots DROP CONSTRAINT stockpile_slots_stockpile_id_fkey;"
                                  "INSERT INTO stockpile_slots VALUES (99, 1, 1, 0, 2)"));
    // One haul still means to fill (41, -9) with its stack. Another, stored before hauls kept their stack,
    // names (41, -10) but none: it can never deliver, so it holds nothing.
    StockpileHaulTask haul{};
    haul.task.id = 60;
    haul.task.owner_id = ANN;
    haul.task.state = TASK_STATE::QUEUED;
    haul.task.location = world_tile(41, -9);
    haul.itemid = 905;
    haul.stockpileid = 7;
    ASSERT_NE(nullptr, task_add_to_storage(manager(ANN), haul));
    ASSERT_TRUE(db_upsert_task(backend(), get_task(60)).ok);
    StockpileHaulTask stackless = haul;
    stackless.task.id = 62;
    stackless.task.location = world_tile(41, -10);
    stackless.itemid = 0;
    ASSERT_NE(nullptr, task_add_to_storage(manager(ANN), stackless));
    ASSERT_TRUE(db_upsert_task(backend(), get_task(62)).ok);
    forget_tasks();

    Log_Capture capture;
    ASSERT_TRUE(db_read_stockpiles(backend()).ok);
    // Slots are indexed row by row from the start corner: (y + 10) * 3 + (x - 40). So (41, -10) is
    // slot 1, (41, -9) is slot 4 and (42, -9) is slot 5. The count of 4 is two occupied slots plus
    // two reserved ones, as a reservation takes up room too.
    Stockpile* loaded = get_stockpile(7);
    ASSERT_NE(nullptr, loaded);
    ASSERT_EQ(6u, loaded->item_slots.slots.size());
    EXPECT_EQ(4, loaded->current);
    EXPECT_EQ(6, loaded->capacity);
    EXPECT_EQ(900u, loaded->item_slots.slots[0].stack_id);
    EXPECT_EQ(ITEM_SLOT_STATE::RESERVED, loaded->item_slots.slots[1].state);
    EXPECT_EQ(901u, loaded->item_slots.slots[5].stack_id);
    EXPECT_EQ(5, loaded->item_slots.slots[5].index);
    // The slot knows its stack's id from the row, but the stack is not in memory yet, so there is
    // no pool index. This turns into a real index once the chunk's items are read.
    EXPECT_EQ(-1, loaded->item_slots.slots[5].pool_index);
    EXPECT_EQ(0, get_stockpile(8)->current);
    EXPECT_TRUE(get_stockpile(8)->item_slots.slots.empty());
    EXPECT_GE(next_stockpile_id, 9u);
    EXPECT_TRUE(stockpile_persistence_state(7, false)->saved);
    // The recount reaches the rows too: 7 becomes 4 for the first pile and 0 for the flat one.
    EXPECT_EQ("4", database().query_value("SELECT \"current\" FROM stockpiles WHERE id = 7"));
    EXPECT_EQ("0", database().query_value("SELECT \"current\" FROM stockpiles WHERE id = 8"));
    EXPECT_TRUE(capture.contains("[Warning] [Database] read.stockpile_slots: slot references missing stockpile id=99; "
                                 "skipping."))
        << capture.text();
    // The stacks the slots name come back with their chunk, not before: that they are not in memory yet is
    // no news, and the reserved empty slots and the dropped ones say nothing either.
    EXPECT_EQ(1u, capture.matching("[Warning]").size()) << capture.text();

    // Once the tasks are in, the reservation that no haul holds goes; the haul's stays.
    ASSERT_TRUE(db_read_tasks(backend()).ok);
    // This must run after the tasks are read. Before that no haul would be in memory and (41, -9)
    // would look just as unclaimed as (41, -10). Here haul 60 keeps its slot, and the one that
    // stackless haul 62 names is freed.
    EXPECT_EQ(1, db_release_unclaimed_stockpile_reservations(backend()));
    EXPECT_EQ(ITEM_SLOT_STATE::NONE, loaded->item_slots.slots[1].state);
    EXPECT_EQ(ITEM_SLOT_STATE::RESERVED, loaded->item_slots.slots[4].state);
    EXPECT_EQ(3, loaded->current);
    EXPECT_EQ("3", database().query_value("SELECT \"current\" FROM stockpiles WHERE id = 7"));
    // The freed slot's row is gone, and so are the three rows outside the rectangle. What remains
    // is two occupied slots (state 4) and one reserved (state 2), which matches the count of 3.
    EXPECT_EQ("40,-10,4 41,-9,2 42,-9,4",
              database().query_value("SELECT string_agg(x || ',' || y || ',' || state, ' ' ORDER BY y, x) FROM "
                                     "stockpile_slots WHERE stockpile_id = 7"));
    // A second call finds nothing, so repeating the release does no harm to the reservation that a
    // haul still holds.
    EXPECT_EQ(0, db_release_unclaimed_stockpile_reservations(backend()));

    // The stacks come back with their chunk and take their places in the grid.
    Chunk* chunk = hydrating_chunk(chunk_key(1, -1));
    for (item_id id : {900, 901}) {
        const world_tile tile = id == 900 ? world_tile(40, -10) : world_tile(42, -9);
        // The item's own slot row names stockpile 7, the tile and the grid index, 0 for stack 900
        // and 5 for 901. The index is computed from the loaded grid so that both sides agree on
        // the place.
        ASSERT_EQ("", database().exec(sprint("INSERT INTO item_stacks (id, owner_id, item_type, count, state) VALUES "
                                             "(%, 5, %, 3, 0); INSERT INTO item_slots VALUES (%, 4, 7, %, %, %, 4)",
                                             id, registry_id("item_types", "Log"), id, tile.x, tile.y,
                                             stockpile_slot_index(loaded, tile))));
    }
    db_read_items_for_chunk(backend(), chunk->key, nullptr, true);
    EXPECT_EQ(0, db_check_stockpile_slots_for_chunk(chunk->key));
    for (std::size_t index : {0u, 5u}) {
        const ItemSlot& filled = loaded->item_slots.slots[index];
        EXPECT_EQ(ITEM_SLOT_STATE::OCCUPIED, filled.state) << index;
        EXPECT_GE(filled.pool_index, 0) << index;
        EXPECT_EQ(filled.stack_id, index == 0 ? 900u : 901u);
        ASSERT_NE(nullptr, get_item_raw(filled.stack_id));
    }
    // The two slots were already counted as occupied when the grid was read, so the arrival of
    // their stacks must not count them again.
    EXPECT_EQ(3, loaded->current);
}

// Pile n covers x from 3n up to but not including 3n + 2. Pile 12 gets a slot at 37, which is
// inside 36..37, so its count rises to 1. Pile 20 has one at 61, inside, and one at 62, outside,
// so its count falls from 2 to 1. The format string has one argument, which fills the first %, and
// the later one in n % 10 must stay SQL's modulo.
TEST_F(Persistent_Load, TheStartRewritesOnlyTheRowsWhoseCountTheSlotsChanged) {
    // Three hundred stockpiles of 2 x 1 tiles whose stored count is right, and among them four whose count
    // the stored slots contradict (too high, too low, negative, one slot row outside the rectangle).
    ASSERT_EQ("", database().exec(sprint(
                      "INSERT INTO stockpiles (id, owner_id, start_x, start_y, end_x, end_y, \"current\", capacity) "
                      "SELECT n, %, n * 3, 0, n * 3 + 2, 1, CASE WHEN n % 10 = 0 THEN 1 ELSE 0 END, 2 "
                      "FROM generate_series(1, 300) AS n;"
                      "INSERT INTO stockpile_slots (stockpile_id, x, y, item_id, state) "
                      "SELECT n, n * 3 + 1, 0, 0, 4 FROM generate_series(10, 300, 10) AS n;"
                      "UPDATE stockpiles SET \"current\" = 2 WHERE id = 11;"
                      "INSERT INTO stockpile_slots VALUES (12, 37, 0, 0, 4);"
                      "UPDATE stockpiles SET \"current\" = -5 WHERE id = 13;"
                      "INSERT INTO stockpile_slots VALUES (20, 62, 0, 0, 4);"
                      "UPDATE stockpiles SET \"current\" = 2 WHERE id = 20",
                      ANN)));
    // A row's xmin is the transaction that last wrote it: a row written again, even with the same values,
    // gets a new one.
    const auto rows = [&] {
        return database().query_value("SELECT string_agg(id || ':' || \"current\" || ':' || xmin, ' ' ORDER BY id) "
                                      "FROM stockpiles");
    };
    const std::string before = rows();
    ASSERT_TRUE(db_read_stockpiles(backend()).ok);
    const std::string after = rows();

    std::map<std::string, std::string> was, is;
    // Each word is split at its first colon, so the key is the id and the value is the count with
    // the xmin. A difference in either one marks the row as written.
    for (auto [text, into] : {std::pair{&before, &was}, std::pair{&after, &is}}) {
        std::istringstream words(*text);
        for (std::string word; words >> word;) (*into)[word.substr(0, word.find(':'))] = word.substr(word.find(':') + 1);
    }
    ASSERT_EQ(300u, is.size());
    std::vector<std::string> rewritten;
    // The map sorts ids as text, not as numbers. For 11, 12, 13 and 20 the two orders agree, but
    // an expected id such as 9 would come after 20.
    for (const auto& [id, now] : is)
        if (now != was.at(id)) rewritten.push_back(id + ":" + now.substr(0, now.find(':')));
    EXPECT_THAT(rewritten, ElementsAre("11:0", "12:1", "13:0", "20:1")) << "only the contradicted rows, with the slots' count";
    // Memory and table are compared, also for piles that were right from the start. Only the first
    // character of the stored count is taken, which is enough because a 2 x 1 pile holds at most
    // 2.
    for (stockpile_id id : {10u, 11u, 12u, 13u, 20u, 30u, 31u})
        EXPECT_EQ(sprint("%", get_stockpile(id)->current), is.at(sprint("%", id)).substr(0, 1)) << id;

    // A second start finds nothing to write.
    reset_authoritative_stockpiles();
    // Memory is emptied first so that this read starts as the first one did. Comparing the whole
    // text includes each xmin, so even a rewrite with equal values would show.
    ASSERT_TRUE(db_read_stockpiles(backend()).ok);
    EXPECT_EQ(after, rows());
}

// The size is checked before a grid is made, as a single stored row could otherwise ask for memory
// for 10^18 slots. A refused pile is left out of memory while its rows stay as they are, and the
// piles beside it load as usual.
TEST_F(Persistent_Load, AStoredStockpileLargerThanAnyCommandMakesIsRefusedAndLeftInItsRow) {
    struct Case {
        const char* what;
        stockpile_id id;
        world_tile start;
        world_tile end;
        bool loads;
    };
    const s64 far = 1000000000;
    const s64 most = std::numeric_limits<s64>::max();
    // Case 21 is over the limit by one tile. In case 22 the width itself does not fit in an s64,
    // so the check must not rely on a plain subtraction or product. Case 23 is 32 x 32, or 1024
    // tiles, and must pass. In case 24 the end lies before the start, which leaves no tiles and is
    // not an error.
    const Case cases[] = {
        {"10^9 x 10^9", 20, {0, 0}, {far, far}, false},
        {"one tile wide, too long", 21, {0, 0}, {1, AREA_COMMAND_MAX_TILES + 1}, false},
        {"corners at the ends of the range", 22, {-most - 1, -most - 1}, {most, most}, false},
        {"the largest area a command reaches", 23, {0, 0}, {32, 32}, true},
        {"corners the wrong way round: no grid", 24, {far, far}, {0, 0}, true},
    };
    for (const Case& c : cases) {
        Stockpile row;
        row.id = c.id;
        row.owner_id = ANN;
        row.start = c.start;
        row.end = c.end;
        ASSERT_TRUE(db_upsert_stockpile(backend(), &row).ok) << c.what;
        // Each pile gets one slot row at its start corner, so the test also sees what happens to
        // the slots of a pile that was refused.
        ItemSlot slot;
        slot.pos = c.start;
        slot.state = ITEM_SLOT_STATE::RESERVED;
        ASSERT_TRUE(db_upsert_stockpile_slot(backend(), c.id, slot).ok) << c.what;
    }
    Log_Capture capture;
    ASSERT_TRUE(db_read_stockpiles(backend()).ok);
    for (const Case& c : cases) {
        Stockpile* loaded = get_stockpile(c.id);
        EXPECT_EQ(c.loads, loaded != nullptr) << c.what;
        if (loaded) {
            EXPECT_LE(loaded->item_slots.slots.size(), static_cast<std::size_t>(AREA_COMMAND_MAX_TILES)) << c.what;
        } else {
            // One line for the stockpile, none for its slot; the rows stay for an operator to look at.
            EXPECT_EQ(1u, capture.matching(sprint("stockpile % spans", c.id)).size()) << capture.text();
            EXPECT_EQ("1", database().query_value(sprint("SELECT count(*) FROM stockpiles WHERE id = %", c.id))) << c.what;
            EXPECT_EQ("1", database().query_value(sprint("SELECT count(*) FROM stockpile_slots WHERE stockpile_id = %",
                                                         c.id)))
                << c.what;
        }
    }
    // Three refused piles give three warnings. The slot of pile 24 lies outside any grid and is
    // dropped without a line.
    EXPECT_EQ(3u, capture.matching("[Warning]").size()) << capture.text();
    EXPECT_TRUE(capture.contains(sprint("[Warning] [Database] read.stockpiles: stockpile 20 spans % to %, larger than any "
                                        "area command; not loaded.",
                                        world_tile(0, 0), world_tile(far, far))))
        << capture.text();
    // A refused id is never handed out again: a new stockpile would overwrite the row left in place.
    EXPECT_GE(next_stockpile_id, 25u);
}

TEST_F(Persistent_Load, AFirstHydrationLetsGoOfReservationsNoLoadedTaskHolds) {
    Chunk* chunk = hydrating_chunk(chunk_key(1, -1));
    // Stack 702 is carried by this Fobble, so the Fobble has to be in the chunk before the items
    // are read. The Exchange below is put in place first for the same reason, as the holder of
    // stack 703.
    db_inject_entity(chunk->group, DbEntityRowValues{type_of<Fobble>(), 77, ANN, world_pos(1300, -100), 10, ""});
    Exchange market{};
    market.block.id = 300;
    market.block.pos = world_tile(50, -20);
    ASSERT_TRUE(kind_storage_add(&chunk->blocks, market));
    register_block_chunk(300, chunk->key);
    // A deposit, a stockpile haul and a meal still to come keep the stacks they name.
    ExchangeDepositTask deposit{};
    // The three tasks are put in memory and not in the database, because the release looks for
    // claims among the loaded tasks.
    deposit.task.id = 61;
    deposit.task.owner_id = ANN;
    deposit.task.state = TASK_STATE::QUEUED;
    deposit.itemid = 704;
    deposit.exchangeid = 300;
    ASSERT_NE(nullptr, task_add_to_storage(manager(ANN), deposit));
    StockpileHaulTask haul{};
    haul.task.id = 62;
    haul.task.owner_id = ANN;
    haul.task.state = TASK_STATE::QUEUED;
    haul.itemid = 705;
    haul.stockpileid = 7;
    ASSERT_NE(nullptr, task_add_to_storage(manager(ANN), haul));
    EatTask meal{};
    meal.task.id = 63;
    meal.task.owner_id = ANN;
    meal.task.state = TASK_STATE::QUEUED;
    meal.itemid = 706;
    meal.target_fobble_id = 77;
    ASSERT_NE(nullptr, task_add_to_storage(manager(ANN), meal));
    const std::string bread_kind = registry_id("item_types", "Bread");

    const std::string log_kind = registry_id("item_types", "Log");
    const std::string axe_kind = registry_id("item_types", "Axe");
    // All six stacks are stored as reserved. No task names 701, 702 or 703, but 703 stays reserved
    // because the Exchange holds it. The other three lie on the ground like 701 and differ from it
    // only in that a task names them.
    const struct {
        item_id id;
        std::string kind;
        int owner_kind;
        s64 owner_key;
        world_tile tile;
        bool stays_reserved;
    } rows[] = {
        {701, log_kind, 1, 1, {40, -4}, false},   // on the ground
        {702, axe_kind, 3, 77, {40, -4}, false},  // carried by the Fobble
        {703, log_kind, 5, 300, {50, -20}, true}, // exchange custody
        {704, log_kind, 1, 1, {41, -4}, true},    // the deposit's stack
        {705, log_kind, 1, 1, {42, -4}, true},    // the haul's stack
        {706, bread_kind, 1, 1, {43, -4}, true},  // the meal
    };
    for (const auto& row : rows) {
        ASSERT_EQ("", database().exec(sprint("INSERT INTO item_stacks (id, owner_id, item_type, count, state) VALUES "
                                             "(%, 5, %, 1, 2); INSERT INTO item_slots VALUES (%, %, %, %, %, 0, 4)",
                                             row.id, row.kind, row.id, row.owner_kind, row.owner_key, row.tile.x,
                                             row.tile.y)));
    }
    Log_Capture capture(VERY_VERBOSE);  // the read's summary is a per-statement line
    db_read_items_for_chunk(backend(), chunk->key, nullptr, true);
    for (const auto& row : rows) {
        ItemStack* stack = get_item_raw(row.id);
        ASSERT_NE(nullptr, stack) << row.id;
        EXPECT_EQ(row.stays_reserved ? ITEM_STATE::RESERVED : ITEM_STATE::NONE, stack->state) << row.id;
        // A released stack no longer matches its row and must be dirty, or the flush would pass it
        // by and the reservation would return at the next start. A stack that kept its state must
        // not be dirty, as there is nothing to write.
        EXPECT_EQ(!row.stays_reserved, item_persistence_is_dirty(stack)) << row.id;
    }
    EXPECT_TRUE(capture.contains("reservations_released=2")) << capture.text();

    // The next flush rewrites the two rows.
    ASSERT_TRUE(db_async_start(backend()));
    db_flush_frame();
    // The flush goes through the asynchronous writer, so the query below could run ahead of the
    // two updates without this wait.
    ASSERT_TRUE(db_async_drain(backend()));
    EXPECT_EQ("701:0 702:0 703:2 704:2 705:2 706:2",
              database().query_value("SELECT string_agg(id || ':' || state, ' ' ORDER BY id) FROM item_stacks"));
}

TEST_F(Persistent_Load, TheLoadReadsContractsStockpilesAndTasksAndItsResetKeepsOnlyTheDatabase) {
    PlayerContract contract;
    contract.id = 4;
    contract.liege_id = ANN;
    contract.vassal_id = BEN;
    contract.proposed_by = BEN;
    contract.status = CONTRACT_STATUS::ACTIVE;
    contract.term_count = 1;
    player_contract_set_term_text(&contract.terms[0], "tithe");
    ASSERT_TRUE(db_upsert_player_contract(backend(), &contract).ok);
    Stockpile pile;
    pile.id = 3;
    pile.owner_id = ANN;
    pile.start = world_tile(0, 0);
    pile.end = world_tile(2, 2);
    pile.capacity = 4;
    ASSERT_TRUE(db_upsert_stockpile(backend(), &pile).ok);
    stored<GatherTask>(80, BEN);
    ASSERT_EQ("", database().exec("INSERT INTO chunk_claims (x, y, owner_id, spiral_index) VALUES (0, 0, 5, 0)"));
    // The players go from memory so that the load has to build them from their accounts. It must
    // do so before it reads the tasks, as task 80 needs Ben's queue to go into.
    deinit_authoritative_players();

    Log_Capture capture;
    ASSERT_TRUE(load_persistent_server_state()) << capture.text();
    EXPECT_TRUE(capture.contains("[Info] Loaded 1 player contract records from the database.")) << capture.text();
    ASSERT_NE(nullptr, get_player_contract(4));
    EXPECT_EQ("tithe", player_contract_term_text(get_player_contract(4)->terms[0]));
    ASSERT_NE(nullptr, get_stockpile(3));
    ASSERT_NE(nullptr, get_task(80));
    EXPECT_THAT(get_player(BEN)->task_manager->taskqueue, ElementsAre(80));

    // What a running world adds on top, none of it in the database.
    Player stray;
    init_player_defaults(&stray);
    stray.id = 99;
    stray.task_manager = new TaskManager;
    init_task_manager(stray.task_manager);
    authoritative_players[99] = stray;
    get_player(ANN)->logged_in = true;
    // The count is set to 2 although one player is flagged as logged in, so the reset must set it
    // to 0 and cannot get there by subtracting the flagged players.
    logged_in_player_count = 2;
    PlayerContract stale{};
    stale.id = 12;
    ASSERT_NE(nullptr, insert_player_contract(stale));
    // Indexing the map creates stockpile 13 on the spot, with no row behind it.
    authoritative_stockpiles[13].id = 13;
    remember_chunk_claim({chunk_key(5, 5), BEN, 3});
    PendingStarterState waiting;
    waiting.player_id = ANN;
    server_runtime_state.pending_starter_states.push_back(waiting);
    GatherTask extra{};
    extra.task.id = 81;
    extra.task.owner_id = ANN;
    extra.task.state = TASK_STATE::QUEUED;
    ASSERT_NE(nullptr, task_add_root(get_player(ANN)->task_manager, extra));

    // With the reset flag the load clears memory before it reads. The exact sizes below check both
    // halves at once: the additions are gone, and the stored records are back without doubles.
    ASSERT_TRUE(load_persistent_server_state(true)) << capture.text();
    EXPECT_EQ(nullptr, get_player(99));
    EXPECT_FALSE(get_player(ANN)->logged_in);
    EXPECT_EQ(0u, logged_in_player_count);
    EXPECT_EQ(1u, player_contracts.size());
    EXPECT_NE(nullptr, get_player_contract(4));
    EXPECT_EQ(1u, authoritative_stockpiles.size());
    EXPECT_NE(nullptr, get_stockpile(3));
    EXPECT_EQ(1u, home_chunk_claims_by_key.size());
    EXPECT_TRUE(server_runtime_state.pending_starter_states.empty());
    EXPECT_EQ(nullptr, get_task(81));
    ASSERT_NE(nullptr, get_task(80));
    // Task 80 was already queued by the first load. A load that kept the old queue would list it
    // twice.
    EXPECT_THAT(get_player(BEN)->task_manager->taskqueue, ElementsAre(80));
    EXPECT_THAT(get_player(ANN)->task_manager->taskqueue, IsEmpty());
}

// Renaming one column makes one read fail. The load then returns false and logs a single error, so
// the steps after the failed one are not tried.
TEST_F(Persistent_Load, AFailedReadStopsTheLoadWithItsLine) {
    const struct {
        std::string sql;
        std::string line;
    } cases[] = {
        {"ALTER TABLE player_contracts RENAME COLUMN status TO st", "Failed to load player contracts from the database: "},
        {"ALTER TABLE stockpiles RENAME COLUMN capacity TO cap", "Failed to load stockpiles from the database: "},
        {"ALTER TABLE tasks RENAME COLUMN data TO payload", "Failed to load tasks from the database: "},
    };
    for (const auto& c : cases) {
        ASSERT_EQ("", database().exec(c.sql));
        Log_Capture capture;
        EXPECT_FALSE(load_persistent_server_state(true)) << c.line;
        EXPECT_EQ(1u, capture.matching("[Error] [Database] " + c.line).size()) << capture.text();
        // The players of the earlier steps stay.
        EXPECT_NE(nullptr, get_player(ANN));
        // Both renames are undone after every case without checking the result, since a statement
        // fails when its case did not rename that column. If an earlier column stayed renamed, the
        // next case would stop there and log the wrong line. The tasks column is not restored, so
        // a case added after that one would need its own undo.
        database().exec("ALTER TABLE player_contracts RENAME COLUMN st TO status");
        database().exec("ALTER TABLE stockpiles RENAME COLUMN cap TO capacity");
    }
}

}  // namespace
