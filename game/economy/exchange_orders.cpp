/*
 * Places, matches, settles, cancels and restores the orders of an exchange, with each step written
 * once as a template over the bid or the ask side. A placement runs from place through the
 * reservation and add_and_insert into match, where each pair must pass settle_exchange_fill before
 * volumes, fills and records change. The steps share one rule: an order's reservation equals what
 * its remaining volume needs at its own price, so fills and cancellations must take off exactly
 * that share. Restored orders come in through add_persisted, which links them without reserving,
 * matching or recording.
 */
#include "game/economy/exchange_orders.h"

#include "definitions/logger.h"
#include "engine/platform/wall_clock.h"
#include "game/economy/exchange_custody.h"
#include "game/economy/exchange_ids.h"
#include "game/economy/exchange_market.h"
#include "game/economy/exchange_records.h"
#include "game/economy/tradeable_items.h"
#include "game/object/records/item.h"
#include "game/player/authoritative_players.h"
#include "game/world_runtime/world_runtime_binding.h"

#include <limits>

namespace {

using enum CommittedWorldOperation;

// What differs between the two sides; everything else is told once.
template <class Kind>
struct Side;

// The primary template is only declared, so using the code below with any type but the two order
// types fails to compile. The heaps of the two sides have different types, which is why heap
// returns auto&.
template <>
struct Side<BidOrder> {
    using Level = BidLimitLevel;
    static constexpr ORDER_TYPE code = ORDER_TYPE::BIDORDER;
    static std::unordered_map<u64, BidOrder*>& table(Exchange& exchange) { return exchange.bid_orders; }
    static auto& heap(OrderBook& book) { return book.bidbook; }
    static std::unordered_map<s64, Level*>& levels(OrderBook& book) { return book.bid_levels; }
    static u64 allocate() { return allocate_bid_order_id(); }
};

template <>
struct Side<AskOrder> {
    using Level = AskLimitLevel;
    static constexpr ORDER_TYPE code = ORDER_TYPE::ASKORDER;
    static std::unordered_map<u64, AskOrder*>& table(Exchange& exchange) { return exchange.ask_orders; }
    static auto& heap(OrderBook& book) { return book.askbook; }
    static std::unordered_map<s64, Level*>& levels(OrderBook& book) { return book.ask_levels; }
    static u64 allocate() { return allocate_ask_order_id(); }
};

template <class Kind>
OrderBook* book_of(Exchange* exchange, const Kind* order) {
    return get_orderbook(exchange, item_type_code(order->order.item_type));
}

// Appends the order at the tail of the level of its price, or a new level when the price has none.
template <class Kind>
void link_order(OrderBook* book, Kind* order) {
    using Level = typename Side<Kind>::Level;
    std::unordered_map<s64, Level*>& levels = Side<Kind>::levels(*book);
    // The price index finds the level without a search of the heap. Time priority rests on the
    // tail insertion alone: within a level the head is the order linked first.
    auto found = levels.find(order->order.price);
    if (found != levels.end()) {
        Level* level = found->second;
        order->limitlevel = level;
        // A level's volume is the sum of what its orders still hold, so each place that changes an
        // order's volume or links must change it too.
        level->volume += order->order.volume;
        if (level->tail) {
            order->previous = level->tail;
            order->next = nullptr;
            level->tail->next = order;
        } else {
            if (level->head) fatal_assertion("exchange level price=% has a head and no tail", level->price);
            level->head = order;
        }
        level->tail = order;
        return;
    }
    // The only order of a level is both its head and its tail. Its own previous and next are not
    // set here, so the order must arrive with both null, as one fresh from Kind{} does.
    Level* level = new Level{order->order.price, order->order.volume, order, order};
    order->limitlevel = level;
    // A level must enter the index and the heap together. Missing from the index, the next order
    // of this price would open a second level; missing from the heap, it would never be matched or
    // freed.
    levels.emplace(level->price, level);
    heap_insert(&Side<Kind>::heap(*book), level);
}

// Takes the order out of its level (whatever its place there), the level's volume falling by what the
// order still holds; an emptied level leaves its heap by its own position and is freed.
template <class Kind>
void unlink_order(OrderBook* book, Kind* order) {
    using Level = typename Side<Kind>::Level;
    Level* level = order->limitlevel;
    if (!level) fatal_assertion("exchange order % has no level", order->id);
    // For a filled order this takes off 0, as match has already lowered both the order and the
    // level. For a cancelled one it takes off the remainder: a level of 10 made of orders 6 and 4
    // falls to 6 when the 4 is cancelled.
    level->volume -= order->order.volume;
    if (order->previous) order->previous->next = order->next;
    else level->head = order->next;
    if (order->next) order->next->previous = order->previous;
    else level->tail = order->previous;
    order->previous = nullptr;
    order->next = nullptr;
    if (!level->head) {
        // Both removals need the level alive, the heap to find its position and the index to read
        // its price, so the delete comes last.
        heap_remove(&Side<Kind>::heap(*book), level);
        Side<Kind>::levels(*book).erase(level->price);
        delete level;
    }
    order->limitlevel = nullptr;
}

// The order has left its book for good.
template <class Kind>
void finish_order(Exchange* exchange, OrderBook* book, Kind* order) {
    // Unlinking comes first, so an order marked `removed` is in no level, and drop can later free
    // it without touching the book. The order itself stays allocated here, which lets match go on
    // reading it.
    unlink_order(book, order);
    order->removed = true;
    record_exchange_order_changed(exchange, Side<Kind>::code, order->id, DESTROY);
}

template <class Kind>
Kind* add_and_insert(Exchange* exchange, ITEM_TYPE code, player_id owner, s64 price, s64 volume) {
    // The book is looked up before anything is allocated, so a code without one uses up no id and
    // leaves nothing to free.
    OrderBook* book = get_orderbook(exchange, code);
    if (!book) return nullptr;
    Kind* order = new Kind{};
    order->id = Side<Kind>::allocate();
    order->order.owner_id = owner;
    order->order.item_type = item_type_from_code(static_cast<u8>(code));
    order->order.price = price;
    order->order.volume = volume;
    // The time is kept as data only; the place in the queue comes from the linking below, not from
    // a comparison of times.
    order->order.time = wall_clock_now();
    Side<Kind>::table(*exchange).emplace(order->id, order);
    link_order(book, order);
    return order;
}

template <class Kind>
Kind* best_of(OrderBook* book) {
    if (!book) return nullptr;
    const auto top = heap_peek(&Side<Kind>::heap(*book));
    if (!top.found) return nullptr;
    // unlink_order removes a level with its last order, so a level without a head at the top of
    // the heap means the book is corrupt.
    if (!top.element->head) fatal_assertion("exchange best level price=% has no head order", top.element->price);
    return top.element->head;
}

// The matching loop of both sides. The bid of each pair is the buyer's; the incoming order's finish comes
// first for an incoming bid and second for an incoming ask.
template <class Incoming, class Resting>
void match(Exchange* exchange, Incoming* incoming) {
    constexpr bool incoming_is_bid = std::is_same_v<Incoming, BidOrder>;
    OrderBook* book = book_of(exchange, incoming);
    if (!book) return;
    Resting* resting = best_of<Resting>(book);
    while (incoming && resting && incoming->order.volume > 0 && resting->order.volume > 0) {
        BidOrder* bid;
        AskOrder* ask;
        if constexpr (incoming_is_bid) {
            bid = incoming;
            ask = resting;
        } else {
            bid = resting;
            ask = incoming;
        }
        // The resting order is the best of its side, so when it does not cross, no other does. An
        // incoming bid at 10 against asks at 8 and 12 trades at 8, then stops at 12.
        if (bid->order.price < ask->order.price) break;
        const s64 trade_price = resting->order.price;
        const s64 quantity = std::min(incoming->order.volume, resting->order.volume);
        // Settlement goes first because it can refuse. At this point no volume has changed, so the
        // break leaves both orders and their levels as they were.
        if (!settle_exchange_fill(exchange, book->item_type, bid->order.owner_id, ask->order.owner_id, bid->order.price,
                                  trade_price, quantity)) {
            log(LOG_ERROR, LOG_TOPIC_ITEMS, "Exchange settlement failed exchange=% bid=% ask=%", exchange->block.id, bid->id,
                ask->id);
            break;
        }
        for (auto* side : {&incoming->order, &resting->order}) {
            side->volume -= quantity;
            if (side->volume < 0) fatal_assertion("exchange order volume below zero exchange=%", exchange->block.id);
        }
        // The levels must be lowered before the finishing steps, since finish_order clears
        // limitlevel and counts on a filled order having nothing left to take off its level.
        incoming->limitlevel->volume -= quantity;
        resting->limitlevel->volume -= quantity;
        insert_and_add_transaction(book, trade_price, quantity, exchange, book->item_type, bid->order.owner_id,
                                   ask->order.owner_id);
        // A partly filled resting order keeps its place at the head of its level. In that case the
        // incoming order is used up, so the loop ends after this pair.
        auto finish_resting = [&] {
            if (resting->order.volume == 0) finish_order(exchange, book, resting);
            else record_exchange_order_changed(exchange, Side<Resting>::code, resting->id, UPDATE);
        };
        auto finish_incoming = [&] {
            if (incoming->order.volume != 0) return;
            finish_order(exchange, book, incoming);
            // The null ends the loop and keeps the CREATE below from being recorded for an order
            // that has already left its book.
            incoming = nullptr;
        };
        if constexpr (incoming_is_bid) {
            finish_incoming();
            finish_resting();
        } else {
            finish_resting();
            finish_incoming();
        }
        // The best order has to be asked for again, because a filled one is unlinked by now: the
        // next is its follower in the level or the head of the next best level.
        resting = best_of<Resting>(book);
    }
    if (incoming) record_exchange_order_changed(exchange, Side<Incoming>::code, incoming->id, CREATE);
}

template <class Kind>
EXCHANGE_ACTION_RESULT place(Exchange* exchange, player_id owner, const TypeInfo* item_type, s64 price, s64 volume) {
    constexpr bool is_bid = std::is_same_v<Kind, BidOrder>;
    // The sign tests must come before the overflow test below, which divides by the volume.
    if (!exchange || !get_player(owner) || !item_type_is_tradeable(item_type) || price <= 0 || volume <= 0)
        return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    // Dividing avoids the overflow it looks for. With a volume of 4 the highest price accepted is
    // 2305843009213693951; one more and price × volume would exceed the range of s64. An ask
    // reserves only its volume, so it needs no such test.
    if (is_bid && std::numeric_limits<s64>::max() / volume < price) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    const TypeInfo* reserved_kind = is_bid ? type_of<Gold>() : item_type;
    const s64 reserved = is_bid ? price * volume : volume;
    if (!reserve_exchange_asset(exchange, owner, reserved_kind, reserved))
        return is_bid ? EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD : EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS;
    Kind* order = add_and_insert<Kind>(exchange, item_type_code(item_type), owner, price, volume);
    if (!order) {
        // The reservation was made for an order that does not exist, so the same kind and amount
        // go back to the owner.
        release_exchange_asset(exchange, owner, reserved_kind, reserved);
        return EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE;
    }
    // The answer speaks of the placement alone: OK is returned whether the order was filled,
    // partly filled or rests untouched.
    match_and_update(exchange, order);
    return EXCHANGE_ACTION_RESULT::OK;
}

template <class Kind>
void cancel(Exchange* exchange, Kind* order) {
    constexpr bool is_bid = std::is_same_v<Kind, BidOrder>;
    // Fills lower the volume and leave the price, so the amounts below are the unfilled share. A
    // bid for 5 at 10 with 3 already filled gives back 10 × 2 = 20 Gold.
    const Order& base = order->order;
    // What the order still holds; the release's answer does not change the cancellation.
    release_exchange_asset(exchange, base.owner_id, is_bid ? type_of<Gold>() : base.item_type,
                           is_bid ? base.price * base.volume : base.volume);
    OrderBook* book = book_of(exchange, order);
    if (!book) fatal_assertion("exchange order % has no book", order->id);
    finish_order(exchange, book, order);
}

template <class Kind>
EXCHANGE_ACTION_RESULT cancel_if_own(Exchange* exchange, player_id player, u64 id) {
    auto& table = Side<Kind>::table(*exchange);
    auto found = table.find(id);
    // An order stays in the table after it has left its book, so the `removed` test is what stops
    // a second cancellation from releasing the same reservation again.
    if (found == table.end() || !found->second || found->second->removed || found->second->order.owner_id != player)
        return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    cancel(exchange, found->second);
    return EXCHANGE_ACTION_RESULT::OK;
}

template <class Kind>
bool drop(Exchange* exchange, u64 id) {
    auto& table = Side<Kind>::table(*exchange);
    auto found = table.find(id);
    // A resting order is refused because its level and its neighbours still point to it; freeing
    // it would leave those pointers dangling.
    if (found == table.end() || !found->second || !found->second->removed) return false;
    delete found->second;
    table.erase(found);
    return true;
}

template <class Kind>
Kind* add_persisted(Exchange* exchange, const Kind& row) {
    if (!exchange) return nullptr;
    OrderBook* book = get_orderbook(exchange, item_type_code(row.order.item_type));
    if (!book) return nullptr;
    auto& table = Side<Kind>::table(*exchange);
    // Without this test a repeated id would leave an order that is linked in the book but not
    // owned by the table, since emplace does not replace an existing entry.
    if (table.contains(row.id)) {
        log(LOG_WARNING, LOG_TOPIC_DATABASE, "exchange restore skipped order % already held exchange=% side=%", row.id,
            exchange->block.id, Side<Kind>::code);
        return nullptr;
    }
    Kind* order = new Kind{};
    // The fields are copied one by one, so the row's links, level and `removed` mark do not come
    // along.
    order->id = row.id;
    order->order.owner_id = row.order.owner_id;
    order->order.item_type = row.order.item_type;
    order->order.price = row.order.price;
    order->order.volume = row.order.volume;
    order->order.time = row.order.time;
    table.emplace(order->id, order);
    // Rows queue in the order they are added, whatever their stored time, so the caller must add
    // the older orders of a price first to keep their priority. Prices that cross are not matched
    // here.
    link_order(book, order);
    return order;
}

}  // namespace

