// Craft orders in the real server. A first run makes a player and its home chunk; in between, the server's
// own row writer stores a built, idle mill of the player where a generated tree stood (felled). In the second
// run the client orders Flour (MANY 2): the chunk's subscriber sees the order arrive waiting and then turn
// INPROGRESS, and the craft task tree with one haul for the 4 ItemWheat the mill lacks; Bread, a bakery's
// recipe, adds nothing; a second, INFINITE Flour order stays; removing the first order destroys its tree
// and the order. After a clean stop the mill's stored data holds exactly the orders the client last saw.

#include "game/object/records/block_kinds.h"
#include "game/object/records/workshop.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/row_writers.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace ws = world_state_wire;

constexpr std::uint16_t CRAFT_ORDER = 6;
constexpr std::uint16_t REMOVE_CRAFT_ORDER = 22;
constexpr std::uint16_t SUBSCRIBE_CHUNK = 36;
constexpr std::uint8_t MANY = 1;
constexpr std::uint8_t INFINITE = 2;
constexpr std::uint8_t ITEM_WHEAT = 4;
constexpr std::uint8_t BREAD = 10;
constexpr std::uint8_t FLOUR = 11;

Bytes craft_order(std::uint64_t workshop, Wire_Tile tile, std::uint8_t type, std::uint8_t item, std::int32_t amount) {
    return client_packet::rpc(CRAFT_ORDER,
                              Wire_Writer().u64(workshop).s64(tile.x).s64(tile.y).u8(type).u8(item).s32(amount).bytes());
}
Bytes remove_craft_order(std::uint64_t workshop, Wire_Tile tile, std::uint64_t order) {
    return client_packet::rpc(REMOVE_CRAFT_ORDER, Wire_Writer().u64(workshop).s64(tile.x).s64(tile.y).u64(order).bytes());
}

std::vector<Wire_Craft_Order> craft_orders_seen(const Test_Client& client) {
    std::vector<Wire_Craft_Order> seen;
    for (const Received_Packet& packet : client.packets())
        if (std::optional<Wire_Craft_Order> order = read_craft_order_message(packet)) seen.push_back(*order);
    return seen;
}
std::vector<Wire_Task> tasks_seen(const Test_Client& client) {
    std::vector<Wire_Task> seen;
    for (const Received_Packet& packet : client.packets())
        if (std::optional<Wire_Task> task = read_task_message(packet)) seen.push_back(*task);
    return seen;
}
std::vector<Wire_Task_Destroy> task_destroys_seen(const Test_Client& client) {
    std::vector<Wire_Task_Destroy> seen;
    for (const Received_Packet& packet : client.packets())
        if (std::optional<Wire_Task_Destroy> task = read_task_destroy_message(packet)) seen.push_back(*task);
    return seen;
}
// The orders as the client last heard of them: id to its last UPSERT or UPDATE, gone after a DESTROY.
std::map<std::uint64_t, Wire_Craft_Order> orders_as_seen(const Test_Client& client) {
    std::map<std::uint64_t, Wire_Craft_Order> orders;
    for (const Wire_Craft_Order& order : craft_orders_seen(client)) {
        if (order.replication_type == ws::DESTROY) orders.erase(order.id);
        else orders[order.id] = order;
    }
    return orders;
}

class Craft_Order_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }
    static Login_Reply log_in(Test_Client& client) {
        EXPECT_TRUE(client.send(client_packet::login_request("miller")));
        EXPECT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY));
        std::vector<Received_Packet> replies = client.of_type(client_wire::LOGIN_REPLY);
        if (replies.empty()) return {};
        return read_login_reply(replies.front()).value_or(Login_Reply{});
    }
    static std::optional<Chunk_Snapshot> subscribe(Test_Client& client, Wire_Chunk_Key home) {
        EXPECT_TRUE(client.send(client_packet::rpc(SUBSCRIBE_CHUNK, Wire_Writer().s64(home.x).s64(home.y).bytes())));
        std::optional<Chunk_Snapshot> snapshot;
        client.wait_until([&] { return (snapshot = find_chunk_snapshot(client.packets(), home)).has_value(); }, {}, 90s);
        return snapshot;
    }
    Server_Run run;
};

