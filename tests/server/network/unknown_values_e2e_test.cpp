// Values outside their lists, against the real server binary: each request is answered as the game answers
// such a value (exchange commands with EXCHANGE_ACTION_RESULT INVALID_REQUEST, a timetable with
// INVALID_TIMETABLE and the unchanged revision, a creature, craft order or workshop with the refusal's line
// and nothing sent) and nothing is stored of it; a contract term of a kind the server does not list is kept,
// sent to both parties and read back after a restart; and a user name no person can read makes no account
// and no error line.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/timetable_messages.h"
#include "tests/support/world_state_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t WOODWORK = 1;
constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT_EVENT = 3;

std::vector<Snapshot_Block> blocks_at(const Test_Client& client, Wire_Tile tile) {
    Replicated_Objects seen;
    for (const Received_Packet& packet : client.packets()) read_upsert(packet, seen);
    std::vector<Snapshot_Block> at;
    for (const Snapshot_Block& block : seen.blocks)
        if (block.tile == tile) at.push_back(block);
    return at;
}

std::size_t errors(const Test_Client& client) { return client.of_type(client_wire::ERROR).size(); }

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The id of the block of the kind the client was told of at the tile; 0 while there is none.
std::uint64_t block_of_kind_at(const Test_Client& client, std::uint8_t kind, Wire_Tile tile) {
    for (const Snapshot_Block& block : blocks_at(client, tile))
        if (block.kind == kind) return block.id;
    return 0;
}

std::string stored_at(const Server_Run& run, const std::string& table, Wire_Tile tile) {
    const std::string x = table == "tasks" ? "location_x" : "x";
    const std::string y = table == "tasks" ? "location_y" : "y";
    return run.database.query_value("SELECT count(*) FROM " + table + " WHERE " + x + " = " + std::to_string(tile.x) + " AND " + y +
                                    " = " + std::to_string(tile.y));
}

class Unknown_Values_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    Server_Run run;
};

TEST_F(Unknown_Values_E2e, AWorkshopOfAnUnknownTypeIsRefusedAsNoneIsAndNothingIsStoredOrReplicated) {
    Test_Client builder;
    ASSERT_TRUE(builder.connect(run.port.port()));
    const Login_Reply reply = log_in(builder, "builder");
    ASSERT_EQ(client_wire::LOGIN_OK, reply.result);
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
    ASSERT_TRUE(subscribe_and_wait(builder, {home}));
    // Another player watching the chunk: what the builder's requests change reaches it too.
    Test_Client watcher;
    ASSERT_TRUE(watcher.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(watcher, "watcher").result);
    ASSERT_TRUE(subscribe_and_wait(watcher, {home}));
    const std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(builder.packets(), home);
    ASSERT_TRUE(snapshot && !snapshot->malformed);
    const std::vector<Wire_Tile> land = free_land_beside_trees(*snapshot);
    ASSERT_GE(land.size(), 2u) << "the seed gives the home chunk too little free land next to trees";

    // NONE, the first byte past the list and one far past it, on free land where a known type is built.
    for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{4}, std::uint8_t{200}}) {
        Bytes unknown = tile_request(land[0]);
        unknown.push_back(type);
        ASSERT_TRUE(builder.send(client_packet::rpc(request_id::SPAWN_WORKSHOP, unknown)));
    }
    const std::string refused = "Refused SPAWN_WORKSHOP command of player " + std::to_string(reply.player_id) + " from 127.0.0.1:";
    // A known type after them, on the next tile: once its block and its row are there, the refused ones
    // would have been too.
    Bytes known = tile_request(land[1]);
    known.push_back(WOODWORK);
    ASSERT_TRUE(builder.send(client_packet::rpc(request_id::SPAWN_WORKSHOP, known)));
    ASSERT_TRUE(builder.wait_until([&] { return !blocks_at(builder, land[1]).empty(); }, {}, 20s));
    ASSERT_TRUE(watcher.wait_until([&] { return !blocks_at(watcher, land[1]).empty(); }, {}, 20s));
    ASSERT_TRUE(builder.wait_until([&] { return stored_at(run, "blocks", land[1]) == "1" && stored_at(run, "tasks", land[1]) != "0"; },
                                   {}, 20s));

    EXPECT_TRUE(blocks_at(builder, land[0]).empty());
    EXPECT_TRUE(blocks_at(watcher, land[0]).empty());
    EXPECT_EQ(0u, errors(builder)) << "a well-formed request, refused by the game";
    EXPECT_EQ(0u, errors(watcher));
    EXPECT_EQ("0", stored_at(run, "blocks", land[0]));
    EXPECT_EQ("0", stored_at(run, "tasks", land[0]));
    EXPECT_EQ("0", run.database.query_value("SELECT count(*) FROM blocks WHERE data->>'type' NOT IN ('NONE', 'WOODWORK', 'MILL', "
                                            "'BAKERY')"));

    const Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code) << result.err;
    const std::vector<std::string> lines = run.log_lines();
    // The refusal of NONE and of each unknown type: the same line and error.
    EXPECT_EQ(3u, lines_containing(lines, refused));
    EXPECT_EQ(3u, lines_containing(lines, ": INVALID_WORKSHOP_TYPE."));
    EXPECT_EQ(0u, lines_containing(lines, "Malformed"));
    EXPECT_EQ(0u, lines_containing(lines, "[Error]"));
}

