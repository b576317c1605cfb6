#pragma once

// A player's view of the daily economy at one game time: the day's output figures, the world's wealth and
// gold, the day's item prices, the player's own wealth line by line, and the closed days before it. Built
// for one reply and sent whole; nothing keeps it.
//
// None of these records has an object header. On the wire every member goes as it stands: the element
// records are sent member by member, so the padding the compiler puts behind their trailing bools and
// bytes never travels (a daily summary is 50 bytes on the wire, 56 in memory).

#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/ids.h"
#include "game/object/type_info.h"

#include <vector>

// Whether a day's figure may still change (the day is running) or is closed.
enum class ECONOMIC_PRICE_STATUS : u8 { PROVISIONAL = 0, FINAL = 1 };
REFLECT_ENUM(ECONOMIC_PRICE_STATUS, PROVISIONAL, FINAL);

// Where a price came from: the configured base price, the previous day's price carried over, the middle
// of the order book, or the volume-weighted average of the day's trades.
enum class ECONOMIC_PRICE_SOURCE : u8 { BASE = 0, CARRIED = 1, BOOK_MIDPOINT = 2, MARKET_VWAP = 3 };
REFLECT_ENUM(ECONOMIC_PRICE_SOURCE, BASE, CARRIED, BOOK_MIDPOINT, MARKET_VWAP);

enum class ECONOMIC_CONFIDENCE : u8 { LOW = 0, QUALIFIED = 1 };
REFLECT_ENUM(ECONOMIC_CONFIDENCE, LOW, QUALIFIED);

// One day's output, inputs and value added.
struct EconomicGDP {
    s64 game_day = 0;
    s64 nominal_output = 0;
    s64 nominal_inputs = 0;
    s64 nominal_value_added = 0;
    s64 real_output = 0;
    s64 real_inputs = 0;
    s64 real_value_added = 0;
    s64 event_count = 0;
    bool valid = false;
    bool partial = false;
    ECONOMIC_PRICE_STATUS status = ECONOMIC_PRICE_STATUS::PROVISIONAL;
};
REFLECT(EconomicGDP, MEMBER(game_day), MEMBER(nominal_output), MEMBER(nominal_inputs), MEMBER(nominal_value_added),
        MEMBER(real_output), MEMBER(real_inputs), MEMBER(real_value_added), MEMBER(event_count), MEMBER(valid),
        MEMBER(partial), MEMBER(status));

// The price of one item kind on one day.
struct EconomicItemPrice {
    const TypeInfo* item_type = nullptr;
    s64 price = 0;
    ECONOMIC_PRICE_SOURCE source = ECONOMIC_PRICE_SOURCE::BASE;
    s64 eligible_volume = 0;
    s64 quote_depth = 0;
    ECONOMIC_CONFIDENCE confidence = ECONOMIC_CONFIDENCE::LOW;
    s64 game_day = 0;
    ECONOMIC_PRICE_STATUS status = ECONOMIC_PRICE_STATUS::PROVISIONAL;
};
REFLECT(EconomicItemPrice, MEMBER(item_type), MEMBER(price), MEMBER(source), MEMBER(eligible_volume),
        MEMBER(quote_depth), MEMBER(confidence), MEMBER(game_day), MEMBER(status));

// One item kind of a player's holdings, valued at a unit price.
struct EconomicWealthLine {
    const TypeInfo* item_type = nullptr;
    s64 quantity = 0;
    s64 unit_price = 0;
    s64 value = 0;
    ECONOMIC_PRICE_SOURCE price_source = ECONOMIC_PRICE_SOURCE::BASE;
};
REFLECT(EconomicWealthLine, MEMBER(item_type), MEMBER(quantity), MEMBER(unit_price), MEMBER(value),
        MEMBER(price_source));

// A player's wealth on one day: gold, everything else at its price, and the sum.
struct EconomicWealthSnapshot {
    player_id owner_id = 0;
    s64 game_day = 0;
    s64 gold = 0;
    s64 non_gold_value = 0;
    s64 total = 0;
    bool valid = false;
    ECONOMIC_PRICE_STATUS status = ECONOMIC_PRICE_STATUS::PROVISIONAL;
    std::vector<EconomicWealthLine> lines;
};
REFLECT(EconomicWealthSnapshot, MEMBER(owner_id), MEMBER(game_day), MEMBER(gold), MEMBER(non_gold_value),
        MEMBER(total), MEMBER(valid), MEMBER(status), MEMBER(lines));

// One closed day of the history.
struct EconomicDailySummary {
    s64 game_day = 0;
    s64 nominal_value_added = 0;
    s64 real_value_added = 0;
    s64 world_wealth = 0;
    s64 gold_supply = 0;
    s64 player_closing_wealth = 0;
    bool valid = false;
    bool partial = false;
};
REFLECT(EconomicDailySummary, MEMBER(game_day), MEMBER(nominal_value_added), MEMBER(real_value_added),
        MEMBER(world_wealth), MEMBER(gold_supply), MEMBER(player_closing_wealth), MEMBER(valid), MEMBER(partial));

struct EconomySnapshot {
    s64 game_day = 0;
    ECONOMIC_PRICE_STATUS status = ECONOMIC_PRICE_STATUS::PROVISIONAL;
    f64 generated_game_created = 0;
    EconomicGDP nominal_gdp{};
    s64 world_wealth = 0;
    s64 gold_supply = 0;
    bool world_wealth_valid = false;
    s64 previous_closing_wealth = 0;
    std::vector<EconomicItemPrice> prices;
    EconomicWealthSnapshot player_wealth{};
    std::vector<EconomicDailySummary> history;
};
REFLECT(EconomySnapshot, MEMBER(game_day), MEMBER(status), MEMBER(generated_game_created), MEMBER(nominal_gdp),
        MEMBER(world_wealth), MEMBER(gold_supply), MEMBER(world_wealth_valid), MEMBER(previous_closing_wealth),
        MEMBER(prices), MEMBER(player_wealth), MEMBER(history));
