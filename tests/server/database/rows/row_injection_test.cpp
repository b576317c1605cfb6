// Stored rows becoming live objects: where each injection refuses a row, which counters rise, what the
// kind's initial values and the row's text give, what a task forgets across a restart, and what a patch of
// a regenerated block may and may not write.

#include "game/chunk/block_occupancy.h"
#include "game/block/block_spawn.h"
#include "game/object/workshop_json.h"
#include "game/simulation/generated_ids.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records.h"
#include "game/object/specialization_json.h"
#include "game/task/task_storage.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_lookup.h"
#include "game/world_runtime/world_runtime_binding.h"
#include "game/task/task_manager.h"
#include "targets/server/database/rows/db_row_injection.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/runtime_state.h"
#include "tests/support/test_world.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fixture for blocks and creatures: a started test world with one grass chunk at key (0, 0).
// Persistence state is looked up by id alone, without a world, so it is reset both before and
// after each test; otherwise an id saved by one test could still be known to the next.
struct Row_Injection : testing::Test {
    Test_World world;
    Chunk* chunk = nullptr;  // (0, 0), in a group

    void SetUp() override {
        reset_server_persistence_state();
        world.start();
        chunk = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
        chunk->generation_state = ChunkGenerationState::FINALIZING;
    }
    void TearDown() override {
        world.stop();
        reset_server_persistence_state();
    }

    // The header values are chosen to show up when copied: health 77, a half-finished build, and a
    // needed material in slot 2 rather than slot 0, so a copy that handled just the first slot
    // would be noticed. Tests override the kind, health or text and leave the rest as it is.
    static DbBlockRowValues wall_row(block_id id, world_tile pos) {
        DbBlockRowValues row;
        row.block_type = type_of<Wall>();
        row.id = id;
        row.owner_id = 5;
        row.pos = pos;
        row.health = 77;
        row.state = BLOCK_STATE::BUILDING;
        row.build_progress = 0.5f;
        row.needed_materials[2] = {type_of<Log>(), 3};
        return row;
    }
};

// Each row has one reason to be refused. A refusal has to be complete: no block stored, no id
// counter raised, no tile left reserved.
TEST_F(Row_Injection, ABlockRowIsRefusedWithoutRaisingTheCounterWhenItsPlaceIsNotFree) {
    // Tile (1, 1) is reserved for id 300 although no block 300 is stored, so the first case is
    // refused by the occupancy alone, and the block count at the end can still be 0.
    ASSERT_TRUE(reserve_block_tile(chunk, world_tile(1, 1), 300));
    register_block_chunk(301, chunk_key(5, 5));  // id already in the world, in another chunk
    const struct {
        const char* what;
        DbBlockRowValues row;
    } cases[] = {
        {"occupied tile", wall_row(400, world_tile(1, 1))},
        {"tile outside the chunk", wall_row(401, world_tile(40, 1))},
        {"id already mapped", wall_row(301, world_tile(2, 2))},
        {"kind without a branch", [] {
             // Tile (3, 3) is free and id 402 is unused, which leaves the kind as the sole reason
             // for refusal.
             DbBlockRowValues row = wall_row(402, world_tile(3, 3));
             row.block_type = type_of<Empty>();
             return row;
         }()},
    };
    for (const auto& c : cases) {
        // The counter starts at 10, below each row id in the table, so a refused row that still
        // raised it would be seen: 400 would move it to 401.
        world.block_ids.set(10);
        db_inject_block(chunk, c.row);
        EXPECT_EQ(world.block_ids.peek(), 10u) << c.what;
        EXPECT_EQ(block_storage_find(&chunk->blocks, c.row.id), nullptr) << c.what;
    }
    EXPECT_EQ(chunk->blocks.count, 0);
    // A kind that cannot be built must not leave its tile reserved, or the tile would stay taken
    // by an id that no block has.
    EXPECT_EQ(get_block_occupant_id(chunk, world_tile(3, 3)), 0u);
}