BidOrder* add_and_insert_bid(Exchange* exchange, ITEM_TYPE code, player_id owner, s64 price, s64 volume) {
    return add_and_insert<BidOrder>(exchange, code, owner, price, volume);
}
AskOrder* add_and_insert_ask(Exchange* exchange, ITEM_TYPE code, player_id owner, s64 price, s64 volume) {
    return add_and_insert<AskOrder>(exchange, code, owner, price, volume);
}

BidOrder* get_best_bid(OrderBook* book) { return best_of<BidOrder>(book); }
AskOrder* get_best_ask(OrderBook* book) { return best_of<AskOrder>(book); }

void match_and_update(Exchange* exchange, BidOrder* incoming) {
    if (exchange && incoming) match<BidOrder, AskOrder>(exchange, incoming);
}
void match_and_update(Exchange* exchange, AskOrder* incoming) {
    if (exchange && incoming) match<AskOrder, BidOrder>(exchange, incoming);
}

EXCHANGE_ACTION_RESULT exchange_place_bid(Exchange* exchange, player_id owner, const TypeInfo* item_type, s64 price, s64 volume) {
    return place<BidOrder>(exchange, owner, item_type, price, volume);
}
EXCHANGE_ACTION_RESULT exchange_place_ask(Exchange* exchange, player_id owner, const TypeInfo* item_type, s64 price, s64 volume) {
    return place<AskOrder>(exchange, owner, item_type, price, volume);
}

