#pragma once

// The exchange block: its block part travels and is stored; its market lives only in memory and is
// rebuilt from the order and transaction tables.

#include "engine/containers/heap.h"
#include "game/object/records/block.h"
#include "game/object/records/order.h"
#include "game/object/records/transaction.h"
#include "game/object/stack_index/ground_stack_index.h"
#include "game/object/records/item_stack.h"
#include "game/object/kinds.h"

#include <unordered_map>
#include <vector>

struct OrderBook {
    const TypeInfo* item_type = nullptr;  // kept out of JSON
    Heap<BidLimitLevel, Highest_Price_First> bidbook{};
    Heap<AskLimitLevel, Lowest_Price_First> askbook{};
    std::vector<Transaction> fillbook{};  // the trades of this item here, in order
    // Each side's levels by price (the same levels as the heap's), so that a new order finds its level
    // without a walk over the side's levels: a side holds at most one level per price.
    std::unordered_map<s64, BidLimitLevel*> bid_levels{};
    std::unordered_map<s64, AskLimitLevel*> ask_levels{};
};

// One book per tradeable item kind (member order is not kind-code order).
struct OrderBookSet {
    OrderBook berry{type_of<Berry>()};
    OrderBook ironoreitem{type_of<IronOreItem>()};
    OrderBook itembed{type_of<ItemBed>()};
    OrderBook itemwheat{type_of<ItemWheat>()};
    OrderBook log{type_of<Log>()};
    OrderBook rawmeat{type_of<RawMeat>()};
    OrderBook bread{type_of<Bread>()};
    OrderBook flour{type_of<Flour>()};
};

// Where a fill lies: its book's item code and its index in that book's `fillbook`.
struct ExchangeFillPlace {
    u8 item_code = 0;
    u32 index = 0;
};

struct Exchange {
    Block block{.block_type = type_of<Exchange>()};
    std::unordered_map<bid_order_id, BidOrder*> bid_orders;
    std::unordered_map<ask_order_id, AskOrder*> ask_orders;
    ItemSlotStorage item_slots{};  // custody
    OrderBookSet books{};
    // Custody by player: each player's stacks here by kind, each with its slot. The item store keeps it in
    // step with `item_slots` (a slot filled or emptied, wherever the stack came from: a load, a transfer, the
    // destroy path), so that a custody operation looks at the player's own stacks of the kind and never at
    // anybody else's. It follows the item lock of the exchange's pool, like `item_slots`.
    std::unordered_map<player_id, GroundStackIndex> custody_stacks;
    // Every fill of the books by id, so that a committed fill is found without a walk over the books.
    std::unordered_map<transaction_id, ExchangeFillPlace> fills;
};
REFLECT(Exchange,
    BASE(block),
    MEMBER(bid_orders, NoNetworking, JsonIgnore),
    MEMBER(ask_orders, NoNetworking, JsonIgnore),
    MEMBER(item_slots, NoNetworking, JsonIgnore),
    MEMBER(books, NoNetworking, JsonIgnore));
