// The market against the real server binary, its private database and the project's test client. An
// exchange of A, with 1 000 free Gold of A and 20 free Berries of B in its custody, is written into the
// stored world between two runs by the server's own row writers. Then: subscriptions, an ask and the bid
// that fills it with their replies, replicated messages, custody views and stored rows; refusals that change
// nothing; the restored bid cancelled after a clean restart; a trade cut off by kill -9, after which each
// kind's custody is whole and the reserved custody is what the restored book holds.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/row_writers.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/test_world.h"
#include "tests/support/world_state_messages.h"

#include "game/chunk/tilemap.h"
#include "game/economy/exchange.h"
#include "game/economy/exchange_market.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/block_lookups.h"
#include "game/object/block_storage.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_item_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wire = world_state_wire;

constexpr std::uint16_t ASK_ORDER_RPC = 2;
constexpr std::uint16_t BID_ORDER_RPC = 3;
constexpr std::uint16_t CANCEL_ORDER_RPC = 5;
constexpr std::uint16_t SUBSCRIBE_CHUNK_RPC = 36;
constexpr std::uint16_t SUBSCRIBE_TO_EXCHANGE_RPC = 37;
constexpr std::uint16_t DEBUG_SET_WORLD_CLOCK_RPC = 8;
constexpr std::uint16_t GET_BID_ORDERS_RPC = 14;
constexpr std::uint16_t GET_ECONOMY_SNAPSHOT_RPC = 15;
constexpr std::uint16_t GET_EXCHANGE_ITEMS_RPC = 16;
constexpr std::uint16_t GET_TRANSACTIONS_RPC = 18;
constexpr std::uint16_t WORLD_CLOCK_SNAPSHOT_EVENT = 15;

constexpr std::uint8_t BERRY = replication_wire::BERRY;
constexpr std::uint8_t GOLD = replication_wire::GOLD;
constexpr std::uint8_t AXE = replication_wire::AXE;

// The n-th word of a line, from 0.
std::string word(const std::string& line, std::size_t n) {
    std::istringstream words(line);
    std::string found;
    for (std::size_t i = 0; i <= n; ++i) words >> found;
    return found;
}

// Lines as the custody query orders them.
std::string custody_lines(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : ",") + line;
    return text;
}

struct Market_Client {
    Test_Client client;
    std::uint64_t player = 0;
    Wire_Chunk_Key home;
};

