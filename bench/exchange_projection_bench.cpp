// Following the market's committed changes into the economy's mirror, the persistence states and the
// clients, with the mirror small or large: a projection must cost the same whatever the mirror already
// holds, since every order change and every fill of every exchange passes through it each frame.
//
// - BM_ProjectOrderUpdate/quotes: an UPDATE of one of the exchange's resting bids (round robin, 1024 or as
//   many as the mirror holds), its
//   quote replaced in place, with 10 or 100 000 quotes in the mirror.
// - BM_QuoteChurn/quotes: an order that comes (its quote appended) and the oldest one that goes (its quote
//   removed, the others keeping their order), the mirror staying at 10 or 100 000 quotes.
// - BM_ProjectCustodyChange/stacks: a change of one player's custody (its four stacks mirrored and marked for
//   writing; the player has no session, so no view is sent), with 10 or 100 000 stacks of other players in
//   the exchange's custody.
// - BM_ProjectNewTrade/trades: a fill the mirror has not seen, found through the exchange's fill index and
//   added to the mirror, with 10 or 1 000 000 trades in it.
// Targets: each 100 000-quote, 100 000-stack or 1 000 000-trade figure within 1.5 times of its 10 figure. No subscribers:
// the sends are not what is measured.

#include "bench/exchange_world.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/exchange_market.h"
#include "game/economy/exchange_orders.h"
#include "game/object/records/item.h"
#include "game/chunk/committed_change_journal.h"
#include "targets/server/adapters/projections/exchange_projection.h"
#include "targets/server/database/connection/exchange_adapter_state.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr block_id EXCHANGE = Exchange_World::EXCHANGE;
constexpr int RESTING = 1024;
constexpr u64 OTHER_EXCHANGES = 1'000'000;  // block ids of the mirror's filler quotes and trades
constexpr int TRADE_BATCH = 4096;

const TypeInfo* const KINDS[] = {type_of<Berry>(), type_of<ItemBed>(), type_of<ItemWheat>(), type_of<Log>(),
                                 type_of<IronOreItem>(), type_of<RawMeat>(), type_of<Bread>(), type_of<Flour>()};

using Market_World = Exchange_World;

CommittedWorldChange change_of(CommittedWorldObjectKind kind, CommittedWorldOperation op, u64 id) {
    return {kind, op, id, 1, EXCHANGE};
}

// Quotes of other exchanges, spread over the kinds, until the mirror holds `count`.
void fill_quotes(std::size_t count) {
    for (u64 i = 0; economy_runtime.quotes.size() < count; ++i) {
        economy_project_quote({.exchange_id = OTHER_EXCHANGES + i % 64, .order_id = 1 + i, .owner_id = 1 + i % 50,
                               .item_type = KINDS[i % 8], .price = 1 + static_cast<s64>(i % 97), .volume = 5,
                               .is_bid = i % 2 == 0});
    }
}