bool settle_exchange_fill(Exchange* exchange, const TypeInfo* item_type, player_id buyer, player_id seller, s64 bid_price,
                          s64 trade_price, s64 quantity) {
    s64 need = 0;
    s64 pay = 0;
    // A trade price above the bid price would make the refund negative. The products are tested in
    // turn, so pay is computed only when need fits into s64.
    if (!exchange || quantity <= 0 || trade_price > bid_price || __builtin_mul_overflow(bid_price, quantity, &need) ||
        __builtin_mul_overflow(trade_price, quantity, &pay))
        return false;
    const TypeInfo* gold = type_of<Gold>();
    if (exchange_asset_amount(exchange, buyer, gold, true) < need ||
        exchange_asset_amount(exchange, seller, item_type, true) < quantity)
        return false;
    // The bid reserved Gold at its own price but pays the trade price, and the difference returns
    // to the buyer. A bid at 10 filled for 3 at 8 needs 30, pays 24 and gets 6 back. With an
    // incoming ask the trade price is the bid price, so the refund is 0.
    const s64 refund = need - pay;
    struct Credit {
        player_id player;
        const TypeInfo* kind;
        s64 amount;
        ExchangeCredit done;
    };
    // The order of the credits matters: the seller's Gold comes before the refund, so that a
    // player trading with himself has a Gold stack for the refund to join.
    Credit credits[] = {{seller, gold, pay, {}}, {buyer, gold, refund, {}}, {buyer, item_type, quantity, {}}};
    // Only a credit that needs a new stack can be refused. When every credit joins a stack, the steps run
    // in their natural order (consumes, then credits); otherwise the credits run first, so that a refusal
    // can be taken back before anything was consumed.
    bool all_join = exchange_credit_joins_a_stack(exchange, seller, gold, pay) &&
                    exchange_credit_joins_a_stack(exchange, buyer, item_type, quantity);
    // The buyer's refund joins the seller's new Gold stack when the two are one player.
    if (all_join && !(buyer == seller && pay > 0)) all_join = exchange_credit_joins_a_stack(exchange, buyer, gold, refund);
    // Both amounts were checked above, so a refusal here breaks an invariant. Returning false
    // instead could leave one side consumed and the other not.
    auto consume = [&] {
        if (!consume_reserved_exchange_asset(exchange, buyer, gold, need) ||
            !consume_reserved_exchange_asset(exchange, seller, item_type, quantity))
            fatal_assertion("exchange settlement consume failed after its check exchange=%", exchange->block.id);
    };
    if (all_join) consume();
    for (std::size_t i = 0; i < std::size(credits); ++i) {
        Credit& credit = credits[i];
        if (credit_exchange_asset_noting(exchange, credit.player, credit.kind, credit.amount, &credit.done)) continue;
        if (all_join) fatal_assertion("exchange settlement credit refused after consuming exchange=%", exchange->block.id);
        // Credit i was refused, so only those before it are taken back, the latest first: a
        // refusal at 2 undoes 1 and then 0, and one at 0 undoes nothing. Each `done` tells the
        // take-back what its credit did.
        for (std::size_t back = i; back-- > 0;) {
            take_back_exchange_credit(exchange, credits[back].player, credits[back].kind, credits[back].amount,
                                      credits[back].done);
        }
        return false;
    }
    if (!all_join) consume();
    return true;
}