// The counter holds the next id to hand out, so a loaded id moves it to at least id + 1 and does
// not lower it. Id 41 moves 10 to 42, id 5 leaves 10 alone, and id 10 moves 10 to 11 because 10
// itself is now taken. An id with GENERATED_ID_BIT set is outside this sequence, and counting it
// would push the counter past that bit.
TEST_F(Row_Injection, ABlockIdRaisesTheCounterOnlyPastItAndNeverForAGeneratedId) {
    const struct {
        block_id id;
        u64 before;
        u64 after;
    } cases[] = {{41, 10, 42}, {5, 10, 10}, {GENERATED_ID_BIT | 41, 10, 10}, {10, 10, 11}};
    s64 x = 0;
    for (const auto& c : cases) {
        world.block_ids.set(c.before);
        // Each row gets its own tile along y = 0, so no case is refused because of the block
        // injected before it.
        db_inject_block(chunk, wall_row(c.id, world_tile(x++, 0)));
        EXPECT_EQ(world.block_ids.peek(), c.after) << c.id;
        EXPECT_NE(block_storage_find(&chunk->blocks, c.id), nullptr) << c.id;
    }
}

// An empty object, a broken text and no text at all have the same result: the block loads with its
// kind's initial members and the header from the row. A block is not dropped because its text
// cannot be read.
TEST_F(Row_Injection, AnInjectedBlockTakesItsHeaderFromTheRowAndTheRestFromTheInitialValues) {
    // The default objects may be edited by an operator; a stored row must not pick that up.
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {{"empty object", "{}"}, {"malformed text", "{\"bushstate\": "}, {"no text", ""}};
    s64 x = 0;
    for (const Case& c : cases) {
        DbBlockRowValues row = wall_row(500 + x, world_tile(x, 4));
        row.block_type = type_of<Bush>();
        row.health = 13;
        row.data = c.data;
        ++x;
        db_inject_block(chunk, row);
        Bush* bush = find_in_storage_by_id<Bush>(&chunk->blocks, row.id);
        ASSERT_NE(bush, nullptr) << c.what;
        EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWING) << c.what;
        EXPECT_EQ(bush->growthprogress, 0.0f) << c.what;
        EXPECT_EQ(bush->material, 64) << c.what;
        EXPECT_EQ(bush->block.health, 13) << c.what;
        EXPECT_EQ(bush->block.owner_id, 5u) << c.what;
        EXPECT_EQ(bush->block.state, BLOCK_STATE::BUILDING) << c.what;
        EXPECT_EQ(bush->block.build_progress, 0.5f) << c.what;
        EXPECT_EQ(bush->block.needed_materials[2].material, type_of<Log>()) << c.what;
        EXPECT_EQ(bush->block.needed_materials[2].amount, 3) << c.what;
        EXPECT_EQ(bush->block.revision, 1u) << c.what;
        // The header's own object type is Block, not Bush, even though the row's kind is Bush and
        // the block is found in the Bush storage.
        EXPECT_EQ(bush->block.object.object_type, type_of<Block>()) << c.what;
        EXPECT_EQ(get_block_occupant_id(chunk, row.pos), row.id) << c.what;
        // The caller marks a loaded block saved; the injection leaves its persistence alone.
        EXPECT_EQ(block_persistence_state(row.id, false), nullptr) << c.what;
    }

    // A text that reads replaces the kind's members; the header still comes from the row.
    DbBlockRowValues row = wall_row(600, world_tile(9, 9));
    row.block_type = type_of<Tree>();
    // The text is written from a tree whose material (12) differs from the initial 64 and whose
    // health (1) differs from the row's 77, so the checks below can tell which source each value
    // came from.
    Tree stored;
    stored.block.health = 1;  // not in the text: the header is the row's
    stored.material = 12;
    stored.economic_producer_id = 9;
    std::string text = block_specialization_to_json(&stored.block);
    row.data = text;
    db_inject_block(chunk, row);
    Tree* tree = find_in_storage_by_id<Tree>(&chunk->blocks, 600);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->material, 12);
    EXPECT_EQ(tree->economic_producer_id, 9u);
    EXPECT_EQ(tree->block.health, 77);
}

