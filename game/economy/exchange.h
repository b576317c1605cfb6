#pragma once

// The exchange block: its block part travels and is stored; its market lives only in memory and is
// rebuilt from the order and transaction tables.

#include "engine/containers/heap.h"
#include "game/block/block.h"
#include "game/economy/order.h"
#include "game/economy/transaction.h"
#include "game/item/item_stack.h"
#include "game/object/kinds.h"

#include <unordered_map>
#include <vector>

struct OrderBook {
    const TypeInfo* item_type = nullptr;  // kept out of JSON
    Heap<BidLimitLevel, Highest_Price_First> bidbook{};
    Heap<AskLimitLevel, Lowest_Price_First> askbook{};
    std::vector<Transaction> fillbook{};  // the trades of this item here, in order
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

struct Exchange {
    Block block{.block_type = type_of<Exchange>()};
    std::unordered_map<bid_order_id, BidOrder*> bid_orders;
    std::unordered_map<ask_order_id, AskOrder*> ask_orders;
    ItemSlotStorage item_slots{};  // custody
    OrderBookSet books{};
};
REFLECT(Exchange,
    BASE(block),
    MEMBER(bid_orders, NoNetworking, JsonIgnore),
    MEMBER(ask_orders, NoNetworking, JsonIgnore),
    MEMBER(item_slots, NoNetworking, JsonIgnore),
    MEMBER(books, NoNetworking, JsonIgnore));