void insert_and_add_transaction(OrderBook* book, s64 trade_price, s64 quantity, Exchange* exchange,
                                const TypeInfo* item_type, player_id buyer, player_id seller) {
    if (!book || !exchange) return;
    Transaction transaction{};
    transaction.id = allocate_transaction_id();
    transaction.price = trade_price;
    transaction.volume = quantity;
    transaction.buyer_id = buyer;
    transaction.seller_id = seller;
    transaction.item_type = item_type;
    transaction.time = wall_clock_now();
    transaction.game_created = world_clock_seconds();
    book->fillbook.push_back(transaction);
    // The position stays right only while fills are appended and never removed or reordered one by
    // one.
    exchange->fills[transaction.id] = {static_cast<u8>(item_type_code(book->item_type)),
                                       static_cast<u32>(book->fillbook.size() - 1)};
    record_exchange_transaction_created(exchange, &book->fillbook.back());
}

EXCHANGE_ACTION_RESULT exchange_cancel_order(Exchange* exchange, player_id player, ORDER_TYPE code, u64 id) {
    if (!exchange || !get_player(player)) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    switch (code) {
        case ORDER_TYPE::BIDORDER: return cancel_if_own<BidOrder>(exchange, player, id);
        case ORDER_TYPE::ASKORDER: return cancel_if_own<AskOrder>(exchange, player, id);
        default: return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    }
}

