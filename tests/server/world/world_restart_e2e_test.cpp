// The world outlives its server: three runs of the real binary on one game root and one database. The
// first run generates a home chunk and its neighbour and stops cleanly; rows written in between by the
// server's own row writers (and SQL for a ground stack) stand for what play would have stored; the second
// run must show exactly that world to the same player; the third, with the item statement broken, must
// still hand the chunks out with everything but their stacks.

#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/row_writers.h"
#include "tests/support/test_client.h"

#include "game/object/records/block_kinds.h"
#include "game/object/kinds.h"
#include "game/player_contract/player_contract.h"
#include "game/object/records/task_kinds.h"
#include "game/stockpile/stockpile_grid.h"
#include "targets/server/database/rows/db_player_contract_rows.h"
#include "targets/server/database/rows/db_stockpile_rows.h"
#include "targets/server/database/rows/db_task_rows.h"
#include "tests/support/world_state_messages.h"
#include "game/object/records/animals.h"
#include "targets/server/adapters/world/entity_persistence.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT_EVENT = 3;

// Generated blocks and creatures carry ids with bit 62 set; the counters hand out ids below it.
constexpr std::uint64_t GENERATED_ID_BIT = std::uint64_t{1} << 62;
bool is_generated_id(std::uint64_t id) { return (id & GENERATED_ID_BIT) != 0; }
// A Bush's growth state while it grows.
constexpr std::uint8_t BUSH_GROWING = 2;
// World units on a tile's side.
constexpr std::int64_t TILE_UNITS = 32;

// A chunk key as the server's lines write it.
std::string text_of(Wire_Chunk_Key key) { return "(" + std::to_string(key.x) + ", " + std::to_string(key.y) + ")"; }

// The positions of the CAMERA_POSITION_SNAPSHOT events the client has had.
std::vector<std::pair<float, float>> camera_moves(const Test_Client& client) {
    std::vector<std::pair<float, float>> moves;
    for (const Received_Packet& packet : client.packets()) {
        std::optional<Rpc_Event> event = read_rpc_event(packet);
        if (!event || event->id != CAMERA_POSITION_SNAPSHOT_EVENT) continue;
        Wire_Reader camera(event->arguments);
        std::pair<float, float> at{camera.f32(), camera.f32()};
        if (!camera.failed()) moves.push_back(at);
    }
    return moves;
}

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The warning and error lines of a log.
std::vector<std::string> severe_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> severe;
    for (const std::string& line : lines) {
        if (line.find("[Warning]") != std::string::npos || line.find("[Error]") != std::string::npos) severe.push_back(line);
    }
    return severe;
}

// The two snapshots a client had of the home chunk and its neighbour, as one world.
struct World_Seen : Replicated_Objects {
    // The first block of the kind (any kind for 0) that `pick` accepts.
    template <class Pick>
    const Snapshot_Block* first(std::uint8_t kind, Pick pick) const {
        auto found = std::find_if(blocks.begin(), blocks.end(),
                                  [&](const Snapshot_Block& block) { return (kind == 0 || block.kind == kind) && pick(block); });
        return found == blocks.end() ? nullptr : &*found;
    }
    std::vector<Snapshot_Block> blocks_on(Wire_Tile tile) const {
        std::vector<Snapshot_Block> found;
        for (const Snapshot_Block& block : blocks)
            if (block.tile == tile) found.push_back(block);
        return found;
    }
    std::multiset<std::uint64_t> block_ids() const {
        std::multiset<std::uint64_t> ids;
        for (const Snapshot_Block& block : blocks) ids.insert(block.id);
        return ids;
    }
    std::size_t count_entity(std::uint64_t id) const {
        return static_cast<std::size_t>(std::count_if(entities.begin(), entities.end(), [&](const Snapshot_Entity& entity) {
            return entity.id == id;
        }));
    }
};

