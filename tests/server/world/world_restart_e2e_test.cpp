// The world outlives its server: three runs of the real binary on one game root and one database. The
// first run generates a home chunk and its neighbour and stops cleanly; rows written in between by the
// server's own row writers (and SQL for a ground stack) stand for what play would have stored; the second
// run must show exactly that world to the same player; the third, with the item statement broken, must
// still hand the chunks out with everything but their stacks.

#include "tests/support/server_run.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/test_client.h"

#include "game/block/block_kinds.h"
#include "game/entity/animals.h"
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
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t SUBSCRIBE_CHUNK = 36;
constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT_EVENT = 3;

// Generated blocks and creatures carry ids with bit 62 set; the counters hand out ids below it.
constexpr std::uint64_t GENERATED_ID_BIT = std::uint64_t{1} << 62;
bool is_generated_id(std::uint64_t id) { return (id & GENERATED_ID_BIT) != 0; }
// A Bush's growth state while it grows.
constexpr std::uint8_t BUSH_GROWING = 2;
// World units on a tile's side.
constexpr std::int64_t TILE_UNITS = 32;

Bytes chunk_key_bytes(Wire_Chunk_Key key) { return Wire_Writer().s64(key.x).s64(key.y).bytes(); }

// A chunk key as the server's lines write it.
std::string text_of(Wire_Chunk_Key key) { return "(" + std::to_string(key.x) + ", " + std::to_string(key.y) + ")"; }

// The chunks whose CHUNK_READY the client has had, in arrival order.
std::vector<Wire_Chunk_Key> ready_chunks(const Test_Client& client) {
    std::vector<Wire_Chunk_Key> keys;
    for (const Received_Packet& packet : client.packets()) {
        if (std::optional<Chunk_Ready> ready = read_chunk_ready(packet)) keys.push_back(ready->key);
    }
    return keys;
}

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

// The server's own row writers on the main back end of this process, connected to the runs' database with
// the kind registries the first run seeded: rows as the server itself would have written them.
class Row_Writers {
public:
    explicit Row_Writers(const std::string& url) {
        reset_server_persistence_state();
        DbResult result = db_connect(backend, url);
        for (DbResult (*seed)(PostgresBackend&) : {db_seed_block_types, db_seed_entity_types, db_seed_item_types}) {
            if (result.ok) result = seed(backend);
        }
        ok = result.ok;
        error = result.error;
    }
    ~Row_Writers() {
        db_disconnect(backend);
        db_reset_runtime_caches(backend);
        reset_server_persistence_state();
    }
    Row_Writers(const Row_Writers&) = delete;
    Row_Writers& operator=(const Row_Writers&) = delete;

    PostgresBackend& backend = main_db_backend;
    bool ok = false;
    std::string error;
};

// A write that reached its table, not one deferred or skipped.
bool written(const DbWriteResult& result) { return result.ok && !result.deferred; }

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

    static Login_Reply log_in(Test_Client& client, std::string_view name) {
        EXPECT_TRUE(client.send(client_packet::login_request(name)));
        EXPECT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY));
        std::vector<Received_Packet> replies = client.of_type(client_wire::LOGIN_REPLY);
        if (replies.empty()) return {};
        return read_login_reply(replies.front()).value_or(Login_Reply{});
    }

    // Subscribes the chunks and waits until each has had one CHUNK_READY more than before (for the home
    // chunk, the snapshot the login asked for may be that one).
    static bool subscribe_and_wait(Test_Client& client, const std::vector<Wire_Chunk_Key>& keys) {
        std::vector<Wire_Chunk_Key> before = ready_chunks(client);
        for (Wire_Chunk_Key key : keys) {
            if (!client.send(client_packet::rpc(SUBSCRIBE_CHUNK, chunk_key_bytes(key)))) return false;
        }
        return client.wait_until(
            [&] {
                std::vector<Wire_Chunk_Key> now = ready_chunks(client);
                return std::all_of(keys.begin(), keys.end(), [&](Wire_Chunk_Key key) {
                    return std::count(now.begin(), now.end(), key) > std::count(before.begin(), before.end(), key);
                });
            },
            {}, 90s);
    }

    Server_Run run;
};

TEST_F(World_Restart_E2e, AStoppedWorldComesBackFromItsRows) {
    namespace wire = replication_wire;

    // Run 1: a new player; its home chunk and the neighbour to the north as the seed generates them.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client first;
    ASSERT_TRUE(first.connect(run.port.port()));
    const Login_Reply joined = log_in(first, "ada");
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
    const Login_Reply again = log_in(second, "ada");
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
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(third, "ada").result);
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

}  // namespace
