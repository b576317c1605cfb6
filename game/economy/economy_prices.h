#pragma once

// The price of every item kind on every game day, in whole gold: the volume-weighted average of the day's
// trades when enough volume traded, else the midpoint of the merged order books when both sides are deep
// enough, else the last final price carried forward, else the configured base price. The prices of the
// open day are worked out when asked (provisional); a closed day's are worked out once more, stored as
// final, and never change again.
//
// Sums of products and volumes are formed in 128 bits; a result is used only when it fits back into s64,
// and what does not fit falls to the next source.
//
// Threads: main thread, groups parked (the day rollover, a snapshot request, a load).

#include "game/object/records/economy_snapshot.h"
#include "game/object/kinds.h"

#include <vector>

using s128 = __int128;

struct S64_Fit {
    s64 value = 0;
    bool ok = false;
};
// The value when it fits into s64; else 0 and not ok.
S64_Fit economy_s128_to_s64(s128 value);

// The eleven item kinds in kind-code order, the order of every price list.
inline constexpr auto& ECONOMY_PRICE_KINDS = kind_table<Item_Kinds>;

// One kind's price on one day with the given status.
EconomicItemPrice economy_calculate_item_price(const TypeInfo* kind, s64 day, ECONOMIC_PRICE_STATUS status);

struct Economy_Midpoint {
    s64 price = 0;
    s64 depth = 0;
    bool ok = false;
};
// The midpoint of the kind's books of every exchange taken as one: the first of the highest bids and the
// first of the lowest asks, of different owners and not crossed, each side at least `minimum_depth` deep
// at its best price.
Economy_Midpoint economy_book_midpoint(const TypeInfo* kind, s64 minimum_depth);

// Appends the eleven prices of the day in kind-code order; nothing without a list.
void economy_build_prices(s64 day, ECONOMIC_PRICE_STATUS status, std::vector<EconomicItemPrice>* out);
// Appends, for each kind with an active configuration row, a final price carrying the kind's latest final
// price of an earlier day (else its base price); no trade or quote is looked at. Nothing without a list.
void economy_build_carried_prices(s64 day, std::vector<EconomicItemPrice>* out);

// Adds a final price of a closed day. The same row again is not added twice; a different price or source
// for a stored day and kind stops the server: a closed day never changes.
void economy_store_final_price(const EconomicItemPrice& price);
// The stored final price of the kind with the greatest day below `day`, or null.
const EconomicItemPrice* economy_previous_final_price(const TypeInfo* kind, s64 day);
// The first row of that kind in the list, or null.
const EconomicItemPrice* economy_price_for_item(const std::vector<EconomicItemPrice>& prices, const TypeInfo* kind);
