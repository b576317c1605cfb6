#pragma once

// The connects not yet completed, and the lines of every refused connect. ENet takes a peer of the client
// host for a connect as soon as its first datagram arrives and keeps it until the client answers the
// verify, or for ENet's own time-out of a connection (about 31 s) when it never does. A sender that never
// answers (any sender of forged addresses) would hold the host's peers that long and never be seen by the
// connect event. So the peer table is read as the host is serviced: a handshake counts toward its
// address's share of the connections from the moment its connect arrives, one past the share is refused
// at once, and one not completed within CLIENT_HANDSHAKE_DEADLINE_SECONDS gives its peer back. Main
// thread only.

#include "definitions/types.h"

#include <enet/enet.h>

// A client anywhere answers the verify within a second; this leaves room for one lost verify to be sent
// again. ENet's own time-out is for connections that have been made.
inline constexpr f64 CLIENT_HANDSHAKE_DEADLINE_SECONDS = 2.0;
// Seconds over which the refused connects of each address are summed into one line.
inline constexpr f64 CONNECT_REFUSAL_LOG_INTERVAL = 10.0;
// Addresses whose refused connects get lines of their own in one interval; those of the others are summed
// into one line, so that forged sources spread over many addresses do not fill the log.
inline constexpr s64 CONNECT_REFUSAL_ADDRESSES_PER_INTERVAL = 10;

enum class CONNECT_REFUSAL : u8 {
    ADDRESS_SHARE,       // the address holds its share of the connections (handshakes included)
    HANDSHAKE_DEADLINE,  // the verify was not answered in time
    SERVER_FULL,         // the server holds all the sessions it serves
};

// Counts a refused connect of the peer's address: the first of an address in an interval writes its own
// Warning line (while the interval has room for the address), the rest are summed up when it ends.
void note_connect_refusal(const ENetPeer* peer, CONNECT_REFUSAL why, f64 now);
// Writes the summary lines of an interval that has ended.
void flush_connect_refusal_lines(f64 now);

// Reads the client host's peer table: takes up every new handshake, refuses one past its address's share
// (disconnect data ADDRESS_CONNECTIONS_DISCONNECT_DATA, so that a client learns why) and resets those past
// the deadline.
void check_client_handshakes(f64 now);
// The handshakes the address holds now.
s64 client_handshakes_from(u32 address);
// The peer's handshake is completed (its connect event is handled): it counts as a connection from now on.
void forget_client_handshake(const ENetPeer* peer);

// Forgets every handshake and refusal count (start-up, shutdown).
void reset_client_handshakes();
