/*
 * Prices one item kind at a time by trying sources in a fixed order and returning at the first
 * usable figure. Trades and quotes are read from the shared economy_runtime, and the build
 * functions append to the caller's list without storing anything. Storing is a separate step that
 * writes into the runtime's closed days. Those stored rows come back as the carried price of later
 * days, so a day has to be stored before a later day can carry its price.
 */
#include "game/economy/economy_prices.h"

#include "definitions/logger.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/tradeable_items.h"

#include <limits>

// The bounds are compared in 128 bits before the cast, since narrowing first would lose the high
// bits unnoticed. A value of 2^63, one above the s64 maximum, gives 0 and not ok.
S64_Fit economy_s128_to_s64(s128 value) {
    if (value < static_cast<s128>(std::numeric_limits<s64>::min()) ||
        value > static_cast<s128>(std::numeric_limits<s64>::max())) {
        return {};
    }
    return {static_cast<s64>(value), true};
}

namespace {

struct Trade_Sums {
    s128 value = 0;   // the sum of price x volume
    s128 volume = 0;  // the sum of volume
};

// The kind's trades created on the day, at or after the epoch, between two players, at a price and a volume
// of at least 1. The mirror indexes its trades by day and kind, so this reads the day's own only.
Trade_Sums day_trade_sums(const TypeInfo* kind, s64 day) {
    Trade_Sums sums;
    const EconomyRuntime& economy = economy_runtime;
    const std::vector<EconomyDayTrade>* trades = economy_trades_of(kind, day);
    // Without a list the sums stay 0, and a volume of 0 is below the minimum the caller asks for.
    if (!trades) return sums;
    for (const EconomyDayTrade& trade : *trades) {
        if (!(trade.game_created >= economy.accounting_epoch)) continue;
        // A trade with oneself would let one player set the average alone. Dropping prices and
        // volumes below 1 also keeps both sums from going negative, which the rounding in
        // economy_calculate_item_price relies on.
        if (trade.buyer_id == trade.seller_id || trade.price < 1 || trade.volume < 1) continue;
        // Both factors are widened before the multiplication, because widening the product would
        // come too late: 4,000,000,000 x 4,000,000,000 is 1.6e19, above the s64 maximum of about
        // 9.2e18.
        sums.value += static_cast<s128>(trade.price) * static_cast<s128>(trade.volume);
        sums.volume += static_cast<s128>(trade.volume);
    }
    return sums;
}

}  // namespace

// Takes two passes: the first finds the best price of each side, the second adds up the volume
// offered at exactly those prices. With bids of 3 and 4 units at 10, a bid of 50 units at 9 and
// another owner's ask of 5 units at 13, the depths are 7 and 5. The result is price 11 and depth
// 5; a minimum depth of 6 would give no midpoint.
Economy_Midpoint economy_book_midpoint(const TypeInfo* kind, s64 minimum_depth) {
    const EconomyQuote* best_bid = nullptr;
    const EconomyQuote* best_ask = nullptr;
    // The quotes of the kind in the order of the whole list: the first of equals wins.
    const EconomyQuoteList& quotes = economy_runtime.quotes;
    quotes.for_each_of_kind(kind, [&](const EconomyQuote& quote) {
        if (quote.volume < 1) return;
        if (quote.is_bid) {
            if (!best_bid || quote.price > best_bid->price) best_bid = &quote;
        } else if (!best_ask || quote.price < best_ask->price) {
            best_ask = &quote;
        }
    });
    if (!best_bid || !best_ask) return {};
    if (best_bid->owner_id == best_ask->owner_id) return {};
    // Equal prices are not crossed: they pass, and the midpoint is that price.
    if (best_ask->price < best_bid->price) return {};
    const s64 bid_price = best_bid->price;
    const s64 ask_price = best_ask->price;
    s128 bid_depth = 0;
    s128 ask_depth = 0;
    quotes.for_each_of_kind(kind, [&](const EconomyQuote& quote) {
        if (quote.volume < 1) return;
        if (quote.is_bid && quote.price == bid_price) bid_depth += quote.volume;
        if (!quote.is_bid && quote.price == ask_price) ask_depth += quote.volume;
    });
    if (bid_depth < minimum_depth || ask_depth < minimum_depth) return {};
    // Rounded down, in 128 bits: the difference of two s64 prices may not fit.
    const s128 difference = static_cast<s128>(ask_price) - static_cast<s128>(bid_price);
    // The difference is not negative after the crossed check, so the division rounds down: 10 and
    // 13 give 10 + 3 / 2 = 11.
    const s128 midpoint = static_cast<s128>(bid_price) + difference / 2;
    const S64_Fit price = economy_s128_to_s64(midpoint);
    const S64_Fit depth = economy_s128_to_s64(bid_depth < ask_depth ? bid_depth : ask_depth);
    if (!price.ok || !depth.ok) return {};
    return {price.value, depth.value, true};
}