World_Seen world_seen(const Test_Client& client, Wire_Chunk_Key home, Wire_Chunk_Key neighbour) {
    World_Seen world;
    for (Wire_Chunk_Key key : {home, neighbour}) {
        std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(client.packets(), key);
        EXPECT_TRUE(snapshot && !snapshot->malformed) << text_of(key);
        if (!snapshot) continue;
        world.blocks.insert(world.blocks.end(), snapshot->blocks.begin(), snapshot->blocks.end());
        world.entities.insert(world.entities.end(), snapshot->entities.begin(), snapshot->entities.end());
        world.items.insert(world.items.end(), snapshot->items.begin(), snapshot->items.end());
    }
    return world;
}

class World_Restart_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    Server_Run run;
};

TEST_F(World_Restart_E2e, AStoppedWorldComesBackFromItsRows) {
    namespace wire = replication_wire;

    // Run 1: a new player; its home chunk and the neighbour to the north as the seed generates them.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client first;
    ASSERT_TRUE(first.connect(run.port.port()));
    const Login_Reply joined = first.log_in("ada");
    ASSERT_EQ(client_wire::LOGIN_OK, joined.result);
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(joined.camera_x, joined.camera_y));
    const Wire_Chunk_Key north{home.x, home.y - 1};
    ASSERT_TRUE(subscribe_and_wait(first, {home, north}));
    // The starter state moves the camera to the new Fobble and saves it: the position the next login gives.
    ASSERT_TRUE(first.wait_until([&] { return camera_moves(first).size() == 1; }));
    const std::pair<float, float> camera = camera_moves(first).front();
    const World_Seen generated = world_seen(first, home, north);
    ASSERT_FALSE(HasFatalFailure());
    run.stop_run();

    // What play would have stored meanwhile, chosen from what the player saw: a generated tree felled (its
    // tombstone) with the player's wall built on its tile, a generated bush picked (its override, half grown),
    // every cow seen where it stood but one, which walked over into the home chunk, and a stack of six Logs
    // on the ground of the home chunk.
    const Snapshot_Block* tree = generated.first(wire::TREE, [](const Snapshot_Block&) { return true; });
    const Snapshot_Block* bush = generated.first(wire::BUSH, [](const Snapshot_Block& seen) {
        return seen.growth_state != BUSH_GROWING || seen.growth != 0.5f;
    });
    ASSERT_NE(nullptr, tree) << "no tree in either chunk";
    ASSERT_NE(nullptr, bush) << "no bush in either chunk";
    ASSERT_TRUE(is_generated_id(tree->id) && is_generated_id(bush->id));
    std::vector<Snapshot_Entity> cows;
    for (const Snapshot_Entity& creature : generated.entities)
        if (creature.kind == wire::COW) cows.push_back(creature);
    ASSERT_FALSE(cows.empty()) << "no cow in either chunk";
    const Snapshot_Entity walker = cows.front();
    ASSERT_EQ(north, chunk_of_tile(walker.tile)) << "the seed puts the cows in the north";
    // Where the walker and the Logs go: a tile of the home chunk that the seed made land, since a block of its
    // own stands there. (The new Fobble's tile, land too, lies in whichever chunk was ready first.)
    const Snapshot_Block* landmark = generated.first(0, [&](const Snapshot_Block& seen) {
        return chunk_of_tile(seen.tile) == home && seen.id != tree->id && seen.id != bush->id;
    });
    ASSERT_NE(nullptr, landmark);
    const Wire_Tile ground = landmark->tile;
    const std::pair<float, float> walked_to{static_cast<float>(ground.x * TILE_UNITS + TILE_UNITS / 2),
                                            static_cast<float>(ground.y * TILE_UNITS + TILE_UNITS / 2)};

    const std::uint64_t wall_id = std::stoull(run.database.query_value(
        "SELECT COALESCE(MAX(id), 0) + 1 FROM blocks WHERE id < " + std::to_string(GENERATED_ID_BIT)));
    const std::string log_stack = run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM item_stacks");
    {
        Row_Writers rows(run.database.url());
        ASSERT_TRUE(rows.ok) << rows.error;
        Tree felled;
        felled.block.id = tree->id;
        felled.block.pos = {tree->tile.x, tree->tile.y};
        felled.block.health = tree->health;
        ASSERT_TRUE(written(db_tombstone_generated_block(rows.backend, &felled.block)));
        Wall wall;
        wall.block.id = wall_id;
        wall.block.owner_id = joined.player_id;
        wall.block.pos = felled.block.pos;
        wall.block.health = 100;
        ASSERT_TRUE(written(db_upsert_block(rows.backend, &wall.block)));
        Bush picked;
        picked.block.id = bush->id;
        picked.block.pos = {bush->tile.x, bush->tile.y};
        picked.block.health = bush->health;
        picked.bushstate = BUSH_STATE::GROWING;
        picked.growthprogress = 0.5f;
        ASSERT_TRUE(written(db_upsert_generated_block_override(rows.backend, &picked.block)));
        for (const Snapshot_Entity& seen : cows) {
            Cow cow;
            cow.entity.id = seen.id;
            cow.entity.p = {seen.x, seen.y};
            cow.entity.health = seen.health;
            if (seen.id == walker.id) cow.entity.p = {walked_to.first, walked_to.second};
            // Forced, as the shutdown's sweep writes every creature that is to be stored.
            ASSERT_TRUE(persist_entity_if_needed(&cow, true));
        }
    }
    ASSERT_EQ("", run.database.exec("INSERT INTO item_stacks (id, owner_id, item_type, count, state) SELECT " + log_stack +
                                    ", " + std::to_string(joined.player_id) + ", id, 6, 0 FROM item_types WHERE name = "
                                    "'Log'; INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, "
                                    "state) VALUES (" + log_stack + ", 1, 0, " + std::to_string(ground.x) + ", " +
                                    std::to_string(ground.y) + ", 0, 4)"));

    // Run 2: the same player comes back where it left its camera, to the world the rows describe.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client second;
    ASSERT_TRUE(second.connect(run.port.port()));
    const Login_Reply again = second.log_in("ada");
    ASSERT_EQ(client_wire::LOGIN_OK, again.result);
    EXPECT_EQ(joined.player_id, again.player_id);
    EXPECT_EQ(camera, (std::pair{again.camera_x, again.camera_y}));
    ASSERT_TRUE(subscribe_and_wait(second, {home, north}));
    const World_Seen restored = world_seen(second, home, north);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> lines = run.stop_run();
    // Every row fitted its place: nothing overlapped, nothing was skipped, nothing failed.
    EXPECT_THAT(severe_lines(lines), testing::IsEmpty());
    for (Wire_Chunk_Key key : {home, north}) EXPECT_EQ(1u, lines_containing(lines, "chunk.hydrate timing chunk=" + text_of(key)));

    const Snapshot_Block* wall = restored.find_block(wall_id);
    ASSERT_NE(nullptr, wall);
    EXPECT_EQ(wire::WALL, wall->kind);
    EXPECT_EQ(joined.player_id, wall->owner);
    EXPECT_EQ(tree->tile, wall->tile);
    EXPECT_EQ(100, wall->health);
    EXPECT_EQ(1u, restored.blocks_on(tree->tile).size()) << "only the wall stands where the tree stood";
    EXPECT_EQ(nullptr, restored.find_block(tree->id));
    const Snapshot_Block* half_grown = restored.find_block(bush->id);
    ASSERT_NE(nullptr, half_grown);
    // Its chunk steps from the moment it is handed out, so the bush has grown on a little from its row.
    EXPECT_EQ(BUSH_GROWING, half_grown->growth_state);
    EXPECT_GE(half_grown->growth, 0.5f);
    EXPECT_LT(half_grown->growth, 0.75f);
    // Everything else the seed made is back as it was generated.
    std::multiset<std::uint64_t> expected_blocks = generated.block_ids();
    expected_blocks.erase(tree->id);
    expected_blocks.insert(wall_id);
    EXPECT_EQ(expected_blocks, restored.block_ids());

    // Each creature once, the walker only where its row put it and not again where the seed made it.
    for (const Snapshot_Entity& creature : generated.entities) EXPECT_EQ(1u, restored.count_entity(creature.id)) << creature.id;
    for (const Snapshot_Entity& creature : restored.entities) EXPECT_EQ(1u, restored.count_entity(creature.id)) << creature.id;
    const Snapshot_Entity* moved = restored.find_entity(walker.id);
    ASSERT_NE(nullptr, moved);
    EXPECT_EQ(walked_to, (std::pair{moved->x, moved->y}));
    EXPECT_EQ(home, chunk_of_tile(moved->tile));

    const Snapshot_Item* logs = restored.find_item(std::stoull(log_stack));
    ASSERT_NE(nullptr, logs);
    EXPECT_EQ(wire::LOG, logs->kind);
    EXPECT_EQ(6, logs->amount);
    EXPECT_EQ(wire::HOLDER_GROUND, logs->holder_kind);
    EXPECT_EQ(ground, logs->tile);

    // Run 3: the item statement names a column the table no longer has. Each chunk's stacks fail to read
    // ahead on the worker (tried again a few times, then handed over without them) and once when the chunk is
    // merged, and the chunk is handed out all the same.
    ASSERT_EQ("", run.database.exec("ALTER TABLE item_slots RENAME COLUMN slot_index TO slot_position"));
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client third;
    ASSERT_TRUE(third.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, third.log_in("ada").result);
    ASSERT_TRUE(subscribe_and_wait(third, {home, north}));
    const World_Seen without_stacks = world_seen(third, home, north);
    ASSERT_FALSE(HasFatalFailure());
    lines = run.stop_run();
    for (Wire_Chunk_Key key : {home, north}) EXPECT_EQ(1u, lines_containing(lines, "chunk.hydrate timing chunk=" + text_of(key)));
    const std::size_t hydrated = lines_containing(lines, "chunk.hydrate timing");
    const std::size_t prefetch_failures = lines_containing(lines, "[Error] [Database] prefetch.items failed: ");
    EXPECT_GE(prefetch_failures, hydrated);
    EXPECT_LE(prefetch_failures, 4 * hydrated) << "at most four attempts a chunk";
    const std::size_t handed_without =
        lines_containing(lines, "[Error] [Database] chunk.prefetch handing chunk=");
    EXPECT_LE(handed_without, hydrated);
    // Those failures and nothing else went wrong.
    EXPECT_EQ(prefetch_failures + handed_without + hydrated, severe_lines(lines).size())
        << testing::PrintToString(severe_lines(lines));
    // The merge's failure belongs to the chunk whose timing line follows it.
    std::size_t failed_reads = 0;
    for (const std::string& line : lines) {
        if (line.find("[Error] [Database] read.items failed: ") != std::string::npos) failed_reads += 1;
        if (line.find("chunk.hydrate timing") != std::string::npos) {
            EXPECT_EQ(1u, failed_reads) << line;
            failed_reads = 0;
        }
    }
    EXPECT_EQ(restored.block_ids(), without_stacks.block_ids());
    for (const Snapshot_Entity& creature : restored.entities) EXPECT_EQ(1u, without_stacks.count_entity(creature.id)) << creature.id;
    EXPECT_EQ(restored.entities.size(), without_stacks.entities.size());
    EXPECT_TRUE(without_stacks.items.empty());
    // Nothing was read, so nothing was written back or lost.
    EXPECT_EQ("6", run.database.query_value("SELECT count FROM item_stacks WHERE id = " + log_stack));
}

