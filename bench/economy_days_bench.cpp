// Closing economic days and answering snapshot requests, as the frame's begin stage and its command stage
// do. Each case closes (or snapshots) one day of a world with the given counts; the timing is per close.
//
// - BM_DayClose/players/holdings/trades/quotes/history: one day closed from the market, its results stored
//   and released again outside the timing. `trades` and `quotes` are of the closed day's kinds; `history`
//   1 adds 1 000 stored days and 10^6 trades of an older day, which a close must not walk. That day's
//   write is owed (the database was away), so its trades stay in memory from close to close.
//   Targets: at most 50 ns a holding, 30 ns a trade and a quote of the day, 3 us a player; with history
//   within 1.2 times of the same case without.
// - BM_CatchUp/days: a catch-up of `days` days with 1 000 players and 100 000 holdings; the holdings are
//   counted once, so 100 days cost far less than 100 single closes.
// - BM_SecondSnapshot/stacks: a snapshot request after the first of the frame, for a player with `stacks`
//   stacks in a world of 100 000. Target: at most 5 us plus 50 ns a stack of the player.

#include "game/economy/economy_days.h"
#include "game/economy/economy_holdings.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/economy_prices.h"
#include "game/economy/economy_wealth.h"
#include "game/object/records/item.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"
#include "tests/support/scoped_game_root.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr f64 DAY = 86400.0;
constexpr s64 CLOSED_DAY = 2000;
constexpr s64 OWED_DAY = 10;  // the day of the older trades

const TypeInfo* const TRADED[] = {type_of<Berry>(), type_of<ItemWheat>(), type_of<Log>(), type_of<IronOreItem>(),
                                  type_of<RawMeat>(), type_of<Bread>(), type_of<Flour>(), type_of<ItemBed>()};
const TypeInfo* const HELD[] = {type_of<Gold>(), type_of<Log>(), type_of<Axe>(), type_of<Bread>(), type_of<Berry>()};

std::unique_ptr<Scoped_Game_Root> root;

void add_players(s64 players) {
    for (s64 id = 1; id <= players; ++id) {
        Player& player = authoritative_players[static_cast<player_id>(id)];
        init_player_defaults(&player);
        player.id = static_cast<player_id>(id);
    }
}

void add_holdings(s64 holdings, s64 players) {
    for (s64 i = 0; i < holdings; ++i) {
        economy_put_holding({static_cast<item_id>(i + 1), static_cast<player_id>(i % players + 1), HELD[i % 5], 3 + i % 7,
                             ITEM_STATE::NONE});
    }
}

u64 next_trade = 0;
void add_trades(s64 trades, s64 day) {
    for (s64 i = 0; i < trades; ++i) {
        Transaction trade;
        trade.id = ++next_trade;
        trade.buyer_id = 1;
        trade.seller_id = 2;
        trade.item_type = TRADED[i % 8];
        trade.price = 2 + i % 5;
        trade.volume = 1 + i % 3;
        trade.game_created = static_cast<f64>(day - 1) * DAY + static_cast<f64>(i % 80000);
        economy_project_transaction(100 + static_cast<block_id>(i % 4), trade);
    }
}

void add_quotes(s64 quotes) {
    for (s64 i = 0; i < quotes; ++i) {
        economy_project_quote({.exchange_id = 100 + static_cast<u64>(i % 4),
                               .order_id = static_cast<u64>(i + 1),
                               .owner_id = static_cast<player_id>(1 + i % 3),
                               .item_type = TRADED[i % 8],
                               .price = i % 2 ? 10 + i % 7 : 3 + i % 5,
                               .volume = 1 + i % 4,
                               .is_bid = i % 2 == 0});
    }
}

void add_history() {
    std::vector<EconomicItemPrice> prices;
    for (s64 day = CLOSED_DAY - 1000; day < CLOSED_DAY; ++day) {
        prices.clear();
        economy_build_carried_prices(day, &prices);
        for (const EconomicItemPrice& price : prices) economy_store_final_price(price);
        economy_store_daily_record({.gdp = {.game_day = day}});
    }
    add_trades(1000000, OWED_DAY);
}

void start_world(s64 players, s64 holdings) {
    if (!root) root = std::make_unique<Scoped_Game_Root>();
    install_economy_persistence_port({.day_write_owed = [](s64 day) { return day == OWED_DAY; }});
    economy_reset_runtime(false);
    deinit_authoritative_players();
    economy_initialize_runtime(0.0, CLOSED_DAY, {}, 1, false);
    add_players(players);
    add_holdings(holdings, players);
}

void end_world() {
    install_economy_persistence_port({});
    deinit_authoritative_players();
    economy_reset_runtime(false);
}

void BM_DayClose(benchmark::State& state) {
    const s64 players = state.range(0);
    start_world(players, state.range(1));
    add_trades(state.range(2), CLOSED_DAY);
    add_quotes(state.range(3));
    if (state.range(4) != 0) add_history();
    for (auto _ : state) {
        economy_finalize_day(CLOSED_DAY, false, false);
        state.PauseTiming();
        economy_runtime.closed_days.erase(CLOSED_DAY);
        state.ResumeTiming();
    }
    end_world();
}
BENCHMARK(BM_DayClose)
    ->ArgNames({"players", "holdings", "trades", "quotes", "history"})
    ->Args({1, 0, 0, 0, 0})
    ->Args({1, 0, 0, 0, 1})
    ->Args({1, 100000, 0, 0, 0})
    ->Args({1, 100000, 0, 0, 1})
    ->Args({1, 0, 100000, 0, 0})
    ->Args({1, 0, 100000, 0, 1})
    ->Args({1, 0, 0, 100000, 0})
    ->Args({1, 0, 0, 100000, 1})
    ->Args({1000, 1000, 0, 0, 0})
    ->Args({1000, 1000, 0, 0, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_CatchUp(benchmark::State& state) {
    const s64 days = state.range(0);
    start_world(1000, 100000);
    for (auto _ : state) {
        state.PauseTiming();
        economy_runtime.closed_days.clear();
        economy_runtime.open_day = CLOSED_DAY;
        state.ResumeTiming();
        economy_advance_day(static_cast<f64>(CLOSED_DAY - 1 + days) * DAY + 1.0);
    }
    end_world();
}
BENCHMARK(BM_CatchUp)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_SecondSnapshot(benchmark::State& state) {
    const s64 stacks = state.range(0);
    start_world(1000, 100000);
    // The asking player 5000 holds `stacks` stacks of its own.
    for (s64 i = 0; i < stacks; ++i)
        economy_put_holding({static_cast<item_id>(200000 + i), 5000, HELD[i % 5], 2, ITEM_STATE::NONE});
    const f64 now = static_cast<f64>(CLOSED_DAY - 1) * DAY + 10.0;
    economy_advance_day(now);
    benchmark::DoNotOptimize(economy_build_snapshot(1, now));  // the frame's first request
    for (auto _ : state) benchmark::DoNotOptimize(economy_build_snapshot(5000, now));
    end_world();
}
BENCHMARK(BM_SecondSnapshot)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
