/*
 * Closes economy days as the clock passes them and builds the snapshots shown to players. A close
 * derives prices first, then values GDP, world wealth and each player's wealth with those same
 * prices, stores the results and tells the persistence port. Only then is old data released, and
 * what the port still owes to storage is kept. Snapshots reuse one shared part, keyed by the frame
 * counter that economy_advance_day raises, and add the player's own figures to a copy.
 */
#include "game/economy/economy_days.h"

#include "game/chunk/thread_roles.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/economy_prices.h"
#include "game/economy/economy_wealth.h"
#include "game/player/authoritative_players.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The players' stacks counted once for a run of closes: every closed day of a catch-up sees the same
// holdings, so they are walked once and valued per day.
struct Close_Tallies {
    std::vector<std::pair<player_id, Economy_Owner_Tally>> players;  // by id
    Economy_World_Tally world;
};

// The ids are collected and sorted before anything is tallied, so the sort moves only empty
// tallies. Id 0 gets no entry and therefore no daily wealth record.
Close_Tallies tally_for_close() {
    Close_Tallies tallies;
    tallies.players.reserve(authoritative_players.size());
    for (const auto& [id, player] : authoritative_players) {
        if (id != 0) tallies.players.emplace_back(id, Economy_Owner_Tally{});
    }
    std::sort(tallies.players.begin(), tallies.players.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [id, tally] : tallies.players) tally = economy_tally_owner(id);
    tallies.world = economy_tally_world();
    return tallies;
}

// Only the first day can be partial; the flag is ignored for the others.
bool day_is_partial(s64 day) {
    return day == economy_runtime.first_day && economy_runtime.first_day_partial;
}

// Closed days no result can read any more leave memory: the history reaches 30 days back from the open
// day, and the latest final prices and wealth lie in the day before it. A day whose write is still owed
// stays until it is stored.
void release_old_days(const EconomyPersistencePort& port) {
    auto& days = economy_runtime.closed_days;
    // With 30 days of history and day 50 open, day 20 is the oldest one kept. The loop stops at
    // the first day that is recent enough, so it relies on closed_days being ordered by day.
    const s64 oldest = economy_runtime.open_day - ECONOMY_HISTORY_DAYS;
    for (auto it = days.begin(); it != days.end() && it->first < oldest;) {
        if (port.day_write_owed && port.day_write_owed(it->first)) {
            ++it;
            continue;
        }
        it = days.erase(it);
    }
}

// A port without this hook owes nothing, so its days can be released at once.
bool day_owed(const EconomyPersistencePort& port, s64 day) { return port.day_write_owed && port.day_write_owed(day); }

// A trade is recorded in two places, by id and in its day's list, and both entries must go
// together. The ids are read from the list, so the list is erased last.
void release_trades(const EconomyPersistencePort& port, s64 before_day) {
    EconomyRuntime& economy = economy_runtime;
    for (auto it = economy.trades_by_day.begin(); it != economy.trades_by_day.end();) {
        const s64 day = it->first.day;
        if (day >= before_day || day_owed(port, day)) {
            ++it;
            continue;
        }
        for (const EconomyDayTrade& trade : it->second) economy.trades.erase(trade.id);
        it = economy.trades_by_day.erase(it);
    }
}

// Events can be owed singly as well as by day. An owed event keeps both its record and its id in
// the day's list, so a later call finds it again.
void release_events(const EconomyPersistencePort& port, s64 before_day) {
    EconomyRuntime& economy = economy_runtime;
    for (auto it = economy.events_by_day.begin(); it != economy.events_by_day.end();) {
        const s64 day = it->first;
        if (day >= before_day || day_owed(port, day)) {
            ++it;
            continue;
        }
        std::vector<economic_event_id>& ids = it->second;
        // The predicate also erases the event itself, so a dropped id leaves no record behind.
        std::erase_if(ids, [&](economic_event_id id) {
            if (port.event_write_owed && port.event_write_owed(id)) return false;
            economy.events.erase(id);
            return true;
        });
        if (ids.empty()) it = economy.events_by_day.erase(it);
        else ++it;
    }
}

// Leaves `open_day` alone and releases no stored days; the callers do both, because the tallies
// may serve several days in a row.
void finalize_day_with(s64 day, bool partial, bool carried, const Close_Tallies& tallies) {
    std::vector<EconomicItemPrice> prices;
    prices.reserve(ECONOMY_PRICE_KINDS.size());
    if (carried) economy_build_carried_prices(day, &prices);
    else economy_build_prices(day, ECONOMIC_PRICE_STATUS::FINAL, &prices);
    for (const EconomicItemPrice& price : prices) economy_store_final_price(price);

    const EconomicGDP gdp = economy_calculate_gdp(day, ECONOMIC_PRICE_STATUS::FINAL, prices, partial);
    const Economy_World_Wealth world = economy_value_world(tallies.world, prices);
    economy_store_daily_record(
        {.gdp = gdp, .world_wealth = world.world_wealth, .gold_supply = world.gold_supply, .wealth_valid = world.valid});

    for (const auto& [id, tally] : tallies.players) {
        EconomicWealthSnapshot wealth = economy_value_wealth(id, tally, day, ECONOMIC_PRICE_STATUS::FINAL, prices);
        economy_store_daily_player_wealth(day, wealth);
        economy_deinit_wealth(&wealth);
    }
    const EconomyPersistencePort& port = economy_persistence_port();
    // Called once everything for the day is stored. During economy_advance_day `open_day` still
    // names the day being closed, so the next open day is passed explicitly.
    if (port.persist_finalized_day) port.persist_finalized_day(day, day + 1);
}