// The tasks of every player that a client was told of, the last message of each id winning.
std::map<std::uint64_t, Wire_Task> tasks_seen(const Test_Client& client) {
    std::map<std::uint64_t, Wire_Task> tasks;
    for (const Received_Packet& packet : client.packets()) {
        if (std::optional<Wire_Task> task = read_task_message(packet)) tasks[task->id] = *task;
    }
    return tasks;
}

std::optional<Wire_Stockpile> stockpile_seen(const Test_Client& client, std::uint64_t id) {
    std::optional<Wire_Stockpile> last;
    for (const Received_Packet& packet : client.packets()) {
        std::optional<Wire_Stockpile> pile = read_stockpile_message(packet);
        if (pile && pile->id == id) last = pile;
    }
    return last;
}

std::vector<Wire_Contract> contracts_seen(const Test_Client& client) {
    std::vector<Wire_Contract> contracts;
    for (const Received_Packet& packet : client.packets()) {
        if (std::optional<std::vector<Wire_Contract>> read = read_contract_event(packet))
            contracts.insert(contracts.end(), read->begin(), read->end());
    }
    return contracts;
}

// The build task of the block that the client was told of, if any.
const Wire_Task* build_task_of(const std::map<std::uint64_t, Wire_Task>& tasks, std::uint64_t block) {
    for (const auto& [id, task] : tasks) {
        if (task.kind == world_state_wire::BUILD_TASK && task.block == block) return &task;
    }
    return nullptr;
}