// The base price is filled in first and later sources overwrite it, so each early return leaves a
// complete row. A kind without a configuration row keeps the default price, and one that is not
// tradeable stays at its base price.
EconomicItemPrice economy_calculate_item_price(const TypeInfo* kind, s64 day, ECONOMIC_PRICE_STATUS status) {
    EconomicItemPrice result{.item_type = kind, .game_day = day, .status = status};
    const EconomyItemConfig* config = find_economy_item_config(kind);
    if (!config) return result;
    result.price = config->base_price;
    if (!item_type_is_tradeable(kind)) return result;

    const Trade_Sums sums = day_trade_sums(kind, day);
    const S64_Fit volume = economy_s128_to_s64(sums.volume);
    // Recorded even when the volume is too small to set the price, so a row from another source
    // still shows what was traded.
    if (volume.ok) result.eligible_volume = volume.value;
    // Adding half the volume before dividing does the rounding: one unit at 10 and one at 11 give
    // (21 + 1) / 2 = 11, while three at 10 and two at 11 give (52 + 2) / 5 = 10.
    if (volume.ok && volume.value >= config->minimum_daily_volume) {
        // Halves round upward; the minimum volume of a tradeable kind is at least 1, so V is not 0.
        const S64_Fit vwap = economy_s128_to_s64((sums.value + sums.volume / 2) / sums.volume);
        if (vwap.ok && vwap.value >= 1) {
            result.price = vwap.value;
            result.source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP;
            result.confidence = ECONOMIC_CONFIDENCE::QUALIFIED;
            return result;
        }
    }
    const Economy_Midpoint midpoint = economy_book_midpoint(kind, config->minimum_quote_depth);
    if (midpoint.ok) {
        result.price = midpoint.price;
        result.quote_depth = midpoint.depth;
        result.source = ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT;
        return result;
    }
    // When no earlier final price exists, the base price set above stands and the source keeps its
    // default.
    if (const EconomicItemPrice* previous = economy_previous_final_price(kind, day)) {
        result.price = previous->price;
        result.source = ECONOMIC_PRICE_SOURCE::CARRIED;
    }
    return result;
}

// Rows are appended without clearing the list. A kind without a configuration row still gets a row
// here, unlike in economy_build_carried_prices.
void economy_build_prices(s64 day, ECONOMIC_PRICE_STATUS status, std::vector<EconomicItemPrice>* out) {
    if (!out) return;
    for (const TypeInfo* kind : ECONOMY_PRICE_KINDS) out->push_back(economy_calculate_item_price(kind, day, status));
}

void economy_build_carried_prices(s64 day, std::vector<EconomicItemPrice>* out) {
    if (!out) return;
    for (const TypeInfo* kind : ECONOMY_PRICE_KINDS) {
        const EconomyItemConfig* config = find_economy_item_config(kind);
        if (!config) continue;
        EconomicItemPrice price{.item_type = kind,
                                .price = config->base_price,
                                .game_day = day,
                                .status = ECONOMIC_PRICE_STATUS::FINAL};
        // The lookup reads stored days alone, so when several days are carried in a row each finds
        // the same price whether or not the days between were stored.
        if (const EconomicItemPrice* previous = economy_previous_final_price(kind, day)) {
            price.price = previous->price;
            price.source = ECONOMIC_PRICE_SOURCE::CARRIED;
        }
        out->push_back(price);
    }
}

// Indexing creates the closed day when it is not there yet. Just price and source are compared
// with a stored row; a difference in volume, depth or confidence is ignored and the first row
// stays.
void economy_store_final_price(const EconomicItemPrice& price) {
    EconomyClosedDay& day = economy_runtime.closed_days[price.game_day];
    for (const EconomicItemPrice& stored : day.prices) {
        if (stored.item_type != price.item_type) continue;
        if (stored.price != price.price || stored.source != price.source) {
            fatal_assertion("attempted to mutate final economic price day=% item=% old=% new=%", price.game_day,
                            type_display_name(price.item_type), stored.price, price.price);
        }
        return;
    }
    day.prices.push_back(price);
}

// lower_bound finds the first day not below the given one, and stepping back before reading makes
// the search strictly earlier: with days 3, 5 and 7 stored, asking for 6 starts at 5. The pointer
// leads into that day's price list, so adding a row to the same day may invalidate it.
const EconomicItemPrice* economy_previous_final_price(const TypeInfo* kind, s64 day) {
    const auto& days = economy_runtime.closed_days;
    // Every close stores every kind, so this mostly stops at the latest closed day before `day`.
    for (auto it = days.lower_bound(day); it != days.begin();) {
        --it;
        for (const EconomicItemPrice& price : it->second.prices)
            if (price.item_type == kind) return &price;
    }
    return nullptr;
}

// Matches by kind, so callers do not depend on the order of the rows. The pointer is good just as
// long as the list is neither changed nor destroyed.
const EconomicItemPrice* economy_price_for_item(const std::vector<EconomicItemPrice>& prices, const TypeInfo* kind) {
    for (const EconomicItemPrice& price : prices)
        if (price.item_type == kind) return &price;
    return nullptr;
}
