#pragma once

#include "engine/math/s128.h"
#include "engine/reflect/reflect.h"
#include "game/object/ids.h"
#include "game/object/object.h"

// One fill of an exchange.
struct Transaction {
    Object object{type_of<Transaction>()};
    transaction_id id = 0;
    player_id buyer_id = 0;
    player_id seller_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 price = 0;   // gold per item, the resting order's price
    s64 volume = 0;  // items traded
    S128 time{};       // wall-clock femtoseconds
    f64 game_created = -1.0;  // world-clock seconds
};
REFLECT(Transaction,
    BASE(object),
    MEMBER(id),
    MEMBER(buyer_id),
    MEMBER(seller_id),
    MEMBER(item_type, JsonIgnore),
    MEMBER(price),
    MEMBER(volume),
    MEMBER(time),
    MEMBER(game_created));