TEST_F(World_Restart_E2e, TasksStockpilesAndContractsComeBackAndWhatAClientSawSurvivesAKill) {
    namespace wire = replication_wire;

    // Run 0: two players log in; their home chunks are generated and claimed.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client ada0;
    Test_Client bob0;
    ASSERT_TRUE(ada0.connect(run.port.port()));
    ASSERT_TRUE(bob0.connect(run.port.port()));
    const Login_Reply ada = ada0.log_in("ada");
    const Login_Reply bob = bob0.log_in("bob");
    ASSERT_EQ(client_wire::LOGIN_OK, ada.result);
    ASSERT_EQ(client_wire::LOGIN_OK, bob.result);
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(ada.camera_x, ada.camera_y));
    ASSERT_TRUE(subscribe_and_wait(ada0, {home}));
    std::optional<Chunk_Snapshot> generated = find_chunk_snapshot(ada0.packets(), home);
    ASSERT_TRUE(generated && !generated->malformed);
    run.stop_run();

    // Three generated resources of the home chunk make way for the walls: their tiles are land.
    std::vector<Snapshot_Block> cleared;
    for (const Snapshot_Block& seen : generated->blocks) {
        const bool resource = seen.kind == wire::TREE || seen.kind == wire::BUSH || seen.kind == wire::IRON_ORE ||
                              seen.kind == wire::WHEAT;
        if (resource && is_generated_id(seen.id) && cleared.size() < 3) cleared.push_back(seen);
    }
    ASSERT_EQ(3u, cleared.size()) << "the seed gives the home chunk fewer than three resources";
    std::vector<Wire_Tile> free_tiles;
    for (const Snapshot_Block& seen : cleared) free_tiles.push_back(seen.tile);
    const std::uint64_t first_wall = std::stoull(run.database.query_value(
        "SELECT COALESCE(MAX(id), 0) + 1 FROM blocks WHERE id < " + std::to_string(GENERATED_ID_BIT)));
    const std::uint64_t idle_wall = first_wall + 1;
    const std::uint64_t built_wall = first_wall + 2;
    const std::uint64_t build_task = std::stoull(run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM tasks"));
    const std::uint64_t haul_task = build_task + 1;
    const std::uint64_t first_log = std::stoull(run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM item_stacks"));
    constexpr std::uint64_t PILE = 1;
    const world_tile pile_start{home.x * 32 + 20, home.y * 32 + 20};
    {
        Row_Writers rows(run.database.url());
        ASSERT_TRUE(rows.ok) << rows.error;
        for (const Snapshot_Block& seen : cleared) {
            auto bury = [&](auto record) {
                record.block.id = seen.id;
                record.block.pos = {seen.tile.x, seen.tile.y};
                record.block.health = seen.health;
                return written(db_tombstone_generated_block(rows.backend, &record.block));
            };
            const bool buried = seen.kind == wire::TREE   ? bury(Tree{})
                                : seen.kind == wire::BUSH ? bury(Bush{})
                                : seen.kind == wire::WHEAT ? bury(Wheat{})
                                                           : bury(IronOre{});
            ASSERT_TRUE(buried) << seen.id;
        }
        // 19:00, when nobody works: the queued work stays queued while the clients look.
        ASSERT_EQ("", run.database.exec("UPDATE world_clock SET elapsed_game_seconds = 68400"));
        const std::uint64_t walls[3] = {first_wall, idle_wall, built_wall};
        for (int i = 0; i < 3; ++i) {
            Wall wall;
            wall.block.id = walls[i];
            wall.block.owner_id = ada.player_id;
            wall.block.pos = {free_tiles[static_cast<std::size_t>(i)].x, free_tiles[static_cast<std::size_t>(i)].y};
            wall.block.health = 100;
            wall.block.state = BLOCK_STATE::BUILDING;
            if (i == 0) wall.block.needed_materials[0] = {type_of<Log>(), 2};
            if (i == 2) wall.block.build_progress = 1.0f;
            ASSERT_TRUE(written(db_upsert_block(rows.backend, &wall.block)));
        }
        BuildTask build{};
        build.task.id = build_task;
        build.task.owner_id = ada.player_id;
        build.task.state = TASK_STATE::QUEUED;
        build.task.location = {free_tiles[0].x, free_tiles[0].y};
        build.blockid = first_wall;
        ASSERT_TRUE(written(db_upsert_task(rows.backend, &build.task)));
        BuildsiteHaulTask haul{};
        haul.task.id = haul_task;
        haul.task.owner_id = ada.player_id;
        haul.task.parent_id = build_task;
        haul.task.state = TASK_STATE::ASSIGNED;
        haul.task.location = build.task.location;
        haul.blockid = first_wall;
        ASSERT_TRUE(written(db_upsert_task(rows.backend, &haul.task)));

        Stockpile pile;
        pile.id = PILE;
        pile.owner_id = ada.player_id;
        pile.start = pile_start;
        pile.end = {pile_start.x + 3, pile_start.y + 2};
        pile.capacity = 6;
        init_stockpile_slots(&pile);
        for (int i = 0; i < 2; ++i) {
            ItemSlot& slot = pile.item_slots.slots[static_cast<std::size_t>(i * 4)];
            slot.stack_id = first_log + static_cast<std::uint64_t>(i);
            slot.state = ITEM_SLOT_STATE::OCCUPIED;
        }
        pile.current = 2;
        ASSERT_TRUE(written(db_upsert_stockpile(rows.backend, &pile)));
        ASSERT_TRUE(db_replace_stockpile_slots(rows.backend, &pile).ok);
        for (int i = 0; i < 2; ++i) {
            const ItemSlot& slot = pile.item_slots.slots[static_cast<std::size_t>(i * 4)];
            ASSERT_EQ("", run.database.exec(sprint(
                              "INSERT INTO item_stacks (id, owner_id, item_type, count, state) SELECT %, %, id, 1, 0 FROM "
                              "item_types WHERE name = 'Log'; INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, "
                              "y, slot_index, state) VALUES (%, 4, %, %, %, %, 4)",
                              slot.stack_id, ada.player_id, slot.stack_id, PILE, slot.pos.x, slot.pos.y, slot.index)));
        }

        PlayerContract contract;
        contract.id = 1;
        contract.liege_id = ada.player_id;
        contract.vassal_id = bob.player_id;
        contract.proposed_by = ada.player_id;
        contract.status = CONTRACT_STATUS::ACTIVE;
        contract.term_count = 2;
        contract.terms[0].kind = CONTRACT_TERM_KIND::TRIBUTE;
        contract.terms[0].value_a = 10;
        player_contract_set_term_text(&contract.terms[0], "ten a day");
        contract.terms[1].kind = CONTRACT_TERM_KIND::NOTE;
        player_contract_set_term_text(&contract.terms[1], "loyal");
        ASSERT_TRUE(db_upsert_player_contract(rows.backend, &contract).ok);
    }

    // Runs 1 and 2 show the same world; run 1 ends by a kill as soon as the idle wall's new build task is
    // on a client, run 2 must then hold that task under the id the client saw and repair nothing.
    std::uint64_t seen_new_task = 0;
    for (int run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE(run_number);
        ASSERT_NO_FATAL_FAILURE(run.start_run());
        Test_Client ada_client;
        Test_Client bob_client;
        ASSERT_TRUE(ada_client.connect(run.port.port()));
        ASSERT_TRUE(bob_client.connect(run.port.port()));
        ASSERT_EQ(client_wire::LOGIN_OK, ada_client.log_in("ada").result);
        ASSERT_EQ(client_wire::LOGIN_OK, bob_client.log_in("bob").result);
        ASSERT_TRUE(subscribe_and_wait(ada_client, {home}));
        ASSERT_TRUE(ada_client.wait_until([&] { return build_task_of(tasks_seen(ada_client), idle_wall) != nullptr; }));
        const std::map<std::uint64_t, Wire_Task> tasks = tasks_seen(ada_client);
        const Wire_Task* new_task = build_task_of(tasks, idle_wall);
        ASSERT_NE(nullptr, new_task);
        if (run_number == 1) {
            seen_new_task = new_task->id;
            run.stop(SIGKILL);
        }

        EXPECT_EQ(seen_new_task, new_task->id);
        ASSERT_TRUE(tasks.contains(build_task));
        ASSERT_TRUE(tasks.contains(haul_task));
        EXPECT_EQ(std::vector<std::uint64_t>{haul_task}, tasks.at(build_task).children);
        EXPECT_EQ(first_wall, tasks.at(build_task).block);
        EXPECT_EQ(world_state_wire::TASK_QUEUED, tasks.at(haul_task).state);
        EXPECT_EQ(0u, tasks.at(haul_task).assigned_fobble);
        EXPECT_EQ(build_task, tasks.at(haul_task).parent);
        EXPECT_EQ(nullptr, build_task_of(tasks, built_wall));

        for (const Test_Client* client : {&ada_client, &bob_client}) {
            std::optional<Wire_Stockpile> pile = stockpile_seen(*client, PILE);
            ASSERT_TRUE(pile);
            EXPECT_EQ(6, pile->capacity);
            EXPECT_EQ(2, pile->current);
            std::vector<Wire_Contract> contracts = contracts_seen(*client);
            ASSERT_EQ(1u, contracts.size());
            EXPECT_EQ(ada.player_id, contracts[0].liege);
            EXPECT_EQ(bob.player_id, contracts[0].vassal);
            ASSERT_EQ(2u, contracts[0].terms.size());
            EXPECT_EQ("ten a day", contracts[0].terms[0].text);
            EXPECT_EQ("loyal", contracts[0].terms[1].text);
        }

        std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(ada_client.packets(), home);
        ASSERT_TRUE(snapshot && !snapshot->malformed);
        const Snapshot_Block* finished = snapshot->find_block(built_wall);
        ASSERT_NE(nullptr, finished);
        EXPECT_EQ(0, finished->state);
        const Snapshot_Block* waiting = snapshot->find_block(first_wall);
        ASSERT_NE(nullptr, waiting);
        EXPECT_EQ(static_cast<std::uint8_t>(BLOCK_STATE::BUILDING), waiting->state);

        if (run_number == 2) {
            const std::vector<std::string> lines = run.stop_run();
            EXPECT_EQ(0u, lines_containing(lines, "task.repair_build")) << testing::PrintToString(lines);
            // The stocked slots' stacks came back with their chunk: nothing to warn of.
            const std::vector<std::string> severe = severe_lines(lines);
            EXPECT_TRUE(severe.empty()) << testing::PrintToString(severe);
            // A snapshot carries no stockpile's stacks; the stacks went back into their slots, and the slots and
            // the stacks' rows are as they were stored.
            EXPECT_EQ(sprint("%,%,%,4 %,%,%,4", pile_start.x, pile_start.y, first_log, pile_start.x + 1, pile_start.y + 1,
                             first_log + 1),
                      run.database.query_value("SELECT string_agg(x || ',' || y || ',' || item_id || ',' || state, ' ' "
                                               "ORDER BY y, x) FROM stockpile_slots WHERE stockpile_id = 1"));
            EXPECT_EQ(sprint("%:4:0 %:4:4", first_log, first_log + 1),
                      run.database.query_value("SELECT string_agg(stack_id || ':' || owner_kind || ':' || slot_index, ' ' "
                                               "ORDER BY stack_id) FROM item_slots WHERE owner_kind = 4"));
        }
    }
}

}  // namespace
