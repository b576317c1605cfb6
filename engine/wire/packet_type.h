#pragma once

#include "definitions/types.h"

// The first byte of every client-protocol packet.
enum class PACKET_TYPE : u8 {
    NONE = 0,
    ERROR = 1,
    LOGIN_REQUEST = 2,
    LOGIN_REPLY = 3,
    REPLICATION = 4,
    INPUT = 5,
    DEBUG_GROUP_STATS = 6,
    DEBUG_QUERY_GAME_STATE = 7,
    DEBUG_GAME_STATE_SNAPSHOT = 8,
    RPC = 9,
    RPC_EVENT = 10,
};