class Exchange_Market_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    void log_in(Market_Client& who, std::string_view name) {
        ASSERT_TRUE(who.client.connect(run.port.port()));
        ASSERT_TRUE(who.client.send(client_packet::login_request(name)));
        ASSERT_TRUE(who.client.wait_for_type(client_wire::LOGIN_REPLY));
        std::optional<Login_Reply> reply = read_login_reply(who.client.of_type(client_wire::LOGIN_REPLY).front());
        ASSERT_TRUE(reply && reply->result == client_wire::LOGIN_OK);
        who.player = reply->player_id;
        who.home = chunk_of_tile(tile_of_position(reply->camera_x, reply->camera_y));
    }

    // Subscribes the chunk and waits for its snapshot: the chunk is loaded, its exchange's market restored.
    static std::optional<Chunk_Snapshot> load_chunk(Test_Client& client, Wire_Chunk_Key key) {
        const std::size_t from = client.packets().size();
        if (!client.send(client_packet::rpc(SUBSCRIBE_CHUNK_RPC, Wire_Writer().s64(key.x).s64(key.y)))) return std::nullopt;
        std::optional<Chunk_Snapshot> snapshot;
        client.wait_until([&] { return (snapshot = find_chunk_snapshot(client.packets(), key, from)).has_value(); }, {}, 90s);
        return snapshot;
    }

    Bytes exchange_head() const { return Wire_Writer().s64(tile.x).s64(tile.y).u64(exchange); }

    // Sends an exchange request and gives the result of the EXCHANGE_ACTION_RESULT it waits for.
    std::uint8_t request(Test_Client& client, std::uint16_t rpc, const Bytes& tail) {
        const std::size_t from = client.packets().size();
        EXPECT_TRUE(client.send(client_packet::rpc(rpc, Wire_Writer().raw(exchange_head()).raw(tail))));
        std::optional<Wire_Exchange_Result> result;
        const bool arrived = client.wait_until([&] {
            for (std::size_t i = from; i < client.packets().size() && !result; ++i) result = read_exchange_action_result(client.packets()[i]);
            return result.has_value();
        });
        EXPECT_TRUE(arrived) << "no EXCHANGE_ACTION_RESULT for request " << rpc;
        if (!result) return 255;
        EXPECT_EQ(result->exchange, exchange);
        return result->result;
    }
    std::uint8_t order(Test_Client& client, std::uint16_t rpc, std::uint8_t item, std::int64_t price, std::int64_t volume) {
        return request(client, rpc, Wire_Writer().u8(item).s64(price).s64(volume));
    }
    std::uint8_t cancel(Test_Client& client, std::uint8_t side, std::uint64_t id) {
        return request(client, CANCEL_ORDER_RPC, Wire_Writer().u8(side).u64(id));
    }

    // The market messages a client got from `from` on, one line each: "UPSERT ASK id owner price volume",
    // "DESTROY BID id", "TX id price volume buyer seller".
    static std::vector<std::string> market_lines(const Test_Client& client, std::size_t from = 0) {
        std::vector<std::string> lines;
        for (std::size_t i = from; i < client.packets().size(); ++i) {
            const Received_Packet& packet = client.packets()[i];
            if (std::optional<Wire_Order> order = read_order_message(packet)) {
                const char* side = order->side == wire::ASK_ORDER ? "ASK" : "BID";
                if (order->replication_type == replication_wire::DESTROY) {
                    lines.push_back(std::string("DESTROY ") + side + " " + std::to_string(order->id));
                } else {
                    lines.push_back(std::string(order->replication_type == replication_wire::UPSERT ? "UPSERT " : "UPDATE ") + side +
                                    " " + std::to_string(order->id) + " " + std::to_string(order->owner) + " " +
                                    std::to_string(order->price) + " " + std::to_string(order->volume));
                }
            } else if (std::optional<Wire_Transaction> fill = read_transaction_message(packet)) {
                lines.push_back("TX " + std::to_string(fill->id) + " " + std::to_string(fill->price) + " " +
                                std::to_string(fill->volume) + " " + std::to_string(fill->buyer) + " " + std::to_string(fill->seller));
            }
        }
        return lines;
    }

    // The last view of its custody the client got.
    static std::optional<Wire_Custody> custody(const Test_Client& client) {
        std::optional<Wire_Custody> last;
        for (const Received_Packet& packet : client.packets())
            if (std::optional<Wire_Custody> seen = read_exchange_items_snapshot(packet)) last = seen;
        return last;
    }

    // Sends the query and gives the first packet from then on that `read` takes.
    template <class Read>
    static auto answer(Test_Client& client, const Bytes& query, Read read) -> decltype(read(Received_Packet{})) {
        const std::size_t from = client.packets().size();
        EXPECT_TRUE(client.send(query));
        decltype(read(Received_Packet{})) found;
        client.wait_until([&] {
            for (std::size_t i = from; i < client.packets().size() && !found; ++i) found = read(client.packets()[i]);
            return found.has_value();
        });
        return found;
    }

    // Waits until the query gives `expected` (the frame flush writes while the run goes on).
    bool stored(const std::string& query, const std::string& expected) {
        for (int i = 0; i < 400; ++i) {
            if (run.database.query_value(query) == expected) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    std::string rows(const char* table) {
        return run.database.query_value(std::string("SELECT coalesce(string_agg(owner_id || ':' || price || 'x' || volume, ',' ORDER BY id), '') FROM ") +
                                        table + " WHERE exchange_id = " + std::to_string(exchange));
    }

    // Per player and kind, free and reserved custody from the rows: "player kind free reserved".
    std::string stored_custody() {
        return run.database.query_value(
            "SELECT string_agg(line, ',' ORDER BY line) FROM (SELECT s.owner_id || ' ' || t.name || ' ' || "
            "sum(CASE WHEN s.state & 2 = 0 THEN s.count ELSE 0 END) || ' ' || sum(CASE WHEN s.state & 2 <> 0 THEN s.count "
            "ELSE 0 END) AS line FROM item_stacks s JOIN item_slots l ON l.stack_id = s.id JOIN item_types t ON t.id = "
            "s.item_type WHERE l.owner_kind = 5 AND l.owner_key = " + std::to_string(exchange) +
            " AND s.state & 1 = 0 GROUP BY s.owner_id, t.name) AS custody");
    }

    Server_Run run;
    Wire_Tile tile;
    std::uint64_t exchange = 0;
};

TEST_F(Exchange_Market_E2e, OrdersTradeAndComeBackWithTheirCustody) {
    // Run 0: A and B join; A's home chunk shows where a free tile lies.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    std::uint64_t a = 0, b = 0;
    {
        Market_Client first, second;
        ASSERT_NO_FATAL_FAILURE(log_in(first, "ada"));
        ASSERT_NO_FATAL_FAILURE(log_in(second, "bob"));
        a = first.player;
        b = second.player;
        std::optional<Chunk_Snapshot> home = load_chunk(first.client, first.home);
        ASSERT_TRUE(home && !home->malformed);
        for (std::int64_t dy = 1; dy < 31 && exchange == 0; ++dy) {
            for (std::int64_t dx = 1; dx < 31 && exchange == 0; ++dx) {
                const Wire_Tile candidate{first.home.x * 32 + dx, first.home.y * 32 + dy};
                const bool taken = std::any_of(home->blocks.begin(), home->blocks.end(), [&](const Snapshot_Block& block) { return block.tile == candidate; }) ||
                                   !home->items_on(candidate).empty() ||
                                   std::any_of(home->entities.begin(), home->entities.end(), [&](const Snapshot_Entity& entity) { return entity.tile == candidate; });
                if (!taken) {
                    tile = candidate;
                    exchange = 1;
                }
            }
        }
        ASSERT_EQ(exchange, 1u) << "no free tile in the home chunk";
    }
    run.stop_run();

    // Between the runs: the exchange and its custody, written by the server's own writers.
    exchange = std::stoull(run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM blocks WHERE id < " +
                                                    std::to_string(std::uint64_t{1} << 62)));
    const std::uint64_t first_stack = std::stoull(run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM item_stacks"));
    {
        Row_Writers writers(run.database.url());
        ASSERT_TRUE(writers.ok) << writers.error;
        Test_World world;
        world.start();
        world.item_ids.set(first_stack);
        Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(tile.x >> 5, tile.y >> 5));
        Exchange placed{};
        placed.block.id = exchange;
        placed.block.owner_id = a;
        placed.block.pos = world_tile(tile.x, tile.y);
        placed.block.health = 100;
        placed.block.build_progress = 1;
        ASSERT_TRUE(kind_storage_add(&chunk->blocks, placed));
        register_block_chunk(exchange, chunk->key);
        Exchange* market = get_exchange_globally_raw(exchange);
        ASSERT_NE(market, nullptr);
        ASSERT_TRUE(written(db_upsert_block(writers.backend, &market->block)));
        for (auto [owner, kind, count] : {std::tuple{a, type_of<Gold>(), 1000}, std::tuple{b, type_of<Berry>(), 20}}) {
            const ItemStack stack = create_item_stack(kind, count, 0, owner);
            ItemSlot slot;
            slot.owner = {OWNER_KIND::EXCHANGE, exchange};
            slot.pos = market->block.pos;
            chunk_group_id pool = 0;
            ASSERT_TRUE(item_pool_id_for_owner(slot.owner, slot.pos, &pool));
            ASSERT_TRUE(item_pool_add(pool, stack, slot));
            ASSERT_TRUE(written(db_upsert_item(writers.backend, get_item(stack.id))));
        }
        deinit_exchange_authoritative_runtime(market);
        world.stop();
    }
    EXPECT_EQ(stored_custody(), custody_lines({sprint("% Gold 1000 0", a), sprint("% Berry 20 0", b)}));

    // Run 1: both subscribe; B asks 10 Berries at 5, then A bids 15 at 6. Debug requests are on for the clock.
    run.extra_environment["FOBBLES_DEBUG_REQUESTS"] = "1";
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    std::uint64_t bid_id = 0;
    std::uint64_t rest_ask_id = 0;
    {
        Market_Client first, second;
        ASSERT_NO_FATAL_FAILURE(log_in(first, "ada"));
        ASSERT_NO_FATAL_FAILURE(log_in(second, "bob"));
        ASSERT_TRUE(load_chunk(first.client, first.home));
        for (Market_Client* who : {&first, &second}) {
            ASSERT_TRUE(who->client.send(client_packet::rpc(SUBSCRIBE_TO_EXCHANGE_RPC, exchange_head())));
            ASSERT_TRUE(who->client.wait_for_sends_acknowledged());
        }
        const std::size_t a_from = first.client.packets().size();
        const std::size_t b_from = second.client.packets().size();
        ASSERT_EQ(order(second.client, ASK_ORDER_RPC, BERRY, 5, 10), wire::EXCHANGE_OK);
        ASSERT_EQ(order(first.client, BID_ORDER_RPC, BERRY, 6, 15), wire::EXCHANGE_OK);
        // Every subscriber sees the same messages in the same order.
        std::vector<std::string> seen;
        ASSERT_TRUE(first.client.wait_until([&] { return (seen = market_lines(first.client, a_from)).size() >= 4; }));
        ASSERT_EQ(seen.size(), 4u) << testing::PrintToString(seen);
        ASSERT_TRUE(seen[0].starts_with("UPSERT ASK ") && seen[1].starts_with("TX ") && seen[3].starts_with("UPSERT BID "))
            << testing::PrintToString(seen);
        const std::string ask_id = word(seen[0], 2);
        const std::string tx = word(seen[1], 1);
        bid_id = std::stoull(word(seen[3], 2));
        EXPECT_THAT(seen, testing::ElementsAre(sprint("UPSERT ASK % % 5 10", ask_id, b), sprint("TX % 5 10 % %", tx, a, b),
                                               "DESTROY ASK " + ask_id, sprint("UPSERT BID % % 6 5", bid_id, a)));
        ASSERT_TRUE(second.client.wait_until([&] { return market_lines(second.client, b_from).size() >= 4; }));
        EXPECT_EQ(market_lines(second.client, b_from), seen);

        // The custody each was shown last.
        ASSERT_TRUE(first.client.wait_until([&] {
            std::optional<Wire_Custody> view = custody(first.client);
            return view && view->amount(BERRY, false) == 10;
        }));
        const Wire_Custody of_a = *custody(first.client);
        EXPECT_EQ(of_a.amount(GOLD, false), 920);
        EXPECT_EQ(of_a.amount(GOLD, true), 30);
        EXPECT_EQ(of_a.amount(BERRY, false), 10);
        ASSERT_TRUE(second.client.wait_until([&] {
            std::optional<Wire_Custody> view = custody(second.client);
            return view && view->amount(GOLD, false) == 50;
        }));
        const Wire_Custody of_b = *custody(second.client);
        EXPECT_EQ(of_b.amount(BERRY, false), 10);
        EXPECT_EQ(of_b.amount(BERRY, true), 0);

        // The rows: one trade, the bid's rest, no ask.
        const std::string trades = "SELECT string_agg(price || 'x' || volume || ' ' || buyer || '>' || seller, ',') FROM transactions";
        EXPECT_TRUE(stored(trades, sprint("5x10 %>%", a, b))) << run.database.query_value(trades);
        EXPECT_TRUE(stored("SELECT string_agg(owner_id || ':' || price || 'x' || volume, ',') FROM bid_orders", sprint("%:6x5", a)));
        EXPECT_EQ(rows("ask_orders"), "");

        // The queries answer what the messages told: the fill, the bid's rest, each player's own custody, and
        // each player's own view of the economy with the day's eleven prices.
        const Bytes head = exchange_head();
        std::optional<Wire_Transactions_Snapshot> fills = answer(second.client, client_packet::rpc(GET_TRANSACTIONS_RPC, head), read_transactions_snapshot);
        ASSERT_TRUE(fills);
        ASSERT_EQ(fills->fills.size(), 1u);
        EXPECT_EQ(sprint("TX % % % % %", fills->fills[0].id, fills->fills[0].price, fills->fills[0].volume, fills->fills[0].buyer,
                         fills->fills[0].seller),
                  seen[1]);
        std::optional<Wire_Orders_Snapshot> bids = answer(second.client, client_packet::rpc(GET_BID_ORDERS_RPC, head), read_orders_snapshot);
        ASSERT_TRUE(bids);
        ASSERT_EQ(bids->orders.size(), 1u);
        EXPECT_EQ(bids->orders[0].id, bid_id);
        EXPECT_EQ(bids->orders[0].owner, a);
        for (auto [who, berries, gold] : {std::tuple{&first, 10, 920}, std::tuple{&second, 10, 50}}) {
            std::optional<Wire_Custody> held = answer(who->client, client_packet::rpc(GET_EXCHANGE_ITEMS_RPC, head), read_exchange_items_snapshot);
            ASSERT_TRUE(held);
            EXPECT_EQ(held->amount(BERRY, false), berries);
            EXPECT_EQ(held->amount(GOLD, false), gold);
            for (const Wire_Custody_Stack& stack : held->stacks) EXPECT_EQ(stack.owner, who->player);
            std::optional<Wire_Economy_Snapshot> economy = answer(who->client, client_packet::rpc(GET_ECONOMY_SNAPSHOT_RPC), read_economy_snapshot);
            ASSERT_TRUE(economy);
            EXPECT_EQ(economy->price_items.size(), 11u);
            EXPECT_EQ(economy->wealth_owner, who->player);
        }

        // The clock set by one player reaches both, at the new time of day and rate.
        auto clock_at = [](const Received_Packet& packet) -> std::optional<std::pair<double, double>> {
            std::optional<Rpc_Event> event = read_rpc_event(packet);
            if (!event || event->id != WORLD_CLOCK_SNAPSHOT_EVENT) return std::nullopt;
            Wire_Reader in(event->arguments);
            const double elapsed = in.f64();
            const double rate = in.f64();
            if (in.failed() || !in.at_end() || rate != 0.0) return std::nullopt;
            return std::pair{elapsed, rate};
        };
        const std::size_t clock_from = first.client.packets().size();
        std::optional<std::pair<double, double>> set =
            answer(second.client, client_packet::rpc(DEBUG_SET_WORLD_CLOCK_RPC, Wire_Writer().f64(43200.0).f64(0.0)), clock_at);
        ASSERT_TRUE(set);
        EXPECT_EQ(std::fmod(set->first, 86400.0), 43200.0);
        std::optional<std::pair<double, double>> seen_by_a;
        ASSERT_TRUE(first.client.wait_until([&] {
            for (std::size_t i = clock_from; i < first.client.packets().size() && !seen_by_a; ++i) seen_by_a = clock_at(first.client.packets()[i]);
            return seen_by_a.has_value();
        }));
        EXPECT_EQ(*seen_by_a, *set);

        // Refusals change nothing: an Axe is not traded, a bid beyond A's free Gold, another's order.
        const std::size_t quiet_from = first.client.packets().size();
        EXPECT_EQ(order(first.client, ASK_ORDER_RPC, AXE, 5, 1), wire::EXCHANGE_INVALID_REQUEST);
        EXPECT_EQ(order(first.client, BID_ORDER_RPC, BERRY, 1000, 1), wire::EXCHANGE_INSUFFICIENT_GOLD);
        ASSERT_EQ(order(second.client, ASK_ORDER_RPC, BERRY, 9, 5), wire::EXCHANGE_OK);
        ASSERT_TRUE(first.client.wait_until([&] { return market_lines(first.client, quiet_from).size() == 1; }));
        const std::string rest = market_lines(first.client, quiet_from).front();
        rest_ask_id = std::stoull(rest.substr(std::string("UPSERT ASK ").size()));
        EXPECT_EQ(rest, sprint("UPSERT ASK % % 9 5", rest_ask_id, b));
        const std::size_t after_rest = first.client.packets().size();
        EXPECT_EQ(cancel(first.client, wire::ASK_ORDER, rest_ask_id), wire::EXCHANGE_INVALID_REQUEST);
        EXPECT_TRUE(stored("SELECT string_agg(owner_id || ':' || price || 'x' || volume, ',') FROM ask_orders", sprint("%:9x5", b)));
        EXPECT_TRUE(market_lines(first.client, after_rest).empty());
        EXPECT_EQ(custody(first.client)->amount(GOLD, false), 920);
    }
    run.stop_run();
    EXPECT_EQ(rows("bid_orders"), sprint("%:6x5", a));

    // Run 2, after a clean stop: A cancels its restored bid; then A takes B's resting ask, and the server is
    // killed at once.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    {
        Market_Client first, second;
        ASSERT_NO_FATAL_FAILURE(log_in(first, "ada"));
        ASSERT_NO_FATAL_FAILURE(log_in(second, "bob"));
        ASSERT_TRUE(load_chunk(first.client, first.home));
        ASSERT_EQ(cancel(first.client, wire::BID_ORDER, bid_id), wire::EXCHANGE_OK);
        ASSERT_TRUE(first.client.wait_until([&] {
            std::optional<Wire_Custody> view = custody(first.client);
            return view && view->amount(GOLD, true) == 0;
        }));
        EXPECT_EQ(custody(first.client)->amount(GOLD, false), 950);
        EXPECT_TRUE(stored("SELECT count(*) FROM bid_orders", "0"));
        // A takes B's 5 at 9 and rests 3 more: whichever frame the kill cuts, one side has a resting order.
        ASSERT_EQ(order(first.client, BID_ORDER_RPC, BERRY, 9, 8), wire::EXCHANGE_OK);
        Server_Run_Result killed = run.stop(SIGKILL);
        EXPECT_FALSE(killed.timed_out);
    }

    // Run 3: whatever the kill kept, each kind's custody over A and B is whole, and each player's reserved
    // custody is what the restored book holds.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    {
        Market_Client first;
        ASSERT_NO_FATAL_FAILURE(log_in(first, "ada"));
        ASSERT_TRUE(load_chunk(first.client, first.home));
    }
    run.stop_run();
    EXPECT_EQ(run.database.query_value(
                  "SELECT string_agg(t.name || ' ' || total, ',' ORDER BY t.name) FROM (SELECT s.item_type, sum(s.count) AS total "
                  "FROM item_stacks s JOIN item_slots l ON l.stack_id = s.id WHERE l.owner_kind = 5 AND s.state & 1 = 0 "
                  "GROUP BY s.item_type) AS k JOIN item_types t ON t.id = k.item_type"),
              "Berry 20,Gold 1000");
    const std::string reserved = run.database.query_value(
        "SELECT coalesce(string_agg(line, ',' ORDER BY line), '') FROM (SELECT s.owner_id || ' ' || t.name || ' ' || sum(s.count) "
        "AS line FROM item_stacks s JOIN item_slots l ON l.stack_id = s.id JOIN item_types t ON t.id = s.item_type WHERE "
        "l.owner_kind = 5 AND s.state = 2 AND s.count > 0 GROUP BY s.owner_id, t.name) AS r");
    const std::string held = run.database.query_value(
        "SELECT coalesce(string_agg(line, ',' ORDER BY line), '') FROM (SELECT owner_id || ' Gold ' || sum(price * volume) AS line "
        "FROM bid_orders GROUP BY owner_id UNION ALL SELECT owner_id || ' Berry ' || sum(volume) FROM ask_orders GROUP BY "
        "owner_id) AS h");
    EXPECT_NE(held, "");
    EXPECT_EQ(reserved, held);
}

}  // namespace