// One player sends each request with a value outside its list, and the same request with a listed value
// where the answer then differs: the exchange commands go to an exchange that stands (one to a tile with
// none), each answered once, in order, with its verdict and the tile and id as sent.
TEST_F(Unknown_Values_E2e, EachRequestWithAValueOutsideItsListGetsTheGamesAnswerAndNothingIsStored) {
    namespace wire = world_state_wire;
    Test_Client trader;
    ASSERT_TRUE(trader.connect(run.port.port()));
    const Login_Reply reply = log_in(trader, "trader");
    ASSERT_EQ(client_wire::LOGIN_OK, reply.result);
    const std::string player = std::to_string(reply.player_id);
    // The start (a Fobble, which the custody commands need to reach the exchange) is given before the camera.
    ASSERT_TRUE(trader.wait_until(
        [&] {
            for (const Received_Packet& packet : trader.packets())
                if (std::optional<Rpc_Event> event = read_rpc_event(packet); event && event->id == CAMERA_POSITION_SNAPSHOT_EVENT) return true;
            return false;
        },
        {}, 90s));
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
    ASSERT_TRUE(subscribe_and_wait(trader, {home}));
    const std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(trader.packets(), home);
    ASSERT_TRUE(snapshot && !snapshot->malformed);
    const std::vector<Wire_Tile> land = free_land_beside_trees(*snapshot);
    ASSERT_GE(land.size(), 4u) << "the seed gives the home chunk too little free land next to trees";
    ASSERT_TRUE(trader.send(client_packet::rpc(request_id::SPAWN_EXCHANGE, tile_request(land[0]))));
    Bytes workshop_request = tile_request(land[1]);
    workshop_request.push_back(WOODWORK);
    ASSERT_TRUE(trader.send(client_packet::rpc(request_id::SPAWN_WORKSHOP, workshop_request)));
    std::uint64_t exchange = 0;
    std::uint64_t workshop = 0;
    ASSERT_TRUE(trader.wait_until(
        [&] {
            exchange = block_of_kind_at(trader, replication_wire::EXCHANGE, land[0]);
            workshop = block_of_kind_at(trader, replication_wire::WORKSHOP, land[1]);
            return exchange != 0 && workshop != 0;
        },
        {}, 20s));

    // The exchange commands.
    constexpr std::uint16_t ASK = 2, BID = 3, CANCEL = 5, DEPOSIT = 10, WITHDRAW = 11;
    struct Exchange_Case {
        std::string what;
        std::uint16_t id;
        Wire_Tile tile;
        std::uint64_t exchange;
        std::uint8_t value;  // the item code, or the order side for CANCEL_ORDER
        std::uint8_t result;
    };
    std::vector<Exchange_Case> cases;
    for (std::uint8_t code : {std::uint8_t{12}, std::uint8_t{200}, std::uint8_t{255}}) {
        for (std::uint16_t id : {ASK, BID, DEPOSIT, WITHDRAW})
            cases.push_back({"request " + std::to_string(id) + ", item code " + std::to_string(code), id, land[0], exchange, code,
                             wire::EXCHANGE_INVALID_REQUEST});
    }
    for (std::uint8_t side : {std::uint8_t{3}, std::uint8_t{200}})
        cases.push_back({"CANCEL_ORDER, side " + std::to_string(side), CANCEL, land[0], exchange, side, wire::EXCHANGE_INVALID_REQUEST});
    cases.push_back({"ASK_ORDER, item code 12, no exchange there", ASK, land[3], 987654321, 12, wire::EXCHANGE_INVALID_REQUEST});
    // Berries, a listed kind the player holds none of: the item code was what made the others invalid.
    cases.push_back({"ASK_ORDER, berries", ASK, land[0], exchange, replication_wire::BERRY, wire::EXCHANGE_INSUFFICIENT_ITEMS});
    cases.push_back({"BID_ORDER, berries", BID, land[0], exchange, replication_wire::BERRY, wire::EXCHANGE_INSUFFICIENT_GOLD});
    cases.push_back({"EXCHANGE_DEPOSIT, berries", DEPOSIT, land[0], exchange, replication_wire::BERRY, wire::EXCHANGE_INSUFFICIENT_ITEMS});
    cases.push_back({"EXCHANGE_WITHDRAW, berries", WITHDRAW, land[0], exchange, replication_wire::BERRY, wire::EXCHANGE_INSUFFICIENT_ITEMS});
    auto arguments = [](const Exchange_Case& c) {
        Wire_Writer w;
        w.s64(c.tile.x).s64(c.tile.y).u64(c.exchange).u8(c.value);
        if (c.id == ASK || c.id == BID) w.s64(5).s64(1);
        else if (c.id == CANCEL) w.u64(1);
        else w.s64(1);
        return w.bytes();
    };
    const std::size_t before_exchange = trader.packets().size();
    for (const Exchange_Case& c : cases) ASSERT_TRUE(trader.send(client_packet::rpc(c.id, arguments(c))));
    std::vector<Wire_Exchange_Result> results;
    ASSERT_TRUE(trader.wait_until(
        [&] {
            results.clear();
            for (std::size_t i = before_exchange; i < trader.packets().size(); ++i)
                if (std::optional<Wire_Exchange_Result> r = read_exchange_action_result(trader.packets()[i])) results.push_back(*r);
            return results.size() >= cases.size();
        },
        {}, 20s));
    ASSERT_EQ(cases.size(), results.size()) << "one result per command";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(cases[i].result, results[i].result);
        EXPECT_EQ(cases[i].tile.x, results[i].exchange_x);
        EXPECT_EQ(cases[i].tile.y, results[i].exchange_y);
        EXPECT_EQ(cases[i].exchange, results[i].exchange);
    }

    // The timetable: an hour of 5 or of 200 makes it invalid; the revision stays and the stored one with it.
    const std::string timetable_row = "SELECT coalesce(timetable::text, 'none') FROM users WHERE id = " + player;
    const std::string stored_timetable = run.database.query_value(timetable_row);
    auto timetable_events = [&](std::size_t from, std::vector<Wire_Timetable_Update>& updates, std::vector<Wire_Timetable_Snapshot>& snapshots) {
        updates.clear();
        snapshots.clear();
        for (std::size_t i = from; i < trader.packets().size(); ++i) {
            if (std::optional<Wire_Timetable_Update> u = read_timetable_update(trader.packets()[i])) updates.push_back(*u);
            if (std::optional<Wire_Timetable_Snapshot> s = read_timetable_snapshot(trader.packets()[i])) snapshots.push_back(*s);
        }
    };
    std::vector<Wire_Timetable_Update> updates;
    std::vector<Wire_Timetable_Snapshot> snapshots;
    std::size_t from = trader.packets().size();
    ASSERT_TRUE(trader.send(client_packet::get_player_timetable()));
    ASSERT_TRUE(trader.wait_until([&] {
        timetable_events(from, updates, snapshots);
        return !snapshots.empty();
    }));
    const Wire_Timetable_Snapshot before = snapshots.front();
    from = trader.packets().size();
    for (std::uint8_t activity : {std::uint8_t{5}, std::uint8_t{200}}) {
        Wire_Timetable odd = wire_timetable_of(timetable_wire::WORK);
        odd.slots[7] = activity;
        ASSERT_TRUE(trader.send(client_packet::set_player_timetable(odd)));
    }
    ASSERT_TRUE(trader.send(client_packet::get_player_timetable()));
    ASSERT_TRUE(trader.wait_until([&] {
        timetable_events(from, updates, snapshots);
        return !snapshots.empty();
    }));
    EXPECT_EQ(std::vector<Wire_Timetable_Update>(2, Wire_Timetable_Update{timetable_wire::INVALID_TIMETABLE, before.revision}), updates);
    ASSERT_EQ(1u, snapshots.size()) << "the query's answer alone: a refused change sends no snapshot";
    EXPECT_EQ(before.timetable, snapshots[0].timetable);
    EXPECT_EQ(before.revision, snapshots[0].revision);

    // A creature of kind 4 or 200 and a craft order of kind 9: refused with their lines, nothing sent. A cow
    // after them, on the same tile: once it is stored, the refused ones would have been.
    const std::string entities = "SELECT count(*) FROM entities WHERE owner_id = " + player;
    ASSERT_TRUE(trader.wait_until([&] { return run.database.query_value(entities) == "1"; }, {}, 20s)) << "the starting Fobble";
    for (std::uint8_t kind : {std::uint8_t{4}, std::uint8_t{200}})
        ASSERT_TRUE(trader.send(client_packet::rpc(30, Wire_Writer().u8(kind).s64(land[2].x).s64(land[2].y).bytes())));
    ASSERT_TRUE(trader.send(client_packet::rpc(
        6, Wire_Writer().u64(workshop).s64(land[1].x).s64(land[1].y).u8(9).u8(replication_wire::LOG).s32(1).bytes())));
    ASSERT_TRUE(run.log_shows("Refused CRAFT_ORDER command of player " + player + " from 127.0.0.1:"));
    ASSERT_TRUE(trader.send(client_packet::rpc(30, Wire_Writer().u8(replication_wire::COW).s64(land[2].x).s64(land[2].y).bytes())));
    ASSERT_TRUE(trader.wait_until(
        [&] { return run.database.query_value(entities) == "2"; }, {}, 20s));
    EXPECT_EQ("0", run.database.query_value("SELECT count(*) FROM entities e JOIN entity_types t ON t.id = e.entity_type WHERE "
                                            "e.owner_id = " + player + " AND t.name NOT IN ('Fobble', 'Cow')"));
    EXPECT_EQ(0u, errors(trader)) << "no request was malformed";
    for (const Received_Packet& packet : trader.packets()) EXPECT_FALSE(read_craft_order_message(packet).has_value());

    const Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code) << result.err;
    const std::vector<std::string> lines = run.log_lines();
    EXPECT_EQ(2u, lines_containing(lines, "Refused SPAWN_ENTITY command of player " + player + " from 127.0.0.1:"));
    EXPECT_EQ(2u, lines_containing(lines, ": ENTITY_SPAWN_FAILED."));
    EXPECT_EQ(1u, lines_containing(lines, ": INVALID_CRAFT_ORDER."));
    EXPECT_EQ(0u, lines_containing(lines, "Malformed"));
    EXPECT_EQ(0u, lines_containing(lines, "[Error]"));
    EXPECT_EQ(stored_timetable, run.database.query_value(timetable_row));
}