// The workshop has its own text writer and is tested apart from the other kinds. A refused text
// still gives a workshop with the row's header, but with type NONE, so what it was has to come
// from a readable text.
TEST_F(Row_Injection, AWorkshopLoadsEvenWhenItsTextIsRefused) {
    DbBlockRowValues row = wall_row(700, world_tile(6, 6));
    row.block_type = type_of<Workshop>();
    row.data = "[not a workshop";
    db_inject_block(chunk, row);
    Workshop* workshop = find_in_storage_by_id<Workshop>(&chunk->blocks, 700);
    ASSERT_NE(workshop, nullptr);
    EXPECT_EQ(workshop->block.health, 77);
    EXPECT_EQ(workshop->type, WORKSHOP_TYPE::NONE);

    Workshop source;
    source.type = WORKSHOP_TYPE::BAKERY;
    source.workshopstate = WORKSHOP_STATE::CRAFTING;
    source.craft_progress = 0.75f;
    std::string text = workshop_specialization_to_json(&source);
    DbBlockRowValues good = wall_row(701, world_tile(7, 6));
    good.block_type = type_of<Workshop>();
    good.data = text;
    db_inject_block(chunk, good);
    Workshop* restored = find_in_storage_by_id<Workshop>(&chunk->blocks, 701);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->type, WORKSHOP_TYPE::BAKERY);
    EXPECT_EQ(restored->workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_EQ(restored->craft_progress, 0.75f);
    // The block's build state and the workshop's own state are separate fields: BUILDING comes
    // from the row, CRAFTING from the text.
    EXPECT_EQ(restored->block.state, BLOCK_STATE::BUILDING);
}

// Patching applies a stored row to a block that generation has already placed again. Id, tile and
// kind must all match; otherwise the call returns false and writes nothing.
TEST_F(Row_Injection, APatchWritesOnlyWhatReplicationCarriesAndOnlyOnTheSameBlock) {
    const world_tile tile(12, 3);
    ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, tile));
    // Generated blocks get their ids in this step, so it has to run before the row below copies
    // the tree's id.
    assign_generated_chunk_block_ids(chunk);
    Block* generated = find_block_in_storage_by_pos(&chunk->blocks, tile);
    ASSERT_NE(generated, nullptr);
    Tree* tree = block_as<Tree>(generated);
    // These two values exist on the live block alone: the row's text says producer 5 and the row
    // has no revision set. Both must survive the patch.
    tree->economic_producer_id = 4;
    tree->block.revision = 6;

    Tree stored;
    stored.material = 12;
    stored.economic_producer_id = 5;
    std::string text = block_specialization_to_json(&stored.block);
    DbBlockRowValues row;
    row.block_type = type_of<Tree>();
    row.id = tree->block.id;
    row.pos = tile;
    row.health = 40;
    row.state = BLOCK_STATE::NONE;
    row.data = text;

    // Another tile, another id or another kind leaves the block as it was.
    DbBlockRowValues moved = row;
    moved.pos = world_tile(13, 3);
    DbBlockRowValues other_id = row;
    other_id.id = row.id + 1;
    DbBlockRowValues other_kind = row;
    other_kind.block_type = type_of<Bush>();
    for (const DbBlockRowValues* refused : {&moved, &other_id, &other_kind}) {
        EXPECT_FALSE(db_apply_block_to_existing(chunk, *refused));
        // 64 and 100 are the generated tree's own values, while the refused rows carry material 12
        // and health 40, so even a partial write would be seen.
        EXPECT_EQ(tree->material, 64);
        EXPECT_EQ(tree->block.health, 100);
        EXPECT_EQ(tree->block.pos, tile);
    }

    ASSERT_TRUE(db_apply_block_to_existing(chunk, row));
    EXPECT_EQ(tree->material, 12);
    // The live producer 4 wins over the 5 in the text. A full injection does restore this member
    // from the text, so the two paths differ here on purpose of the replication rule.
    EXPECT_EQ(tree->economic_producer_id, 4u);
    EXPECT_EQ(tree->block.health, 40);
    EXPECT_EQ(tree->block.revision, 6u);

    // A malformed text still patches the header and keeps the kind's members as they are.
    row.data = "{";
    row.health = 9;
    // The call reports success although the text was unreadable, because the header was applied.
    // True therefore does not mean that the kind's members were updated.
    ASSERT_TRUE(db_apply_block_to_existing(chunk, row));
    EXPECT_EQ(tree->material, 12);
    EXPECT_EQ(tree->block.health, 9);
}

