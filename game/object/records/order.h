#pragma once

// The exchange orders: the family base `Order` and its two kinds, with the price levels they link into.

#include "engine/math/s128.h"
#include "engine/reflect/reflect.h"
#include "game/object/ids.h"
#include "game/object/object.h"

struct Order {
    Object object{type_of<Order>()};
    const TypeInfo* order_type = nullptr;  // the concrete kind; set only by a kind's initialiser
    player_id owner_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 price = 0;   // limit price, gold per item
    s64 volume = 0;  // quantity not yet filled
    S128 time{};       // when placed; zero for a restored order
};
REFLECT(Order,
    BASE(object),
    MEMBER(order_type, JsonIgnore),
    MEMBER(owner_id),
    MEMBER(item_type, JsonIgnore),
    MEMBER(price),
    MEMBER(volume),
    MEMBER(time));

struct AskOrder;
struct BidOrder;

// One price level of one side; its orders form a list through `previous` and `next`, oldest first.
// `heap_position` is the level's place in its side's heap, kept by the heap so that a level leaves it
// without a search; it is bookkeeping of the heap and neither travels nor is stored.
struct AskLimitLevel {
    s64 price = 0;  // first member: the heaps read only this
    s64 volume = 0;
    AskOrder* head = nullptr;
    AskOrder* tail = nullptr;
    u32 heap_position = 0;
};
REFLECT(AskLimitLevel, MEMBER(price), MEMBER(volume), MEMBER(head), MEMBER(tail));

struct BidLimitLevel {
    s64 price = 0;
    s64 volume = 0;
    BidOrder* head = nullptr;
    BidOrder* tail = nullptr;
    u32 heap_position = 0;
};
REFLECT(BidLimitLevel, MEMBER(price), MEMBER(volume), MEMBER(head), MEMBER(tail));

struct AskOrder {
    Order order{.order_type = type_of<AskOrder>()};
    ask_order_id id = 0;
    bool removed = false;  // left its book for good, waits to be dropped
    AskLimitLevel* limitlevel = nullptr;
    AskOrder* previous = nullptr;
    AskOrder* next = nullptr;
};
REFLECT(AskOrder,
    BASE(order),
    MEMBER(id),
    MEMBER(removed, NoNetworking, JsonIgnore),
    MEMBER(limitlevel),
    MEMBER(previous),
    MEMBER(next));

struct BidOrder {
    Order order{.order_type = type_of<BidOrder>()};
    bid_order_id id = 0;
    bool removed = false;
    BidLimitLevel* limitlevel = nullptr;
    BidOrder* previous = nullptr;
    BidOrder* next = nullptr;
};
REFLECT(BidOrder,
    BASE(order),
    MEMBER(id),
    MEMBER(removed, NoNetworking, JsonIgnore),
    MEMBER(limitlevel),
    MEMBER(previous),
    MEMBER(next));
