#pragma once

// The answer of every exchange command, one byte: whether the market took it, or why not.

#include "engine/reflect/reflect_enum.h"
#include "engine/wire/packet_type.h"

enum class EXCHANGE_ACTION_RESULT : u8 {
    OK = 0,
    INVALID_REQUEST = 1,
    INSUFFICIENT_ITEMS = 2,
    INSUFFICIENT_GOLD = 3,
    INTERNAL_FAILURE = 4,
    TASK_CREATED = 5,  // accepted: a deposit or withdrawal goes on as a task
};
REFLECT_ENUM(EXCHANGE_ACTION_RESULT, OK, INVALID_REQUEST, INSUFFICIENT_ITEMS, INSUFFICIENT_GOLD, INTERNAL_FAILURE,
             TASK_CREATED);
inline void format_value(Format_Buffer& out, EXCHANGE_ACTION_RESULT value) { format_protocol_enum(out, value); }
