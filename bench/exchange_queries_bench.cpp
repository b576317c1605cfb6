// The exchange queries of a client through the RPC dispatcher, each against the work it must do anyway:
//
// - BM_SendExchangeItemsSnapshot vs BM_DispatchGetExchangeItems: the caller's custody view (64 of its stacks
//   among 64 of another player) sent alone, and asked for by a request. Target: the request within 2 times.
// - BM_DispatchGetTransactions/fills: the latest fills of every book, with 20 or 100 000 fills in the Berry
//   book. Target: the 100 000 figure within 1.5 times of the 20 figure.
// - BM_DispatchGetAskOrders/requests: 1 or 1 000 identical requests for a book of 4096 resting asks in one
//   command stage. Target: 1 000 within 2 times of one request plus 999 sends of its reply (BM_ResendReply).
//
// The caller's peer takes no packet (it is not connected), so a send costs the packing and the ENet packet,
// not ENet's queueing. The query replies are let go after each stage, as the command stage does.

#include "bench/exchange_world.h"
#include "game/economy/exchange_orders.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/network/query_replies.h"
#include "targets/server/adapters/network/rpc_dispatch.h"
#include "targets/server/adapters/projections/exchange_projection.h"
#include "targets/server/adapters/replication/player_sessions.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr block_id EXCHANGE = Exchange_World::EXCHANGE;
constexpr world_tile EXCHANGE_TILE = Exchange_World::EXCHANGE_TILE;
constexpr player_id CALLER = 7;
constexpr player_id OTHER = 8;

// The exchange's world with two logged-in players, the caller's session bound to a peer that is not
// connected.
struct Query_World : Exchange_World {
    ENetPeer peer = {};
    Peer_Login_Record record{CALLER};

    Query_World() {
        for (player_id id : {CALLER, OTHER}) {
            Player player;
            init_player_defaults(&player);
            player.id = id;
            player.logged_in = true;
            authoritative_players[id] = player;
        }
        peer.data = &record;
        bind_server_player_session(CALLER, &peer);
    }
    ~Query_World() {
        forget_query_replies();
        reset_server_player_sessions();
        deinit_authoritative_players();
    }

    void give(player_id owner, s64 count) { Exchange_World::give(owner, type_of<Gold>(), count); }

    // RPC, the request's id, the exchange's tile and id.
    static std::vector<u8> request(RPC_CLIENT_ID id) {
        std::vector<u8> bytes = {9, static_cast<u8>(static_cast<u16>(id) & 0xff), static_cast<u8>(static_cast<u16>(id) >> 8)};
        const s64 tile[2] = {EXCHANGE_TILE.x, EXCHANGE_TILE.y};
        const u64 exchange_id = EXCHANGE;
        bytes.resize(3 + sizeof tile + sizeof exchange_id);
        std::memcpy(bytes.data() + 3, tile, sizeof tile);
        std::memcpy(bytes.data() + 3 + sizeof tile, &exchange_id, sizeof exchange_id);
        return bytes;
    }

    void dispatch(const std::vector<u8>& bytes) {
        Packet reader;
        packet_reader_init(reader, bytes.data(), static_cast<s64>(bytes.size()));
        u8 type = 0;
        packet_read_checked(reader, type);
        dispatch_rpc_client(reader, &peer);
    }
};

void BM_SendExchangeItemsSnapshot(benchmark::State& state) {
    Query_World world;
    for (int i = 0; i < 64; ++i) {
        world.give(CALLER, 1 + i);
        world.give(OTHER, 1 + i);
    }
    for (auto _ : state) send_exchange_items_snapshot(world.exchange, CALLER);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendExchangeItemsSnapshot);

void BM_DispatchGetExchangeItems(benchmark::State& state) {
    Query_World world;
    for (int i = 0; i < 64; ++i) {
        world.give(CALLER, 1 + i);
        world.give(OTHER, 1 + i);
    }
    const std::vector<u8> request = Query_World::request(RPC_CLIENT_ID::GET_EXCHANGE_ITEMS);
    for (auto _ : state) {
        world.dispatch(request);
        forget_query_replies();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchGetExchangeItems);

void BM_DispatchGetTransactions(benchmark::State& state) {
    Query_World world;
    for (OrderBook* book : {get_orderbook(world.exchange, ITEM_TYPE::BERRY), get_orderbook(world.exchange, ITEM_TYPE::LOG)}) {
        const s64 fills = book->item_type == type_of<Berry>() ? state.range(0) : 20;
        for (s64 i = 0; i < fills; ++i) {
            Transaction fill{};
            fill.id = static_cast<transaction_id>(book->fillbook.size() + 1);
            fill.buyer_id = CALLER;
            fill.seller_id = OTHER;
            fill.item_type = book->item_type;
            fill.price = 1 + i % 50;
            fill.volume = 1;
            book->fillbook.push_back(fill);
        }
    }
    const std::vector<u8> request = Query_World::request(RPC_CLIENT_ID::GET_TRANSACTIONS);
    for (auto _ : state) {
        world.dispatch(request);
        forget_query_replies();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchGetTransactions)->Arg(20)->Arg(100'000);

void add_asks(Query_World& world) {
    for (int i = 0; i < 4096; ++i) {
        if (!add_and_insert_ask(world.exchange, ITEM_TYPE::BERRY, OTHER, 10 + i % 37, 1 + i % 5)) std::abort();
    }
}

void BM_DispatchGetAskOrders(benchmark::State& state) {
    Query_World world;
    add_asks(world);
    const std::vector<u8> request = Query_World::request(RPC_CLIENT_ID::GET_ASK_ORDERS);
    const s64 requests = state.range(0);
    for (auto _ : state) {
        for (s64 i = 0; i < requests; ++i) world.dispatch(request);
        forget_query_replies();
    }
    state.SetItemsProcessed(state.iterations() * requests);
}
BENCHMARK(BM_DispatchGetAskOrders)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

// 999 sends of one built reply of the 4096-order book: the part of 1 000 requests no cache can save.
void BM_ResendReply(benchmark::State& state) {
    Query_World world;
    add_asks(world);
    const std::vector<u8> request = Query_World::request(RPC_CLIENT_ID::GET_ASK_ORDERS);
    world.dispatch(request);
    const Query_Reply_Key key{CALLER, RPC_CLIENT_ID::GET_ASK_ORDERS, EXCHANGE_TILE, EXCHANGE};
    for (auto _ : state) {
        for (int i = 0; i < 999; ++i) benchmark::DoNotOptimize(resend_query_reply(key, &world.peer));
    }
    state.SetItemsProcessed(state.iterations() * 999);
}
BENCHMARK(BM_ResendReply)->Unit(benchmark::kMicrosecond);

}  // namespace
