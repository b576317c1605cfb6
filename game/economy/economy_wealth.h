#pragma once

// What a day's price list measures: the day's output (what production turned out minus what it used up,
// at the day's prices and at the frozen base prices), a player's wealth (gold plus every other kind held
// at its price), and the world's wealth with its gold supply; and the stores of the final results of
// closed days. Missing prices and sums that do not fit into s64 never stop a calculation: they clear the
// result's valid flag and the affected totals stay 0.
//
// Threads: main thread, groups parked.

#include "game/economy/economy_ledger.h"
#include "game/economy/economy_prices.h"

#include <unordered_map>
#include <vector>

// The day's output from the accepted events created on that day.
EconomicGDP economy_calculate_gdp(s64 day, ECONOMIC_PRICE_STATUS status, const std::vector<EconomicItemPrice>& prices,
                                  bool partial);

// One owner's stacks counted once, kind by kind, ready to be valued with any day's prices: a catch-up of
// many days counts the holdings once and values them per day.
struct Economy_Owner_Tally {
    s64 gold = 0;
    bool valid = true;  // false when a count did not fit
    std::vector<EconomicWealthLine> lines;  // quantities only, kinds in the order first met
};
Economy_Owner_Tally economy_tally_owner(player_id owner);
EconomicWealthSnapshot economy_value_wealth(player_id owner, const Economy_Owner_Tally& tally, s64 day,
                                            ECONOMIC_PRICE_STATUS status, const std::vector<EconomicItemPrice>& prices);

// The owner's wealth on the day (owner 0 holds nothing).
EconomicWealthSnapshot economy_build_wealth(player_id owner, s64 day, ECONOMIC_PRICE_STATUS status,
                                            const std::vector<EconomicItemPrice>& prices);

// Every owned stack counted once per kind (128-bit counts), ready to be valued with any day's prices.
struct Economy_World_Tally {
    std::unordered_map<const TypeInfo*, s128> counts;
};
Economy_World_Tally economy_tally_world();

struct Economy_World_Wealth {
    s64 world_wealth = 0;
    s64 gold_supply = 0;
    bool valid = false;
};
Economy_World_Wealth economy_value_world(const Economy_World_Tally& tally, const std::vector<EconomicItemPrice>& prices);
// Over the holdings as they stand: gold counts one per unit in both sums; stacks of owner 0 count nowhere.
Economy_World_Wealth economy_world_wealth(const std::vector<EconomicItemPrice>& prices);

// Adds the final record of a closed day; the same again is not added twice, and a record with a different
// value added for a stored day stops the server.
void economy_store_daily_record(const EconomicDailyRecord& record);
// Adds a copy of a player's closing wealth of the day; a second entry for the same day and player is
// ignored.
void economy_store_daily_player_wealth(s64 day, const EconomicWealthSnapshot& wealth);

EconomicWealthSnapshot economy_copy_wealth(const EconomicWealthSnapshot& wealth);
// Frees the lines and empties the record; nothing for null.
void economy_deinit_wealth(EconomicWealthSnapshot* wealth);

// The total of the owner's stored closing wealth with the greatest day of at least 1 below `day`; 0 when
// there is none.
s64 economy_previous_player_wealth(player_id owner, s64 day);

// The stored record of a closed day, or null.
const EconomicDailyRecord* economy_daily_record(s64 day);
// The owner's stored closing wealth of a day, or null.
const EconomicWealthSnapshot* economy_daily_player_wealth(s64 day, player_id owner);
