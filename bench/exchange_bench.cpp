// The market of one exchange with 100 players holding custody and N resting asks at distinct prices, at
// N = 100 and N = 10 000 (targets: each cost per order at N = 10 000 at most 1.5 times that at N = 100):
//   - resting: an ask that rests at a new price, custody and journal included (target: ≤ 5 µs);
//   - filling: a bid that fills the best resting ask whole (target: ≤ 10 µs);
//   - middle cancel: the cancel of an ask from the middle of the side's prices (target: ≤ 5 µs).
// Each timed batch is 64 orders; the batch is undone untimed, so that N stays N.
// Besides:
//   - the frame flush of a frame without market changes, with no market and with one exchange holding
//     10 000 orders and 100 000 fills (target: at most 1.2 times as much); it needs the private PostgreSQL
//     of the test command (FOBBLES_TEST_DATABASE_URL);
//   - restoring one exchange of 2 000 rows from the row caches, alone and beside 100 000 cached rows of
//     other exchanges (target: ≤ 2 µs per row, the same either way).
//
//   FOBBLES_TEST_DATABASE_URL=$(scripts/pg start build/pg-test) build/bench/exchange_bench

#include "game/chunk/tilemap.h"
#include "game/economy/exchange_market.h"
#include "game/economy/exchange_orders.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/object/block_storage.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_exchange_restore.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "tests/support/db_test_database.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr block_id EXCHANGE = 101;
constexpr s64 PLAYERS = 100;
constexpr s64 BATCH = 64;
constexpr s64 FIRST_PRICE = 1000;
constexpr s64 ASK_VOLUME = 5;

// One group, one chunk, one exchange; players 1 to 100 with Gold and Berries in its custody.
struct Market_World {
    Test_World world;
    Exchange* market = nullptr;

