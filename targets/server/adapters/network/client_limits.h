#pragma once

// What one client connection may cost the others: how long a connection may stay without a login, and
// how many refused requests it may send. A connection that never logs in holds one of the host's few peer
// slots; one that floods refused requests fills the log. So each connection is timed from its connect,
// and its refusals are counted by kind: the first refusal of a kind in an interval writes its own line,
// the others of that interval are summed up in one line when the interval ends (or the connection goes),
// and past a limit the connection is closed. Main thread only.

#include "definitions/types.h"
#include "engine/wire/packet.h"
#include "engine/wire/packet_type.h"
#include "game/simulation/player_command.h"

#include <enet/enet.h>

#include <string_view>
#include <vector>

// A connection that has not logged in this long after its connect is closed: long enough for any client
// to send its login and get the answer, short enough that idle connections cannot keep the slots.
inline constexpr f64 CLIENT_LOGIN_GRACE_SECONDS = 10.0;
// Seconds over which the refusals of one kind are summed into one line.
inline constexpr f64 CLIENT_REFUSAL_LOG_INTERVAL = 10.0;
// Refusals of one kind per interval that still write their own line; the rest are summed up.
inline constexpr s64 CLIENT_REFUSAL_LINES_PER_INTERVAL = 10;
// Refusals of one kind after which the connection is closed. A client that is not broken sends none of
// them, except a few requests racing its own login reply; a hundred is many of those and few of a flood.
inline constexpr s64 CLIENT_REFUSAL_LIMIT = 100;
// Refused game requests of one kind in one interval past which a logged-in connection is closed. A player
// is refused now and then in ordinary play (a wall on a tile just taken, a contract already ended); even a
// client scripting its clicks sends a few of those a second, two thousand a second only in a flood.
inline constexpr s64 CLIENT_GAME_REFUSAL_LIMIT = 20000;

enum class CLIENT_REFUSAL : u8 {
    UNAUTHENTICATED_REQUEST,  // a request that needs a login from a connection without one
    MALFORMED_PACKET,         // a packet its reader could not read
    FAR_SUBSCRIPTION,         // a subscription to a chunk key outside the world
    FOBBLE_SPAWN,             // a fobble asked for where none can stand
    DEBUG_VALUE,              // a debug request with a value out of its range
    CAMERA_OUTSIDE_WORLD,     // a camera to save that is not finite or lies outside the world
    COUNT,
};

// Starts timing a new connection (and forgets whatever an earlier connection of the slot left).
void client_connected(ENetPeer* peer, f64 now);
// Writes the summary lines still owed for the connection and forgets it.
void client_disconnected(ENetPeer* peer);

// Counts one refusal of the connection. True when the caller writes the refusal's own line (one of the
// first of its kind in the interval); false when the refusal is only counted for the summary. Past the limit the
// connection is marked for closing.
bool note_client_refusal(ENetPeer* peer, CLIENT_REFUSAL kind, f64 now);
// The same for a game command of the connection's player that the host refused, counted per command kind
// against the limit of game refusals. A refusal that the protocol answers (exchange and timetable
// commands) is not counted here: the client is told, and the log need not be.
bool note_client_command_refusal(ENetPeer* peer, PlayerCommandKind kind, f64 now);
// Whether the last refusal of the kind counted for the connection was one whose line was written.
bool client_refusal_line_written(ENetPeer* peer, CLIENT_REFUSAL kind);
// Notes a debug request refused on the connection because debug requests are off. True for the first one
// of the connection, whose caller writes its line; later ones are only dropped: the line says what the
// operator needs to know once, and a client repeating it must not fill the log. A new connection on the
// same peer slot starts afresh.
bool note_debug_request_refused(ENetPeer* peer, f64 now);
// After a handler's reads: when the reader failed, counts a malformed packet against the connection, logs
// "Malformed % request." (when the count lets it) and answers the ERROR packet naming `type`, and gives true.
bool server_packet_failed(const Packet& reader, ENetPeer* peer, PACKET_TYPE type);
// Marked for closing: its packets are no longer handled.
bool client_closing(ENetPeer* peer);

// The connections to close now: those marked, and those without a login record past the grace period
// (one Info line each). Also writes the summary lines of intervals that have ended. The caller closes them.
std::vector<ENetPeer*> take_clients_to_close(f64 now);

// Forgets every connection (start-up, shutdown).
void reset_client_limits();

// The connection's address as the log names it, "a.b.c.d:port".
std::string_view client_address_text(const ENetPeer* peer);