// What a creature was doing is not resumed: walking, its task and its path are dropped, while its
// name and hunger come from the text, and its owner, health and position from the row. It counts
// as saved at once, so loading does not cause a write back.
TEST_F(Row_Injection, ACreatureComesBackLiveIdleRegisteredAndSaved) {
    ChunkGroup* group = chunk->group;
    Fobble busy;
    busy.name = "Pip";
    busy.hunger = 42.0f;
    busy.state = FOBBLE_STATE::WALKING;
    busy.taskid = 9;
    busy.path = {world_tile(1, 1)};
    std::string text = entity_specialization_to_json(&busy.entity);

    world.entity_ids.set(10);
    DbEntityRowValues row{type_of<Fobble>(), 33, 5, world_pos(100.5f, 7.0f), 61, text};
    db_inject_entity(group, row);
    Fobble* fobble = get_fobble_raw(33);
    ASSERT_NE(fobble, nullptr);
    EXPECT_EQ(fobble->name, "Pip");
    EXPECT_EQ(fobble->hunger, 42.0f);
    EXPECT_EQ(fobble->state, FOBBLE_STATE::IDLE);
    EXPECT_EQ(fobble->taskid, 0u);
    EXPECT_TRUE(fobble->path.empty());
    EXPECT_EQ(fobble->entity.lifecycle_state, ENTITY_STATE::NONE);
    EXPECT_EQ(fobble->entity.owner_id, 5u);
    EXPECT_EQ(fobble->entity.health, 61);
    EXPECT_EQ(fobble->entity.p, world_pos(100.5f, 7.0f));
    EXPECT_EQ(fobble->entity.revision, 1u);
    EXPECT_EQ(world.entity_ids.peek(), 34u);
    EXPECT_TRUE(entity_persistence_is_saved(&fobble->entity));
    EXPECT_FALSE(entity_persistence_is_dirty(&fobble->entity));

    // A malformed text gives the kind's initial values; a generated id leaves the counter alone; a kind
    // without a branch adds nothing.
    DbEntityRowValues cow{type_of<Cow>(), GENERATED_ID_BIT | 7, 0, world_pos(1, 1), 20, "{oops"};
    db_inject_entity(group, cow);
    Entity* stored_cow = get_entity_raw(cow.id);
    ASSERT_NE(stored_cow, nullptr);
    // The cast from the header to the whole creature works only while the Entity header sits at
    // the start of the kind's struct.
    EXPECT_EQ(reinterpret_cast<Cow*>(stored_cow)->eatingtimer, 5.0f);
    EXPECT_EQ(reinterpret_cast<Cow*>(stored_cow)->state, COW_STATE::IDLE);
    EXPECT_EQ(world.entity_ids.peek(), 34u);
    db_inject_entity(group, DbEntityRowValues{type_of<Wall>(), 50, 0, world_pos(), 1, ""});
    // The two are the Fobble and the cow; the wall row, a block kind, added nothing.
    EXPECT_EQ(group->entities.count, 2);
}

// Fixture for tasks, which need no world: a bare task manager and a runtime binding that supplies
// just the task id counter. The binding points into server_runtime_state, and TearDown replaces it
// with an empty one so that later tests do not draw ids from it.
struct Task_Injection : testing::Test {
    TaskManager manager;
    void SetUp() override {
        reset_server_persistence_state();
        init_task_manager(&manager);
        bind_world_runtime({.next_task_id = &server_runtime_state.next_task_id});
        server_runtime_state.next_task_id.set(7);
    }
    void TearDown() override {
        deinit_task_manager(&manager);
        bind_world_runtime({});
        reset_server_persistence_state();
    }
    // The fixed values are, in order, owner 3, parent 2 and assigned fobble 44 after the id, then
    // the state and location. The text is passed as a view, so tests keep the JSON in named
    // strings that live through the injection.
    static DbTaskRowValues row_of(const TypeInfo* kind, task_id id, std::string_view data) {
        return {kind, id, 3, 2, 44, TASK_STATE::RUNNING, world_tile(4, -2), data};
    }
};