// The caller must know that the order rests. One already `removed` has no level and ends in the
// fatal check of unlink_order.
void cancel_bid_order(Exchange* exchange, BidOrder* order) {
    if (exchange && order) cancel(exchange, order);
}
void cancel_ask_order(Exchange* exchange, AskOrder* order) {
    if (exchange && order) cancel(exchange, order);
}

bool remove_projected_exchange_order(Exchange* exchange, ORDER_TYPE code, u64 id) {
    if (!exchange || id == 0) return false;
    switch (code) {
        case ORDER_TYPE::BIDORDER: return drop<BidOrder>(exchange, id);
        case ORDER_TYPE::ASKORDER: return drop<AskOrder>(exchange, id);
        default: return false;
    }
}

BidOrder* add_persisted_bid_to_exchange(Exchange* exchange, const BidOrder& row) { return add_persisted(exchange, row); }
AskOrder* add_persisted_ask_to_exchange(Exchange* exchange, const AskOrder& row) { return add_persisted(exchange, row); }

bool add_persisted_transaction_to_exchange(Exchange* exchange, const Transaction& row) {
    OrderBook* book = get_orderbook(exchange, item_type_code(row.item_type));
    // A null exchange also gives a null book, so the book test must stand before the read of the
    // fills. An id already in the index is refused as well, as a second copy would take over its
    // entry.
    if (!book || exchange->fills.contains(row.id)) return false;
    book->fillbook.push_back(row);
    exchange->fills[row.id] = {static_cast<u8>(item_type_code(row.item_type)), static_cast<u32>(book->fillbook.size() - 1)};
    return true;
}