    Market_World() {
        world.start();
        Chunk* chunk = init_chunk(chunk_key(0, 0));
        chunk->tiles.fill(TILE_TYPE::GRASS);
        chunk->generation_state = ChunkGenerationState::READY;
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        Exchange exchange{};
        exchange.block.id = EXCHANGE;
        exchange.block.pos = world_tile(5, 5);
        if (!kind_storage_add(&chunk->blocks, exchange)) std::abort();
        register_block_chunk(EXCHANGE, chunk->key);
        market = get_kind_globally_raw<Exchange>(EXCHANGE);
        for (player_id id = 1; id <= PLAYERS; ++id) {
            Player player{};
            player.id = id;
            authoritative_players[id] = player;
            give(id, type_of<Gold>(), 1'000'000'000);
            give(id, type_of<Berry>(), 1'000'000);
        }
    }
    ~Market_World() {
        deinit_exchange_market(market);
        authoritative_players.clear();
        reset_authoritative_host();
        world.stop();
    }

    void give(player_id player, const TypeInfo* kind, s64 count) {
        const ItemStack stack = create_item_stack(kind, count, 0, player);
        ItemSlot slot;
        slot.owner = {OWNER_KIND::EXCHANGE, EXCHANGE};
        slot.pos = market->block.pos;
        chunk_group_id pool = 0;
        if (!item_pool_id_for_owner(slot.owner, slot.pos, &pool) || !item_pool_add(pool, stack, slot)) std::abort();
    }

    static player_id owner_of(s64 price) { return static_cast<player_id>(1 + price % PLAYERS); }

    // A new ask at a price no bid crosses: it rests at the tail of its level.
    AskOrder* ask(s64 price) {
        if (exchange_place_ask(market, owner_of(price), type_of<Berry>(), price, ASK_VOLUME) != EXCHANGE_ACTION_RESULT::OK) {
            std::abort();
        }
        return last_ask_at(price);
    }
    AskOrder* last_ask_at(s64 price) { return get_orderbook(market, ITEM_TYPE::BERRY)->ask_levels.at(price)->tail; }

    // What the projection and the destroy path do after a frame: removed orders dropped, destroyed stacks
    // gone, the journals emptied.
    void settle() {
        std::vector<std::pair<ORDER_TYPE, u64>> removed;
        for (const auto& [id, order] : market->bid_orders)
            if (order->removed) removed.emplace_back(ORDER_TYPE::BIDORDER, id);
        for (const auto& [id, order] : market->ask_orders)
            if (order->removed) removed.emplace_back(ORDER_TYPE::ASKORDER, id);
        for (const auto& [code, id] : removed) remove_projected_exchange_order(market, code, id);
        std::vector<item_id> gone;
        for (const ItemSlot& slot : market->item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            if (stack && item_state_has(stack->state, ITEM_STATE::DESTROYED)) gone.push_back(stack->id);
        }
        for (item_id id : gone) remove_item_from_owner(id);
        reset_authoritative_host();
    }
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// N resting asks at FIRST_PRICE, FIRST_PRICE + 1, …
void rest_asks(Market_World& world, s64 count) {
    for (s64 i = 0; i < count; ++i) world.ask(FIRST_PRICE + i);
    world.settle();
}

void BM_RestingAsk(benchmark::State& state) {
    Market_World world;
    const s64 n = state.range(0);
    rest_asks(world, n);
    for (auto _ : state) {
        std::vector<u64> placed;
        const auto start = Clock::now();
        for (s64 j = 0; j < BATCH; ++j) placed.push_back(world.ask(FIRST_PRICE + n + j)->id);
        state.SetIterationTime(seconds_since(start) / BATCH);
        for (u64 id : placed) cancel_ask_order(world.market, get_ask_order(world.market, id));
        world.settle();
    }
    state.counters["resting_orders"] = static_cast<double>(world.market->ask_orders.size());
}
BENCHMARK(BM_RestingAsk)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_FillingAsk(benchmark::State& state) {
    Market_World world;
    const s64 n = state.range(0);
    rest_asks(world, n);
    for (auto _ : state) {
        const auto start = Clock::now();
        for (s64 j = 0; j < BATCH; ++j) {
            // A buyer other than the ask's owner takes the best ask whole.
            const s64 price = FIRST_PRICE + j;
            if (exchange_place_bid(world.market, Market_World::owner_of(price + 1), type_of<Berry>(), price, ASK_VOLUME) !=
                EXCHANGE_ACTION_RESULT::OK) {
                return state.SkipWithError("bid refused");
            }
        }
        state.SetIterationTime(seconds_since(start) / BATCH);
        world.settle();
        for (s64 j = 0; j < BATCH; ++j) world.ask(FIRST_PRICE + j);
        world.settle();
        if (!world.market->bid_orders.empty()) return state.SkipWithError("a bid rested");
    }
    state.counters["resting_orders"] = static_cast<double>(world.market->ask_orders.size());
}
BENCHMARK(BM_FillingAsk)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_MiddleCancel(benchmark::State& state) {
    Market_World world;
    const s64 n = state.range(0);
    rest_asks(world, n);
    const s64 middle = FIRST_PRICE + n / 2 - BATCH / 2;
    for (auto _ : state) {
        std::vector<std::pair<player_id, u64>> targets;
        for (s64 j = 0; j < BATCH; ++j) {
            AskOrder* order = world.last_ask_at(middle + j);
            targets.emplace_back(order->order.owner_id, order->id);
        }
        const auto start = Clock::now();
        for (const auto& [owner, id] : targets) {
            if (exchange_cancel_order(world.market, owner, ORDER_TYPE::ASKORDER, id) != EXCHANGE_ACTION_RESULT::OK) {
                return state.SkipWithError("cancel refused");
            }
        }
        state.SetIterationTime(seconds_since(start) / BATCH);
        world.settle();
        for (s64 j = 0; j < BATCH; ++j) world.ask(middle + j);
        world.settle();
    }
    state.counters["resting_orders"] = static_cast<double>(world.market->ask_orders.size());
}
BENCHMARK(BM_MiddleCancel)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

Db_Test_Database* bench_database() {
    static std::unique_ptr<Db_Test_Database> database = std::make_unique<Db_Test_Database>();
    return database.get();
}

// A frame's flush with nothing changed: range(0) 0 has no market, 1 one exchange with 10 000 resting orders
// and 100 000 fills, all stored (their states saved, as a restore leaves them).
void BM_QuietFrameFlush(benchmark::State& state) {
    if (db_test_admin_url().empty() || !bench_database()->ok()) return state.SkipWithError("no bench database");
    reset_server_persistence_state();
    if (!db_connect(main_db_backend, bench_database()->url()).ok || !run_migrations(main_db_backend).ok ||
        !db_seed_all_type_registries(main_db_backend).ok || !db_async_start(main_db_backend)) {
        return state.SkipWithError("no pipeline");
    }
    {
        Market_World world;
        if (state.range(0) == 1) {
            for (u64 id = 1; id <= 10000; ++id) {
                AskOrder row{};
                row.id = id;
                row.order.owner_id = Market_World::owner_of(static_cast<s64>(id));
                row.order.item_type = type_of<Berry>();
                row.order.price = FIRST_PRICE + static_cast<s64>(id % 500);
                row.order.volume = 3;
                add_persisted_ask_to_exchange(world.market, row);
                ask_order_persistence_state(id, EXCHANGE, true)->saved = true;
            }
            for (u64 id = 1; id <= 100000; ++id) {
                Transaction row{};
                row.id = id;
                row.item_type = type_of<Berry>();
                row.price = 7;
                row.volume = 1;
                row.buyer_id = 1;
                row.seller_id = 2;
                add_persisted_transaction_to_exchange(world.market, row);
                transaction_persistence_state(id, EXCHANGE, true)->saved = true;
            }
        }
        for (auto _ : state) {
            db_flush_frame();
            state.PauseTiming();
            if (!db_async_drain(main_db_backend)) state.SkipWithError("drain failed");
            state.ResumeTiming();
        }
        state.counters["orders"] = static_cast<double>(world.market->ask_orders.size());
        state.counters["fills"] = static_cast<double>(world.market->fills.size());
    }
    db_disconnect(main_db_backend);
    db_reset_runtime_caches(main_db_backend);
    reset_server_persistence_state();
}
BENCHMARK(BM_QuietFrameFlush)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// One exchange's 1 000 orders and 1 000 fills restored from the caches, beside range(0) cached rows of other
// exchanges (half orders, half fills). Time per restored row.
void BM_RestoreFromCaches(benchmark::State& state) {
    constexpr s64 ROWS = 1000;
    Market_World world;
    PostgresBackend& backend = main_db_backend;
    backend.caches_loaded = true;
    s64 next_id = 1;
    auto cache_rows = [&](s64 exchange, s64 count) {
        for (s64 i = 0; i < count; ++i) {
            const s64 id = next_id++;
            backend.ask_order_cache.put({id, static_cast<s64>(Market_World::owner_of(id)), exchange, type_of<Berry>(), FIRST_PRICE + id % 300, 2});
            DbCachedTransaction fill;
            fill.id = id;
            fill.price = 7;
            fill.volume = 1;
            fill.exchange_id = exchange;
            fill.item_type = type_of<Berry>();
            fill.buyer = 1;
            fill.seller = 2;
            backend.transaction_cache.put(fill);
        }
    };
    cache_rows(EXCHANGE + 1, state.range(0) / 4);
    cache_rows(EXCHANGE, ROWS);
    cache_rows(EXCHANGE + 2, state.range(0) / 4);
    for (auto _ : state) {
        Exchange restored{};
        restored.block.id = EXCHANGE;
        const auto start = Clock::now();
        restore_exchange_market(&restored);
        state.SetIterationTime(seconds_since(start) / (2 * ROWS));
        if (restored.fills.size() != ROWS || restored.ask_orders.size() != ROWS) state.SkipWithError("rows missing");
        deinit_exchange_market(&restored);
        reset_server_exchange_adapter_state();
    }
    db_reset_runtime_caches(backend);
}
BENCHMARK(BM_RestoreFromCaches)->Arg(0)->Arg(100000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