// A haul restarts from START, since the walk and the claimed tool do not outlive a restart, but it
// keeps the item and the destination it had chosen. The HAULING state and tool 3 set here must
// therefore be gone after loading.
TEST_F(Task_Injection, ATaskComesBackSavedWithItsHeaderAndItsStackButWithoutItsHaulProgress) {
    StockpileHaulTask haul;
    haul.haul_state = HAUL_STATE::HAULING;
    haul.itemid = 12;
    haul.stockpileid = 8;
    haul.task.claimed_tool_id = 3;
    ExchangeDepositTask deposit;
    deposit.haul_state = HAUL_STATE::HAULING;
    deposit.itemid = 13;
    deposit.exchangeid = 21;
    std::string haul_text = task_specialization_to_json(&haul.task);
    std::string deposit_text = task_specialization_to_json(&deposit.task);

    Task* stored = db_inject_task(&manager, row_of(type_of<StockpileHaulTask>(), 7, haul_text));
    ASSERT_NE(stored, nullptr);
    auto* restored = reinterpret_cast<StockpileHaulTask*>(stored);
    EXPECT_EQ(restored->haul_state, HAUL_STATE::START);
    EXPECT_EQ(restored->itemid, 12u) << "the haul carries on with the stack it reserved";
    EXPECT_EQ(restored->stockpileid, 8u);
    EXPECT_EQ(stored->claimed_tool_id, 0u);
    // A restored task starts at revision 0, unlike injected blocks and creatures, which start at
    // 1.
    EXPECT_EQ(stored->revision, 0u);
    EXPECT_TRUE(stored->children.empty());
    EXPECT_EQ(stored->owner_id, 3u);
    EXPECT_EQ(stored->parent_id, 2u);
    EXPECT_EQ(stored->assigned_fobble_id, 44u);
    EXPECT_EQ(stored->state, TASK_STATE::RUNNING);
    EXPECT_EQ(stored->location, world_tile(4, -2));
    EXPECT_TRUE(task_persistence_is_saved(stored));
    // Id 7 equals the counter's starting value, so it is now taken and the counter moves to 8. Id
    // 20 below moves it to 21 in the same way.
    EXPECT_EQ(server_runtime_state.next_task_id.peek(), 8u);
    // The task manager's queue is the loader's to fill.
    EXPECT_TRUE(manager.taskqueue.empty());

    auto* restored_deposit = reinterpret_cast<ExchangeDepositTask*>(
        db_inject_task(&manager, row_of(type_of<ExchangeDepositTask>(), 20, deposit_text)));
    ASSERT_NE(restored_deposit, nullptr);
    EXPECT_EQ(restored_deposit->haul_state, HAUL_STATE::START);
    EXPECT_EQ(restored_deposit->itemid, 13u);
    EXPECT_EQ(restored_deposit->exchangeid, 21u);
    EXPECT_EQ(server_runtime_state.next_task_id.peek(), 21u);

    // The tool requirement of a wood-cutting task is its kind's, not lost with the zeroed header.
    auto* cut = reinterpret_cast<WoodCutTask*>(db_inject_task(&manager, row_of(type_of<WoodCutTask>(), 21, "")));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->task.tool.action, TOOL_ACTION::WOODCUTTING);
    EXPECT_EQ(cut->task.tool.requirement, TASK_TOOL_REQUIREMENT::OPTIONAL);

    // No text is accepted for a task and means the kind's initial values, here no workshop, no
    // order and no item type. It is not treated like a text that fails to read, which refuses the
    // row.
    auto* craft = reinterpret_cast<CraftTask*>(db_inject_task(&manager, row_of(type_of<CraftTask>(), 22, "")));
    ASSERT_NE(craft, nullptr);
    EXPECT_EQ(craft->workshopid, 0u);
    EXPECT_EQ(craft->craftorderid, 0u);
    EXPECT_EQ(craft->item_type, nullptr);
}

// Tasks are stricter than blocks and creatures: a text that cannot be read refuses the whole row
// instead of falling back to initial values. Ids 90 to 92 lie above the counter's 7, so a raise by
// a refused row would show.
TEST_F(Task_Injection, ARefusedTaskRowAddsNothingAndRaisesNothing) {
    const struct {
        const char* what;
        DbTaskRowValues row;
    } cases[] = {
        {"malformed text", row_of(type_of<GatherTask>(), 90, "{\"bushid\": ")},
        {"craft text that does not read", row_of(type_of<CraftTask>(), 91, "[1]")},
        {"kind without a branch", row_of(type_of<Wall>(), 92, "")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db_inject_task(&manager, c.row), nullptr) << c.what;
        EXPECT_EQ(server_runtime_state.next_task_id.peek(), 7u) << c.what;
    }
    EXPECT_EQ(manager.tasks->count, 0);
    // The row itself is acceptable, so the null result comes from the missing manager.
    EXPECT_EQ(db_inject_task(nullptr, row_of(type_of<GatherTask>(), 93, "")), nullptr);
}

