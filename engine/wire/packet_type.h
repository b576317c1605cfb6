#pragma once

#include "definitions/format.h"
#include "definitions/types.h"
#include "engine/reflect/reflect_enum.h"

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
REFLECT_ENUM(PACKET_TYPE, NONE, ERROR, LOGIN_REQUEST, LOGIN_REPLY, REPLICATION, INPUT, DEBUG_GROUP_STATS,
             DEBUG_QUERY_GAME_STATE, DEBUG_GAME_STATE_SNAPSHOT, RPC, RPC_EVENT);

// The second byte of the ERROR packet, the answer to a client packet that cannot be read.
enum class ERROR_CODE : u8 {
    NONE = 0,
    MALFORMED_REQUEST = 1,
};
REFLECT_ENUM(ERROR_CODE, NONE, MALFORMED_REQUEST);

// The second byte of LOGIN_REPLY.
enum class LOGIN_RESULT : u8 {
    NONE = 0,
    OK = 1,
    UNKNOWN_ACCOUNT = 2,
    ALREADY_LOGGED_IN = 3,
    ALREADY_AUTHENTICATED = 4,
};
REFLECT_ENUM(LOGIN_RESULT, NONE, OK, UNKNOWN_ACCOUNT, ALREADY_LOGGED_IN, ALREADY_AUTHENTICATED);

// A protocol byte by its enumerator's name; a byte that names no value (a client may send any) prints as
// "(enum out of range: N)".
template <Reflected_Enum E>
void format_protocol_enum(Format_Buffer& out, E value) {
    std::string_view name = enum_value_name(value);
    if (!name.empty()) return out.append(name);
    out.append("(enum out of range: ");
    format_unsigned(out, static_cast<unsigned long long>(value));
    out.push(')');
}

inline void format_value(Format_Buffer& out, PACKET_TYPE value) { format_protocol_enum(out, value); }
inline void format_value(Format_Buffer& out, ERROR_CODE value) { format_protocol_enum(out, value); }
inline void format_value(Format_Buffer& out, LOGIN_RESULT value) { format_protocol_enum(out, value); }
