// The market against the real server binary, its private database and the project's test client. An
// exchange of A, with 1 000 free Gold of A and 20 free Berries of B in its custody, is written into the
// stored world between two runs by the server's own row writers. Then: subscriptions, an ask and the bid
// that fills it with their replies, replicated messages, custody views and stored rows; refusals that change
// nothing; the restored bid cancelled after a clean restart; a trade cut off by kill -9, after which each
// kind's custody is whole and the reserved custody is what the restored book holds.
//
// And the workers' side: A's exchange and B's Berries beside B's Fobble are written between runs; deposits
// carried in by both Fobbles, a trade, withdrawals put down beside the exchange, and a liege contract
// proposed and accepted, all as the clients see them; after a clean restart the contract, the stacks put
// down and the custody are as they were; a proposal whose server is killed once both players saw it is
// back after the next start.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/row_writers.h"
#include "tests/support/server_run.h"
#include "tests/support/stored_exchange.h"
#include "tests/support/test_client.h"
#include "tests/support/test_world.h"
#include "tests/support/timetable_messages.h"
#include "tests/support/world_state_messages.h"

#include "game/chunk/tilemap.h"
#include "game/object/records/exchange.h"
#include "game/economy/exchange_market.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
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
constexpr std::uint16_t ACCEPT_PLAYER_CONTRACT_RPC = 1;
constexpr std::uint16_t EXCHANGE_DEPOSIT_RPC = 10;
constexpr std::uint16_t EXCHANGE_WITHDRAW_RPC = 11;
constexpr std::uint16_t PROPOSE_PLAYER_CONTRACT_RPC = 19;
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