// A proposal whose second term is of kind 99: both parties get the PENDING contract with the term as sent,
// its row holds 99, and after a restart both read it back so at their logins.
TEST_F(Unknown_Values_E2e, AContractTermOfAKindNotListedIsKeptSentToBothPartiesAndReadBackAfterARestart) {
    Test_Client liege;
    Test_Client vassal;
    ASSERT_TRUE(liege.connect(run.port.port()));
    ASSERT_TRUE(vassal.connect(run.port.port()));
    const Login_Reply liege_login = log_in(liege, "liege");
    const Login_Reply vassal_login = log_in(vassal, "vassal");
    ASSERT_EQ(client_wire::LOGIN_OK, liege_login.result);
    ASSERT_EQ(client_wire::LOGIN_OK, vassal_login.result);

    const std::int64_t kinds[] = {6, 99};
    Wire_Writer proposal;
    proposal.u64(liege_login.player_id).u64(vassal_login.player_id).s64(2);
    for (std::int64_t kind : kinds) {
        Bytes text(256, 0);
        text[0] = 'k';
        proposal.s64(kind).s64(kind * 10).s64(-kind).s64(1).raw(text);
    }
    proposal.u64(0);
    ASSERT_TRUE(liege.send(client_packet::rpc(19, proposal.bytes())));

    // The contracts a client was sent, by login snapshot or upsert, with their terms.
    auto contracts_of = [](const Test_Client& client) {
        std::vector<Wire_Contract> seen;
        for (const Received_Packet& packet : client.packets())
            if (std::optional<std::vector<Wire_Contract>> read = read_contract_event(packet)) seen.insert(seen.end(), read->begin(), read->end());
        return seen;
    };
    auto expect_as_proposed = [&](const Wire_Contract& contract) {
        EXPECT_EQ(liege_login.player_id, contract.liege);
        EXPECT_EQ(vassal_login.player_id, contract.vassal);
        EXPECT_EQ(world_state_wire::CONTRACT_PENDING, contract.status);
        ASSERT_EQ(2u, contract.terms.size());
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(kinds[i], contract.terms[i].kind);
            EXPECT_EQ(kinds[i] * 10, contract.terms[i].value_a);
            EXPECT_EQ(-kinds[i], contract.terms[i].value_b);
            EXPECT_EQ("k", contract.terms[i].text);
        }
    };
    for (Test_Client* party : {&liege, &vassal}) {
        ASSERT_TRUE(party->wait_until([&] { return !contracts_of(*party).empty(); }));
        const std::vector<Wire_Contract> seen = contracts_of(*party);
        ASSERT_EQ(1u, seen.size());
        expect_as_proposed(seen[0]);
    }
    const std::string id = std::to_string(contracts_of(liege)[0].id);
    const std::string terms = "SELECT string_agg(term_index || ':' || kind, ',' ORDER BY term_index) FROM player_contract_terms WHERE "
                              "contract_id = " + id;
    ASSERT_TRUE(liege.wait_until([&] { return run.database.query_value(terms) == "0:6,1:99"; }, {}, 20s));
    EXPECT_EQ(0u, errors(liege));

    ASSERT_TRUE(liege.disconnect());
    ASSERT_TRUE(vassal.disconnect());
    const std::vector<std::string> first_run = run.stop_run();
    EXPECT_EQ(0u, lines_containing(first_run, "Rejected player contract proposal"));
    EXPECT_EQ(0u, lines_containing(first_run, "[Error]"));

    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client liege_again;
    Test_Client vassal_again;
    ASSERT_TRUE(liege_again.connect(run.port.port()));
    ASSERT_TRUE(vassal_again.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(liege_again, "liege").result);
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(vassal_again, "vassal").result);
    for (Test_Client* party : {&liege_again, &vassal_again}) {
        ASSERT_TRUE(party->wait_until([&] { return !contracts_of(*party).empty(); }));
        const std::vector<Wire_Contract> seen = contracts_of(*party);
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(id, std::to_string(seen[0].id));
        expect_as_proposed(seen[0]);
    }
    EXPECT_EQ("0:6,1:99", run.database.query_value(terms));
    const std::vector<std::string> second_run = run.stop_run();
    EXPECT_EQ(1u, lines_containing(second_run, "Loaded 1 player contract records from the database."));
    EXPECT_EQ(0u, lines_containing(second_run, "[Error]"));
}

