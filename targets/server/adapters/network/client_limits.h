#pragma once

// What one client connection may cost the others: how long a connection may stay without a login, how
// many requests it may have handled, and how many refused requests it may send. A connection that never
// logs in holds one of the host's few peer slots; one that floods requests fills the log and holds back
// everyone's replies. So each connection is timed from its connect, its requests are admitted up to a
// sustained rate with a burst, and its refusals (and the lines of its queued commands) are counted by
// kind: the first ones of a kind in an interval write their own line, the others of that interval are
// summed up in one line when the interval ends (or the connection goes), and past a limit the connection
// is closed. And each IPv4 address holds at most its share of the slots, logged in or not: one address
// holding them all would keep every other client out. Main thread only.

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

// Connections one address may hold at once; set from the configuration at start-up.
extern s64 address_connection_limit;
// The disconnect data a client receives when its connect is refused because its address holds its share
// of the slots: "ADDR" in its hex digits.
inline constexpr u32 ADDRESS_CONNECTIONS_DISCONNECT_DATA = 0x41444452;
// The disconnect data of a connection made while the server holds all the sessions it serves: "FULL" in
// its hex digits.
inline constexpr u32 SERVER_FULL_DISCONNECT_DATA = 0x46554C4C;

// Requests a connection may have handled, sustained, per second, and how many it may send at once on top
// of that (a client at its login subscribes the chunks in view in one go). A player's clicks come a few a
// second; past these a connection's requests are refused unread.
inline constexpr f64 CLIENT_REQUEST_RATE = 200.0;
inline constexpr f64 CLIENT_REQUEST_BURST = 400.0;
// A connection refused for its rate again and again, without a quiet second in between, for this long is
// closed: it is flooding, not clicking.
inline constexpr f64 CLIENT_RATE_QUIET_SECONDS = 1.0;
inline constexpr f64 CLIENT_RATE_CLOSE_SECONDS = 10.0;
// How long an address keeps what its last connection spent beyond the rate: a client that reconnects
// after being closed starts where it left off, not afresh.
inline constexpr f64 CLIENT_RATE_MEMORY_SECONDS = 60.0;
// Requests of one connection handled in one frame; the rest wait, in order, for the next frames, so that
// one connection's burst does not hold back the replies of every other connection in the frame.
inline constexpr s64 CLIENT_REQUESTS_PER_FRAME = 16;
// What the full logins of one frame may send before their replies, in messages (every player, stockpile
// and task of the world, each). A world of many accounts and stockpiles sends tens of thousands to each
// newcomer: a storm of logins after a restart, all handled in one frame, held every other client's replies
// for more than a second. Past this the next full login waits for the next frame, with every later packet
// of its connection, while the other connections' requests go on; a frame takes one, but none after a
// frame whose one login passed this alone, and a small world takes many a frame as before.
inline constexpr s64 LOGIN_MESSAGES_PER_FRAME = 16384;

// One connection's admission of requests: a bucket of CLIENT_REQUEST_BURST refilled at CLIENT_REQUEST_RATE,
// and the time it has stayed beyond that rate.
struct Client_Request_Rate {
    f64 tokens = CLIENT_REQUEST_BURST;
    f64 refilled_at = -1.0;     // below 0: not yet
    f64 beyond_seconds = 0;     // refused for the rate this long without a quiet second
    f64 last_refused = -1.0;    // below 0: never on this connection
    // Taken over from the address's last connection: its time beyond the rate goes on at the next refusal
    // however late it comes, until this time.
    f64 carried_until = -1.0;
};

enum class CLIENT_RATE_VERDICT : u8 {
    ADMITTED,
    REFUSED,  // beyond the rate: dropped unread
    CLOSE,    // beyond it, and for too long: the connection goes
};

// Takes one request of the connection at `now` (seconds of a clock that does not go back).
CLIENT_RATE_VERDICT admit_client_request(Client_Request_Rate& rate, f64 now);

enum class CLIENT_REFUSAL : u8 {
    UNAUTHENTICATED_REQUEST,  // a request that needs a login from a connection without one
    MALFORMED_PACKET,         // a packet its reader could not read
    FAR_SUBSCRIPTION,         // a subscription to a chunk key outside the world
    FOBBLE_SPAWN,             // a fobble asked for where none can stand
    DEBUG_VALUE,              // a debug request with a value out of its range
    CAMERA_OUTSIDE_WORLD,     // a camera to save that is not finite or lies outside the world
    REQUEST_RATE,             // a request past the connection's rate
    COUNT,
};

enum class CLIENT_CONNECT_VERDICT : u8 {
    ADMITTED,
    ADDRESS_SHARE,  // its address holds its share of the connections
    SERVER_FULL,    // the server holds SERVER_MAX_CLIENTS connections
};

// Whether a new connection is admitted: its address holds fewer than `address_connection_limit`
// connections besides it (those started by `client_connected` and not yet ended by
// `client_disconnected`), and the server fewer than SERVER_MAX_CLIENTS. A refusal is counted and written
// as the refused connects are (`note_connect_refusal`). The caller disconnects a refused connection at
// once, with `connect_refusal_data` of the verdict, and never starts it.
CLIENT_CONNECT_VERDICT client_connection_admitted(ENetPeer* peer, f64 now);
u32 connect_refusal_data(CLIENT_CONNECT_VERDICT verdict);
// The connections the address holds now.
s64 client_connections_from(u32 address);
// The connections the server holds now.
s64 client_connections();

// Starts timing a new connection (and forgets whatever an earlier connection of the slot left). A
// connection from an address whose last connection went beyond the rate within CLIENT_RATE_MEMORY_SECONDS
// takes over that connection's admission.
void client_connected(ENetPeer* peer, f64 now);
// Writes the summary lines still owed for the connection and forgets it; its admission stays with its
// address when it went beyond the rate.
void client_disconnected(ENetPeer* peer);

// Counts one refusal of the connection. True when the caller writes the refusal's own line (one of the
// first of its kind in the interval); false when the refusal is only counted for the summary. Past the limit the
// connection is marked for closing.
bool note_client_refusal(ENetPeer* peer, CLIENT_REFUSAL kind, f64 now);
// The same for a game command of the connection's player that the host refused, counted per command kind
// against the limit of game refusals. A refusal that the protocol answers (exchange and timetable
// commands) is not counted here: the client is told, and the log need not be.
bool note_client_command_refusal(ENetPeer* peer, PlayerCommandKind kind, f64 now);
// The "queued" line of a game command the connection's player sent: true when the caller writes it (one
// of the first of its command kind in the interval), false when it is only counted for the summary. In
// play a player sends a few; a client sending thousands must not fill the log with them.
bool note_client_command_queued(ENetPeer* peer, PlayerCommandKind kind, f64 now);
// Admits one request received on the connection against its rate. False when it is refused: the refusal
// is counted (and written, when the count lets it), and a connection beyond the rate for too long is marked
// for closing.
bool client_request_admitted(ENetPeer* peer, f64 now);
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
// (one Info line each). Also writes the summary lines of intervals that have ended, the connections' and
// the refused connects' of each address. The caller closes them.
std::vector<ENetPeer*> take_clients_to_close(f64 now);

// Forgets every connection, handshake and address (start-up, shutdown).
void reset_client_limits();

// The connection's address as the log names it, "a.b.c.d:port".
std::string_view client_address_text(const ENetPeer* peer);
// Who sent on the connection, as a line names it in its closing brackets: "player 7 from a.b.c.d:port"
// once it has logged in, "from a.b.c.d:port" before.
std::string_view client_sender_text(const ENetPeer* peer);
