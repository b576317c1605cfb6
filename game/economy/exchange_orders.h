#pragma once

// Orders at an exchange: placement with immediate matching and settlement, cancellation, the drop of an
// order that has left its book, and the re-entry of stored orders when a market is restored.
//
// A placement reserves what the order may need (price × volume Gold for a bid, the items for an ask),
// links the order at the tail of its price level (found through the side's price index) and then fills it
// against the best orders of the other side while the prices cross, each fill at the resting order's
// price. Settlement is all or nothing: a fill whose settlement fails changes no custody, stops matching, and
// the incoming order rests where it is, with its CREATE (it holds custody, so it is stored and shown). An
// order that leaves its book (filled or cancelled) is unlinked from its own level, whose emptied level
// leaves the heap by its position; it is marked `removed`, its DESTROY is recorded, and it stays in its
// table until the projection or the flush drops it.
//
// Threads: main thread, command stage or hydration, while the groups are parked.

#include "game/object/records/exchange.h"
#include "game/economy/exchange_action_result.h"
#include "game/object/kind_codes.h"

EXCHANGE_ACTION_RESULT exchange_place_bid(Exchange* exchange, player_id owner, const TypeInfo* item_type, s64 price, s64 volume);
EXCHANGE_ACTION_RESULT exchange_place_ask(Exchange* exchange, player_id owner, const TypeInfo* item_type, s64 price, s64 volume);

// A new order with a new id, in its table and at the tail of its level (a new level when the price has
// none); nothing reserved, nothing recorded. Null when the code has no book.
BidOrder* add_and_insert_bid(Exchange* exchange, ITEM_TYPE code, player_id owner, s64 price, s64 volume);
AskOrder* add_and_insert_ask(Exchange* exchange, ITEM_TYPE code, player_id owner, s64 price, s64 volume);

// Fills the incoming order against the other side; records the fills, the orders' changes and, while it
// still rests, the incoming order's CREATE.
void match_and_update(Exchange* exchange, BidOrder* incoming);
void match_and_update(Exchange* exchange, AskOrder* incoming);

// The head order of the best level of a side; null when the side has no level.
BidOrder* get_best_bid(OrderBook* book);
AskOrder* get_best_ask(OrderBook* book);

// Moves the Gold and items of one fill; false, with no custody changed, when either reserved part is
// short or a new custody stack is refused.
bool settle_exchange_fill(Exchange* exchange, const TypeInfo* item_type, player_id buyer, player_id seller, s64 bid_price,
                          s64 trade_price, s64 quantity);
// A new fill in the book's fill list, indexed by id and recorded.
void insert_and_add_transaction(OrderBook* book, s64 trade_price, s64 quantity, Exchange* exchange,
                                const TypeInfo* item_type, player_id buyer, player_id seller);

// OK after the player's own resting order (code BIDORDER or ASKORDER) is cancelled; INVALID_REQUEST, with
// nothing changed, for a null exchange, an unknown player, another code, an id the side does not hold, an
// order already `removed` or another player's order.
EXCHANGE_ACTION_RESULT exchange_cancel_order(Exchange* exchange, player_id player, ORDER_TYPE code, u64 id);
// The removal proper of an order known to be resting: its remaining reservation released, unlinked, its
// emptied level gone, `removed` set and its DESTROY recorded.
void cancel_bid_order(Exchange* exchange, BidOrder* order);
void cancel_ask_order(Exchange* exchange, AskOrder* order);

// Deletes a `removed` order from its table and frees it: true once. False for a null exchange, id 0, a
// code other than BIDORDER and ASKORDER, an id the side does not hold or an order still resting.
bool remove_projected_exchange_order(Exchange* exchange, ORDER_TYPE code, u64 id);

// A stored order back into its side: a new order with the row's id, owner, kind, price, volume and time,
// linked at the tail of its level. Null, with nothing changed, for a kind without a book, and, with a
// warning, for an id the side already holds (an order is never linked twice).
BidOrder* add_persisted_bid_to_exchange(Exchange* exchange, const BidOrder& row);
AskOrder* add_persisted_ask_to_exchange(Exchange* exchange, const AskOrder& row);
// A stored fill back into its book and the fill index; false, with nothing changed, for a kind without a
// book.
bool add_persisted_transaction_to_exchange(Exchange* exchange, const Transaction& row);