// The part of a snapshot every player shares, kept for the frame it was built in.
struct Shared_Snapshot {
    bool built = false;
    u64 frame = 0;
    u64 load_generation = 0;
    s64 game_day = 0;
    EconomySnapshot snapshot;
};
Shared_Snapshot shared_snapshot;

const EconomySnapshot& shared_part(s64 game_day, f64 now) {
    const EconomyRuntime& economy = economy_runtime;
    Shared_Snapshot& shared = shared_snapshot;
    // A new load generation or another day forces a rebuild even within the same frame. On a
    // match, `now` is ignored and the stored creation time may be older.
    if (shared.built && shared.frame == economy.frame_serial && shared.load_generation == economy.load_generation &&
        shared.game_day == game_day) {
        return shared.snapshot;
    }
    EconomySnapshot& snapshot = shared.snapshot;
    snapshot = EconomySnapshot{};
    snapshot.game_day = game_day;
    snapshot.status = ECONOMIC_PRICE_STATUS::PROVISIONAL;
    snapshot.generated_game_created = now;
    economy_build_prices(game_day, ECONOMIC_PRICE_STATUS::PROVISIONAL, &snapshot.prices);
    snapshot.nominal_gdp =
        economy_calculate_gdp(game_day, ECONOMIC_PRICE_STATUS::PROVISIONAL, snapshot.prices, day_is_partial(game_day));
    const Economy_World_Wealth world = economy_world_wealth(snapshot.prices);
    snapshot.world_wealth = world.world_wealth;
    snapshot.gold_supply = world.gold_supply;
    snapshot.world_wealth_valid = world.valid;
    // On day 50 the history runs from 49 back to 20, thirty days and the same limit
    // release_old_days keeps; on day 10 it runs from 9 to 1.
    const s64 last = std::max<s64>(1, game_day - ECONOMY_HISTORY_DAYS);
    for (s64 day = game_day - 1; day >= last; --day) {
        const EconomicDailyRecord* record = economy_daily_record(day);
        // A day without a record is left out, so entries must be matched by `game_day` and not by
        // position.
        if (!record) continue;
        // A summary is valid only when both the GDP and the wealth of its day are.
        snapshot.history.push_back({.game_day = day,
                                    .nominal_value_added = record->gdp.nominal_value_added,
                                    .real_value_added = record->gdp.real_value_added,
                                    .world_wealth = record->world_wealth,
                                    .gold_supply = record->gold_supply,
                                    .valid = record->gdp.valid && record->wealth_valid,
                                    .partial = record->gdp.partial});
    }
    shared.built = true;
    shared.frame = economy.frame_serial;
    shared.load_generation = economy.load_generation;
    shared.game_day = game_day;
    return snapshot;
}

}  // namespace

// Days from `before_day` on are kept whole, and so are earlier ones the port still owes.
void economy_release_closed_activity(s64 before_day) {
    require_off_group_threads("economy_release_closed_activity");
    const EconomyPersistencePort& port = economy_persistence_port();
    release_trades(port, before_day);
    release_events(port, before_day);
}

// Closes one day with a tally of its own and does not advance `open_day`. Activity is released
// only before the open day, so the trades of the day just closed stay while it is still the open
// one.
void economy_finalize_day(s64 day, bool partial, bool carried) {
    require_off_group_threads("economy_finalize_day");
    finalize_day_with(day, partial, carried, tally_for_close());
    release_old_days(economy_persistence_port());
    economy_release_closed_activity(economy_runtime.open_day);
}

void economy_advance_day(f64 now) {
    require_off_group_threads("economy_advance_day");
    EconomyRuntime& economy = economy_runtime;
    // Raised even before the economy is initialized, so a shared snapshot from an earlier call is
    // not reused.
    economy.frame_serial += 1;
    if (!economy.initialized) return;
    const s64 target = economy_day_from_created(now);
    // A clock that stands still or goes back closes nothing.
    if (economy.open_day >= target) return;
    const s64 first = economy.open_day;
    const Close_Tallies tallies = tally_for_close();
    while (economy.open_day < target) {
        const s64 day = economy.open_day;
        // Catching up from day 5 to day 8 closes day 5 with prices built for it, and days 6 and 7
        // with carried prices.
        finalize_day_with(day, day_is_partial(day), day > first, tallies);
        economy.open_day = day + 1;
        // Must follow the advance of `open_day`, from which the age limit is measured. Running it
        // per day keeps a long catch-up from piling up closed days that are already stored.
        release_old_days(economy_persistence_port());
    }
    economy_release_closed_activity(economy.open_day);
}

EconomySnapshot economy_build_snapshot(player_id player, f64 now) {
    require_off_group_threads("economy_build_snapshot");
    const s64 game_day = economy_day_from_created(now);
    // A copy, so the player's figures written below do not reach the shared part and show up for
    // the next player.
    EconomySnapshot snapshot = shared_part(game_day, now);
    // The shared part may have been built earlier in this frame with another `now`.
    snapshot.generated_game_created = now;
    snapshot.player_wealth = economy_build_wealth(player, game_day, ECONOMIC_PRICE_STATUS::PROVISIONAL, snapshot.prices);
    snapshot.previous_closing_wealth = economy_previous_player_wealth(player, game_day);
    for (EconomicDailySummary& summary : snapshot.history) {
        const EconomicWealthSnapshot* wealth = economy_daily_player_wealth(summary.game_day, player);
        // A day with no stored wealth for this player reports 0, which looks the same as a true
        // total of 0.
        summary.player_closing_wealth = wealth ? wealth->total : 0;
    }
    return snapshot;
}