void BM_ProjectOrderUpdate(benchmark::State& state) {
    Market_World market;
    std::vector<BidOrder*> bids;
    const s64 resting = std::min<s64>(RESTING, state.range(0));
    for (s64 i = 0; i < resting; ++i) {
        BidOrder* bid = add_and_insert_bid(market.exchange, ITEM_TYPE::LOG, 2, 10 + i % 20, 8);
        if (!bid || !project_server_exchange_change(change_of(CommittedWorldObjectKind::EXCHANGE_BID_ORDER,
                                                              CommittedWorldOperation::CREATE, bid->id))) {
            std::abort();
        }
        bids.push_back(bid);
    }
    fill_quotes(static_cast<std::size_t>(state.range(0)));
    std::size_t next = 0;
    for (auto _ : state) {
        BidOrder* bid = bids[next];
        bid->order.volume = bid->order.volume == 8 ? 7 : 8;
        if (!project_server_exchange_change(change_of(CommittedWorldObjectKind::EXCHANGE_BID_ORDER,
                                                      CommittedWorldOperation::UPDATE, bid->id))) {
            std::abort();
        }
        next = (next + 1) % bids.size();
    }
    state.counters["quotes"] = static_cast<double>(economy_runtime.quotes.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProjectOrderUpdate)->Arg(10)->Arg(100'000)->Unit(benchmark::kNanosecond);

void BM_QuoteChurn(benchmark::State& state) {
    Market_World market;
    const u64 size = static_cast<u64>(state.range(0));
    // A quote is a function of its order number, so the oldest one is made again from its number rather than
    // kept in a queue of its own: such a queue would read, per change, a quote written `size` changes earlier,
    // a cache miss of the benchmark's own making that grows with the mirror.
    auto make = [](u64 i) {
        return EconomyQuote{.exchange_id = OTHER_EXCHANGES + i % 64, .order_id = i, .owner_id = 1 + i % 50,
                            .item_type = KINDS[i % 8], .price = 1 + static_cast<s64>(i % 97), .volume = 5,
                            .is_bid = i % 2 == 0};
    };
    u64 next_order = 1;
    while (next_order <= size) economy_project_quote(make(next_order++));
    for (auto _ : state) {
        economy_project_quote(make(next_order));
        const EconomyQuote oldest = make(next_order - size);
        economy_remove_quote(oldest.exchange_id, oldest.order_id, oldest.is_bid);
        next_order += 1;
    }
    if (economy_runtime.quotes.size() != size) std::abort();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuoteChurn)->Arg(10)->Arg(100'000)->Unit(benchmark::kNanosecond);

void BM_ProjectCustodyChange(benchmark::State& state) {
    Market_World market;
    constexpr player_id PLAYER = 7;
    const s64 others = state.range(0);
    // The player's stacks lie among the others', at the start, in the middle and at the end.
    market.give(PLAYER, type_of<Gold>(), 100);
    for (s64 i = 0; i < others; ++i) {
        if (i == others / 2) market.give(PLAYER, type_of<Log>(), 3);
        market.give(100 + static_cast<player_id>(i % 50), KINDS[i % 8], 1);
    }
    market.give(PLAYER, type_of<Berry>(), 9);
    market.give(PLAYER, type_of<Bread>(), 2);
    for (auto _ : state) {
        if (!project_server_exchange_change(
                change_of(CommittedWorldObjectKind::EXCHANGE_ASSETS, CommittedWorldOperation::UPDATE, PLAYER))) {
            std::abort();
        }
    }
    if (economy_runtime.holdings.size() != 4) std::abort();
    state.counters["stacks"] = static_cast<double>(market.exchange->item_slots.slots.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProjectCustodyChange)->Arg(10)->Arg(100'000)->Unit(benchmark::kNanosecond);

void BM_ProjectNewTrade(benchmark::State& state) {
    Market_World market;
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    for (u64 i = 0; i < size; ++i) {
        Transaction filler{.id = (u64(1) << 40) + i, .buyer_id = 1, .seller_id = 2, .item_type = KINDS[i % 8],
                           .price = 3, .volume = 1, .game_created = 1.0};
        economy_project_transaction(OTHER_EXCHANGES + i % 64, filler);
    }
    OrderBook* book = get_orderbook(market.exchange, ITEM_TYPE::BERRY);
    CommittedChangeJournal* journal = &find_active_chunk_group(1)->committed_changes;
    std::vector<transaction_id> batch;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == batch.size()) {
            // A new batch of fills, outside the timing: the last batch leaves the mirror, so that it keeps its
            // size, and the book and the persistence states, so that nothing piles up.
            state.PauseTiming();
            for (transaction_id id : batch) {
                economy_runtime.trades.erase(id);
                remove_transaction_persistence_state(id);
            }
            book->fillbook.clear();
            market.exchange->fills.clear();
            batch.clear();
            for (int i = 0; i < TRADE_BATCH; ++i) {
                insert_and_add_transaction(book, 4, 1, market.exchange, type_of<Berry>(), 1, 2);
                batch.push_back(book->fillbook.back().id);
            }
            reset_committed_change_journal(journal);
            next = 0;
            state.ResumeTiming();
        }
        if (!project_server_exchange_change(
                change_of(CommittedWorldObjectKind::EXCHANGE_TRANSACTION, CommittedWorldOperation::CREATE, batch[next]))) {
            std::abort();
        }
        next += 1;
    }
    state.counters["trades"] = static_cast<double>(economy_runtime.trades.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProjectNewTrade)->Arg(10)->Arg(1'000'000)->Unit(benchmark::kNanosecond);

}  // namespace