constexpr auto CARRYING = std::chrono::seconds(180);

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

    // Subscribes the chunk and waits for its snapshot: the chunk is loaded, its exchange's market restored. A
    // later login's camera looks at the player's Fobble, which may stand in a neighbour of the home chunk, so
    // the runs after the first load the exchange's chunk by its tile.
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

    // The contract events a client got from `from` on, a line per contract: "S|U id liege vassal proposer
    // status supersedes" (S from a login snapshot, U from an upsert).
    static std::vector<std::string> contract_lines(const Test_Client& client, std::size_t from = 0) {
        std::vector<std::string> lines;
        for (std::size_t i = from; i < client.packets().size(); ++i) {
            const std::optional<std::vector<Wire_Contract>> contracts = read_contract_event(client.packets()[i]);
            if (!contracts) continue;
            const bool snapshot = read_rpc_event(client.packets()[i])->id == wire::PLAYER_CONTRACT_SNAPSHOT_EVENT;
            for (const Wire_Contract& c : *contracts)
                lines.push_back(sprint("% % % % % % %", snapshot ? "S" : "U", c.id, c.liege, c.vassal, c.proposed_by, c.status,
                                       c.supersedes));
        }
        return lines;
    }

    // Proposes `liege` as the liege of `vassal`, with no terms.
    static bool propose(Test_Client& client, std::uint64_t liege, std::uint64_t vassal, std::uint64_t supersedes) {
        return client.send(client_packet::rpc(PROPOSE_PLAYER_CONTRACT_RPC,
                                              Wire_Writer().u64(liege).u64(vassal).s64(0).u64(supersedes)));
    }

    // Waits until the client's last custody view shows `amount` of the kind (free or reserved).
    static bool custody_shows(Test_Client& client, std::uint8_t item, bool reserved, std::int64_t amount) {
        return client.wait_until(
            [&] {
                std::optional<Wire_Custody> view = custody(client);
                return view && view->amount(item, reserved) == amount;
            },
            {}, CARRYING);
    }

    // The land for the exchange: of the free land beside the chunk's trees, with no stack on it and off the
    // chunk's edge (so that the tiles beside it lie in the same chunk), the tile nearest `near`.
    static std::optional<Wire_Tile> land_near(const Chunk_Snapshot& snapshot, Wire_Tile near, Wire_Tile besides = {-1, -1}) {
        std::optional<Wire_Tile> best;
        std::int64_t best_distance = 0;
        for (const Wire_Tile& candidate : free_land_beside_trees(snapshot)) {
            const std::int64_t in_x = candidate.x - snapshot.ready.key.x * 32;
            const std::int64_t in_y = candidate.y - snapshot.ready.key.y * 32;
            if (in_x < 2 || in_x > 29 || in_y < 2 || in_y > 29 || !snapshot.items_on(candidate).empty()) continue;
            if (std::max(std::abs(candidate.x - besides.x), std::abs(candidate.y - besides.y)) <= 2) continue;
            const std::int64_t distance = std::abs(candidate.x - near.x) + std::abs(candidate.y - near.y);
            if (!best || distance < best_distance) {
                best = candidate;
                best_distance = distance;
            }
        }
        return best;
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
    ASSERT_NO_FATAL_FAILURE(write_stored_exchange(run.database.url(), exchange, first_stack, a, tile,
                                                  {{a, type_of<Gold>(), 1000, std::nullopt}, {b, type_of<Berry>(), 20, std::nullopt}}));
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
        ASSERT_TRUE(load_chunk(first.client, chunk_of_tile(tile)));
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
        ASSERT_TRUE(load_chunk(first.client, chunk_of_tile(tile)));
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
        ASSERT_TRUE(load_chunk(first.client, chunk_of_tile(tile)));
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

TEST_F(Exchange_Market_E2e, DepositsTradesWithdrawalsAndAContractThroughRestartsAndAKill) {
    // Run 0: A and B join; the land for A's exchange, and for B's Fobble and Berries, lies near A's Fobble.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    std::uint64_t a = 0, b = 0;
    Wire_Chunk_Key home;
    Wire_Tile berry_tile;
    {
        Market_Client first, second;
        ASSERT_NO_FATAL_FAILURE(log_in(first, "ada"));
        ASSERT_NO_FATAL_FAILURE(log_in(second, "bob"));
        a = first.player;
        b = second.player;
        // The starter Fobble is placed once its home chunk is ready, possibly after that chunk's snapshot,
        // and may stand in a neighbour of it.
        std::vector<Wire_Chunk_Key> around;
        for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dx = -1; dx <= 1; ++dx) around.push_back({first.home.x + dx, first.home.y + dy});
        ASSERT_TRUE(subscribe_and_wait(first.client, around));
        std::optional<Snapshot_Entity> fobble;
        ASSERT_TRUE(first.client.wait_until([&] {
            Replicated_Objects seen;
            for (const Received_Packet& packet : first.client.packets()) read_upsert(packet, seen);
            const std::vector<Snapshot_Entity> of_a = seen.entities_of(replication_wire::FOBBLE, a);
            if (!of_a.empty()) fobble = of_a.back();
            return fobble.has_value();
        }, {}, 60s));
        std::optional<Chunk_Snapshot> seen = find_chunk_snapshot(first.client.packets(), chunk_of_tile(fobble->tile));
        ASSERT_TRUE(seen && !seen->malformed);
        home = seen->ready.key;
        // Not on the Fobble's own tile, nor next to it, but near.
        std::optional<Wire_Tile> land = land_near(*seen, fobble->tile, fobble->tile);
        ASSERT_TRUE(land);
        tile = *land;
        land = land_near(*seen, fobble->tile, tile);
        ASSERT_TRUE(land);
        berry_tile = *land;
        // B's start is made too, wherever it lies.
        ASSERT_TRUE(stored(sprint("SELECT count(*) FROM entities WHERE owner_id = % AND NOT deleted", b), "1"));
    }
    run.stop_run();

    // Between the runs: A's exchange and B's 10 Berries, by the server's own writers, B's Fobble brought to
    // its Berries, and the clock at 10:00 of the next day.
    exchange = std::stoull(run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM blocks WHERE id < " +
                                                    std::to_string(std::uint64_t{1} << 62)));
    const std::uint64_t berries = std::stoull(run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM item_stacks"));
    ASSERT_NO_FATAL_FAILURE(write_stored_exchange(run.database.url(), exchange, berries, a, tile,
                                                  {{b, type_of<Berry>(), 10, berry_tile}}));
    ASSERT_EQ("", run.database.exec(sprint("UPDATE entities SET x = %, y = % WHERE owner_id = %", berry_tile.x * 32 + 16,
                                           berry_tile.y * 32 + 16, b)));
    ASSERT_EQ("", run.database.exec("UPDATE world_clock SET elapsed_game_seconds = "
                                    "(floor(elapsed_game_seconds / 86400) + 1) * 86400 + 36000"));

    // Run 1: both work all day and watch the exchange's chunk and its custody.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    std::uint64_t contract = 0;
    std::uint64_t berries_out = 0, gold_out = 0;
    {
        Market_Client first, second;
        ASSERT_NO_FATAL_FAILURE(log_in(first, "ada"));
        ASSERT_NO_FATAL_FAILURE(log_in(second, "bob"));
        for (Market_Client* who : {&first, &second}) {
            ASSERT_TRUE(who->client.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK))));
            ASSERT_TRUE(load_chunk(who->client, home));
            ASSERT_TRUE(who->client.send(client_packet::rpc(SUBSCRIBE_TO_EXCHANGE_RPC, exchange_head())));
            ASSERT_TRUE(who->client.wait_for_sends_acknowledged());
        }

        // A deposits 100 of its 1 000 starter Gold (a part of its stack), B its 10 Berries (the whole stack).
        ASSERT_EQ(request(first.client, EXCHANGE_DEPOSIT_RPC, Wire_Writer().u8(GOLD).s64(100)), wire::EXCHANGE_TASK_CREATED);
        ASSERT_EQ(request(second.client, EXCHANGE_DEPOSIT_RPC, Wire_Writer().u8(BERRY).s64(10)), wire::EXCHANGE_TASK_CREATED);
        ASSERT_TRUE(custody_shows(first.client, GOLD, false, 100)) << "A's Gold carried in";
        ASSERT_TRUE(custody_shows(second.client, BERRY, false, 10)) << "B's Berries carried in";
        // What is already reserved cannot be deposited twice: B has no other Berries.
        EXPECT_EQ(request(second.client, EXCHANGE_DEPOSIT_RPC, Wire_Writer().u8(BERRY).s64(1)), wire::EXCHANGE_INSUFFICIENT_ITEMS);

        // B asks, A bids: they fill.
        ASSERT_EQ(order(second.client, ASK_ORDER_RPC, BERRY, 5, 10), wire::EXCHANGE_OK);
        ASSERT_EQ(order(first.client, BID_ORDER_RPC, BERRY, 5, 10), wire::EXCHANGE_OK);
        ASSERT_TRUE(custody_shows(first.client, BERRY, false, 10));
        EXPECT_EQ(custody(first.client)->amount(GOLD, false), 50);
        ASSERT_TRUE(custody_shows(second.client, GOLD, false, 50));
        EXPECT_EQ(custody(second.client)->amount(BERRY, false) + custody(second.client)->amount(BERRY, true), 0);

        // A withdraws the Berries, B the Gold: both are put down beside the exchange.
        const std::size_t from = first.client.packets().size();
        EXPECT_EQ(request(first.client, EXCHANGE_WITHDRAW_RPC, Wire_Writer().u8(GOLD).s64(51)), wire::EXCHANGE_INSUFFICIENT_GOLD);
        ASSERT_EQ(request(first.client, EXCHANGE_WITHDRAW_RPC, Wire_Writer().u8(BERRY).s64(10)), wire::EXCHANGE_TASK_CREATED);
        ASSERT_EQ(request(second.client, EXCHANGE_WITHDRAW_RPC, Wire_Writer().u8(GOLD).s64(50)), wire::EXCHANGE_TASK_CREATED);
        const auto put_down = [&](std::uint64_t owner, std::uint8_t item, std::int64_t amount) -> std::uint64_t {
            Replicated_Objects seen;
            for (std::size_t i = from; i < first.client.packets().size(); ++i) read_upsert(first.client.packets()[i], seen);
            for (const Snapshot_Item& stack : seen.items) {
                if (stack.owner == owner && stack.kind == item && stack.amount == amount &&
                    stack.holder_kind == replication_wire::HOLDER_GROUND &&
                    std::max(std::abs(stack.tile.x - tile.x), std::abs(stack.tile.y - tile.y)) == 1)
                    return stack.id;
            }
            return 0;
        };
        ASSERT_TRUE(first.client.wait_until([&] { return (berries_out = put_down(a, BERRY, 10)) != 0; }, {}, CARRYING));
        ASSERT_TRUE(first.client.wait_until([&] { return (gold_out = put_down(b, GOLD, 50)) != 0; }, {}, CARRYING));
        ASSERT_TRUE(custody_shows(first.client, BERRY, false, 0));
        EXPECT_EQ(custody(first.client)->amount(BERRY, true), 0);
        EXPECT_EQ(custody(first.client)->amount(GOLD, false), 50);
        ASSERT_TRUE(custody_shows(second.client, GOLD, false, 0));
        EXPECT_EQ(custody(second.client)->amount(GOLD, true), 0);

        // A proposes to be B's liege; A's own accept is refused, B's makes it active.
        const std::size_t a_from = first.client.packets().size();
        const std::size_t b_from = second.client.packets().size();
        ASSERT_TRUE(propose(first.client, a, b, 0));
        std::vector<std::string> of_a;
        ASSERT_TRUE(first.client.wait_until([&] { return !(of_a = contract_lines(first.client, a_from)).empty(); }));
        contract = std::stoull(word(of_a.front(), 1));
        EXPECT_EQ(of_a.front(), sprint("U % % % % % 0", contract, a, b, a, wire::CONTRACT_PENDING));
        ASSERT_TRUE(second.client.wait_until([&] { return !contract_lines(second.client, b_from).empty(); }));
        EXPECT_EQ(contract_lines(second.client, b_from), of_a);
        ASSERT_TRUE(first.client.send(client_packet::rpc(ACCEPT_PLAYER_CONTRACT_RPC, Wire_Writer().u64(contract))));
        ASSERT_TRUE(first.client.wait_for_sends_acknowledged());
        ASSERT_TRUE(second.client.send(client_packet::rpc(ACCEPT_PLAYER_CONTRACT_RPC, Wire_Writer().u64(contract))));
        const std::string active = sprint("U % % % % % 0", contract, a, b, a, wire::CONTRACT_ACTIVE);
        // The next contract message after the proposal is B's acceptance: A's own accept sent nothing.
        ASSERT_TRUE(first.client.wait_until([&] { return contract_lines(first.client, a_from).size() >= 2; }));
        EXPECT_THAT(contract_lines(first.client, a_from), testing::ElementsAre(of_a.front(), active));
        ASSERT_TRUE(second.client.wait_until([&] { return contract_lines(second.client, b_from).size() >= 2; }));
        EXPECT_THAT(contract_lines(second.client, b_from), testing::ElementsAre(of_a.front(), active));
    }
    const std::vector<std::string> run_1 = run.stop_run();
    const std::string refused = sprint("Rejected player contract accept actor=% contract=%", a, contract);
    EXPECT_EQ(std::count_if(run_1.begin(), run_1.end(), [&](const std::string& line) { return line.find(refused) != std::string::npos; }), 1);

    // Run 2, after a clean stop: the contract, the stacks beside the exchange and the custody are as they
    // were. Then A proposes a successor, and the server is killed as soon as both were told of it.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    std::string proposal;
    const std::string active = sprint("S % % % % % 0", contract, a, b, a, wire::CONTRACT_ACTIVE);
    {
        Market_Client first, second;
        ASSERT_NO_FATAL_FAILURE(log_in(first, "ada"));
        ASSERT_NO_FATAL_FAILURE(log_in(second, "bob"));
        for (Market_Client* who : {&first, &second}) {
            ASSERT_TRUE(who->client.wait_until([&] { return !contract_lines(who->client).empty(); }));
            EXPECT_THAT(contract_lines(who->client), testing::ElementsAre(active));
        }
        std::optional<Chunk_Snapshot> seen = load_chunk(first.client, home);
        ASSERT_TRUE(seen && !seen->malformed);
        for (auto [id, owner, item, amount] : {std::tuple{berries_out, a, BERRY, 10}, std::tuple{gold_out, b, GOLD, 50}}) {
            const Snapshot_Item* stack = seen->find_item(id);
            ASSERT_NE(stack, nullptr) << id;
            EXPECT_EQ(stack->owner, owner);
            EXPECT_EQ(stack->kind, item);
            EXPECT_EQ(stack->amount, amount);
            EXPECT_EQ(stack->holder_kind, replication_wire::HOLDER_GROUND);
        }
        // The custody: A's 50 Gold is all there is, and A's view of it after a bid of 1 shows it restored.
        EXPECT_EQ(stored_custody(), sprint("% Gold 50 0", a));
        ASSERT_TRUE(first.client.send(client_packet::rpc(SUBSCRIBE_TO_EXCHANGE_RPC, exchange_head())));
        ASSERT_EQ(order(first.client, BID_ORDER_RPC, BERRY, 1, 1), wire::EXCHANGE_OK);
        ASSERT_TRUE(custody_shows(first.client, GOLD, true, 1));
        EXPECT_EQ(custody(first.client)->amount(GOLD, false), 49);
        EXPECT_EQ(custody(first.client)->amount(BERRY, false), 0);

        const std::size_t a_from = first.client.packets().size();
        const std::size_t b_from = second.client.packets().size();
        ASSERT_TRUE(propose(first.client, a, b, contract));
        std::vector<std::string> of_a;
        ASSERT_TRUE(first.client.wait_until([&] { return !(of_a = contract_lines(first.client, a_from)).empty(); }));
        ASSERT_TRUE(second.client.wait_until([&] { return !contract_lines(second.client, b_from).empty(); }));
        Server_Run_Result killed = run.stop(SIGKILL);
        EXPECT_FALSE(killed.timed_out);
        ASSERT_EQ(of_a.size(), 1u);
        EXPECT_EQ(contract_lines(second.client, b_from), of_a);
        proposal = "S" + of_a.front().substr(1);
        EXPECT_EQ(proposal, sprint("S % % % % % %", word(of_a.front(), 1), a, b, a, wire::CONTRACT_PENDING, contract));
    }

    // Run 3: the killed run's proposal is back beside the active contract.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    {
        Market_Client second;
        ASSERT_NO_FATAL_FAILURE(log_in(second, "bob"));
        ASSERT_TRUE(second.client.wait_until([&] { return !contract_lines(second.client).empty(); }));
        EXPECT_THAT(contract_lines(second.client), testing::UnorderedElementsAre(active, proposal));
    }
    run.stop_run();
}

}  // namespace