TEST_F(Unknown_Values_E2e, UnusableUserNamesMakeNoAccountAndNoErrorLine) {
    const std::string users_before = run.database.query_value("SELECT count(*) FROM users");
    const struct {
        const char* what;
        std::string name;
    } unusable[] = {
        {"empty", ""},
        {"one space", " "},
        {"a forged log line", "a\n[Error] x"},
        {"a terminal escape", "\x01\x1b[2J"},
        {"DEL", "ab\x7f"},
        {"a C1 control", "ab\xc2\x85"},
        {"invalid UTF-8", "ab\xff"},
        {"21 bytes", std::string(21, 'n')},
    };
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    for (const auto& c : unusable) {
        const Login_Reply refused = client.log_in(c.name);
        EXPECT_EQ(client_wire::LOGIN_UNKNOWN_ACCOUNT, refused.result) << c.what;
    }
    // A usable name after them on the same connection: the refusals left it as it was.
    ASSERT_EQ(client_wire::LOGIN_OK, client.log_in("after them").result);
    EXPECT_EQ(std::to_string(std::stoll(users_before) + 1), run.database.query_value("SELECT count(*) FROM users"));
    EXPECT_EQ("1", run.database.query_value("SELECT count(*) FROM users WHERE username = 'after them'"));

    const Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code) << result.err;
    const std::vector<std::string> lines = run.log_lines();
    const auto refusal_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[Warning] [Network] Login: refusing the user name ") != std::string::npos;
    });
    // One line per address and interval of 10 s: a slow machine may see the requests span two.
    EXPECT_GE(refusal_lines, 1);
    EXPECT_LE(refusal_lines, 2);
    EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("[Error]") != std::string::npos; }));
    EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("[Error] x", 0) == 0 || line == "x"; }))
        << "no name broke a line of the log";
}

}  // namespace