// Task ids are unique across players, not just within one manager: player 9 holds id 40, so a row
// with id 40 for owner 3 is refused even though the target manager is empty.
TEST_F(Task_Injection, ARowWhoseIdAPlayerAlreadyHoldsIsSkippedWithALineNamingBothOwners) {
    Player& player = authoritative_players[9];
    init_player_defaults(&player);
    player.id = 9;
    player.task_manager = new TaskManager;
    init_task_manager(player.task_manager);
    GatherTask held;
    held.task.id = 40;
    held.task.owner_id = 9;
    held.bushid = 5;
    ASSERT_TRUE(task_storage_add(player.task_manager->tasks, held));

    Log_Capture capture;
    EXPECT_EQ(db_inject_task(&manager, row_of(type_of<GatherTask>(), 40, "")), nullptr);
    EXPECT_EQ(manager.tasks->count, 0);
    EXPECT_TRUE(capture.contains("[Error] [Tasks] task.store refused duplicate id=40 owner=3 stored_owner=9"))
        << capture.text();
    EXPECT_EQ(task_as<GatherTask>(get_task(40))->bushid, 5u) << "the held task is the one found";
    EXPECT_EQ(server_runtime_state.next_task_id.peek(), 7u) << "a skipped row raises nothing";

    // A row of an id this manager holds is skipped the same way.
    ASSERT_NE(db_inject_task(&manager, row_of(type_of<GatherTask>(), 41, "")), nullptr);
    // The second row has another kind, which shows that an id is unique across the kinds in a
    // manager. This manager is attached to no player here, so the target's own storage is checked
    // as well.
    EXPECT_EQ(db_inject_task(&manager, row_of(type_of<HuntTask>(), 41, "")), nullptr);
    EXPECT_EQ(manager.tasks->count, 1);
    deinit_authoritative_players();
}

TEST_F(Task_Injection, APatchOfALiveTaskKeepsItsTreeAndResetsItsTransientState) {
    Player& player = authoritative_players[3];
    init_player_defaults(&player);
    player.id = 3;
    // The patch and get_task take no manager and find the task through the players, so the
    // fixture's manager has to be attached to one.
    player.task_manager = &manager;

    BuildsiteHaulTask live;
    // The live values fall into two groups: children and revision must survive the patch, while
    // the haul state, the found flag and the item must not.
    live.task.id = 30;
    live.task.children = {31, 32};
    live.task.revision = 4;
    live.haul_state = HAUL_STATE::GRABBING;
    live.has_found_item = true;
    live.itemid = 6;
    live.blockid = 2;
    task_storage_add(manager.tasks, live);

    BuildsiteHaulTask text_source;
    text_source.blockid = 9;
    std::string text = task_specialization_to_json(&text_source.task);
    EXPECT_FALSE(db_apply_task_to_existing(row_of(type_of<BuildTask>(), 30, "")));   // another kind
    EXPECT_FALSE(db_apply_task_to_existing(row_of(type_of<BuildsiteHaulTask>(), 99, "")));  // no such task
    // Unlike a block patch, which still applies the header, an unreadable text makes a task patch
    // fail with nothing written.
    EXPECT_FALSE(db_apply_task_to_existing(row_of(type_of<BuildsiteHaulTask>(), 30, "{")));  // unreadable
    auto* patched = reinterpret_cast<BuildsiteHaulTask*>(get_task(30));
    ASSERT_NE(patched, nullptr);
    EXPECT_EQ(patched->blockid, 2u);
    EXPECT_EQ(patched->haul_state, HAUL_STATE::GRABBING);

    ASSERT_TRUE(db_apply_task_to_existing(row_of(type_of<BuildsiteHaulTask>(), 30, text)));
    // The pointer fetched before the patch is read again here: the task is changed in place, not
    // removed and added anew.
    EXPECT_EQ(patched->blockid, 9u);
    EXPECT_EQ(patched->haul_state, HAUL_STATE::START);
    EXPECT_FALSE(patched->has_found_item);
    EXPECT_EQ(patched->itemid, 0u);
    EXPECT_EQ(patched->task.state, TASK_STATE::RUNNING);
    EXPECT_EQ(patched->task.children, (std::vector<task_id>{31, 32}));
    EXPECT_EQ(patched->task.revision, 4u);
    EXPECT_TRUE(task_persistence_is_saved(&patched->task));

    // The manager belongs to the fixture, whose TearDown deinitialises it, so the player gives up
    // its pointer before the players are cleared.
    player.task_manager = nullptr;
    authoritative_players.clear();
}

}  // namespace