TEST_F(Craft_Order_E2e, OrdersReachTheChunksSubscriberAsTreesAndTheStoredMillHoldsWhatTheClientLastSaw) {
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Wire_Chunk_Key home{};
    Wire_Tile mill_tile{};
    std::uint64_t tree_id = 0;
    std::uint64_t player = 0;
    {
        Test_Client first;
        ASSERT_TRUE(first.connect(run.port.port()));
        const Login_Reply joined = log_in(first);
        ASSERT_EQ(client_wire::LOGIN_OK, joined.result);
        player = joined.player_id;
        home = chunk_of_tile(tile_of_position(joined.camera_x, joined.camera_y));
        const std::optional<Chunk_Snapshot> generated = subscribe(first, home);
        ASSERT_TRUE(generated && !generated->malformed);
        auto tree = std::find_if(generated->blocks.begin(), generated->blocks.end(),
                                 [](const Snapshot_Block& block) { return block.kind == replication_wire::TREE; });
        ASSERT_NE(tree, generated->blocks.end()) << "no tree in the home chunk";
        tree_id = tree->id;
        mill_tile = tree->tile;
        Tree felled;
        felled.block.id = tree->id;
        felled.block.pos = {tree->tile.x, tree->tile.y};
        felled.block.health = tree->health;
        run.stop_run();

        Row_Writers rows(run.database.url());
        ASSERT_TRUE(rows.ok) << rows.error;
        ASSERT_TRUE(written(db_tombstone_generated_block(rows.backend, &felled.block)));
    }
    const std::uint64_t mill_id = std::stoull(run.database.query_value(
        "SELECT COALESCE(MAX(id), 0) + 1 FROM blocks WHERE id < " + std::to_string(std::uint64_t{1} << 62)));
    {
        Row_Writers rows(run.database.url());
        ASSERT_TRUE(rows.ok) << rows.error;
        Workshop mill;
        mill.block.id = mill_id;
        mill.block.owner_id = player;
        mill.block.pos = {mill_tile.x, mill_tile.y};
        mill.block.health = 100;
        mill.type = WORKSHOP_TYPE::MILL;
        mill.workshopstate = WORKSHOP_STATE::IDLE;
        ASSERT_TRUE(written(db_upsert_block(rows.backend, &mill.block)));
    }

    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(client).result);
    const std::optional<Chunk_Snapshot> restored = subscribe(client, home);
    ASSERT_TRUE(restored && !restored->malformed);
    ASSERT_TRUE(std::any_of(restored->blocks.begin(), restored->blocks.end(),
                            [&](const Snapshot_Block& block) { return block.id == mill_id; }))
        << "the mill did not come back in place of tree " << tree_id;

    // Flour, twice. The drain makes it and the scheduling right after takes it up in the same frame, so its
    // create and its update reach the client as one upsert of the order in progress.
    ASSERT_TRUE(client.send(craft_order(mill_id, mill_tile, MANY, FLOUR, 2)));
    ASSERT_TRUE(client.wait_until(
        [&] {
            const auto orders = orders_as_seen(client);
            return orders.size() == 1 && orders.begin()->second.state == ws::CRAFT_ORDER_INPROGRESS;
        },
        {}, 30s));
    const std::vector<Wire_Craft_Order> first_messages = craft_orders_seen(client);
    ASSERT_GE(first_messages.size(), 1u);
    const Wire_Craft_Order created = first_messages.front();
    EXPECT_EQ(ws::UPSERT, created.replication_type);
    EXPECT_EQ(mill_id, created.workshop);
    EXPECT_EQ(mill_tile.x, created.workshop_x);
    EXPECT_EQ(mill_tile.y, created.workshop_y);
    EXPECT_EQ(ws::CRAFT_ORDER_INPROGRESS, created.state);
    EXPECT_EQ(MANY, created.type);
    EXPECT_EQ(FLOUR, created.item);
    EXPECT_EQ(2, created.amount);
    const std::uint64_t flour_order = created.id;

    // The tree arrives children first: the haul for the whole shortfall, then its root.
    std::optional<Wire_Task> root;
    std::optional<Wire_Task> haul;
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Wire_Task& task : tasks_seen(client)) {
                if (task.kind == ws::CRAFT_TASK && task.craft_order == flour_order) root = task;
                if (task.kind == ws::CRAFT_HAUL_TASK && task.target == mill_id) haul = task;
            }
            return root && haul;
        },
        {}, 30s));
    EXPECT_EQ(player, root->owner);
    EXPECT_EQ(0u, root->parent);
    EXPECT_EQ(mill_id, root->target);
    EXPECT_EQ(FLOUR, root->item);
    EXPECT_EQ((std::vector<std::uint64_t>{haul->id}), root->children);
    EXPECT_EQ(root->id, haul->parent);
    EXPECT_EQ(ITEM_WHEAT, haul->item);
    EXPECT_EQ(4, haul->amount);
    EXPECT_LT(root->id, haul->id);

    // Bread is no mill's recipe; an INFINITE Flour order is; then the first order goes.
    ASSERT_TRUE(client.send(craft_order(mill_id, mill_tile, MANY, BREAD, 1)));
    ASSERT_TRUE(client.send(craft_order(mill_id, mill_tile, INFINITE, FLOUR, 9)));
    ASSERT_TRUE(client.send(remove_craft_order(mill_id, mill_tile, flour_order)));
    ASSERT_TRUE(client.wait_until(
        [&] {
            const auto destroyed = task_destroys_seen(client);
            const auto gone = [&](std::uint64_t id) {
                return std::any_of(destroyed.begin(), destroyed.end(), [&](const Wire_Task_Destroy& d) { return d.id == id; });
            };
            const auto orders = orders_as_seen(client);
            return gone(root->id) && gone(haul->id) && orders.size() == 1 && !orders.count(flour_order);
        },
        {}, 30s));
    for (const Wire_Craft_Order& order : craft_orders_seen(client)) EXPECT_NE(BREAD, order.item) << order.id;
    const std::vector<Wire_Craft_Order> all = craft_orders_seen(client);
    EXPECT_EQ(1, std::count_if(all.begin(), all.end(), [&](const Wire_Craft_Order& order) {
                  return order.replication_type == ws::DESTROY && order.id == flour_order;
              }));
    // Let the frames that follow settle (the INFINITE order is given its own tree) before the stop.
    std::this_thread::sleep_for(500ms);
    const std::map<std::uint64_t, Wire_Craft_Order> last_seen = orders_as_seen(client);
    std::vector<std::string> lines = run.stop_run();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(1u, last_seen.size());
    const Wire_Craft_Order& kept = last_seen.begin()->second;
    EXPECT_EQ(INFINITE, kept.type);
    EXPECT_EQ(0, kept.amount);
    const std::string where = " FROM blocks, jsonb_array_elements(data->'orders') o WHERE blocks.id = " + std::to_string(mill_id);
    EXPECT_EQ(std::to_string(kept.id), run.database.query_value("SELECT string_agg(o->>'id', ',')" + where));
    EXPECT_EQ(std::to_string(kept.amount), run.database.query_value("SELECT string_agg(o->>'amount', ',')" + where));
}

}  // namespace
