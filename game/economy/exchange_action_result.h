#pragma once

// The market's verdict on one exchange command, as the acting player is told it.

#include "definitions/types.h"
#include "engine/reflect/reflect_enum.h"
#include "engine/wire/packet_type.h"

enum class EXCHANGE_ACTION_RESULT : u8 {
    OK = 0,                  // an order placed or cancelled
    INVALID_REQUEST = 1,     // no such exchange or order, or a bad kind, amount, price or volume
    INSUFFICIENT_ITEMS = 2,
    INSUFFICIENT_GOLD = 3,
    INTERNAL_FAILURE = 4,
    TASK_CREATED = 5,        // a deposit or withdrawal goes on as a task
};
REFLECT_ENUM(EXCHANGE_ACTION_RESULT, OK, INVALID_REQUEST, INSUFFICIENT_ITEMS, INSUFFICIENT_GOLD, INTERNAL_FAILURE,
             TASK_CREATED);
inline void format_value(Format_Buffer& out, EXCHANGE_ACTION_RESULT value) { format_protocol_enum(out, value); }
