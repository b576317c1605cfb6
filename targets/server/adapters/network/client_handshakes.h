#pragma once

// The connects not yet completed, and the lines of every refused connect. ENet takes a peer of the client
// host for a connect as soon as its first datagram arrives and keeps it until the client answers the
// verify, or for ENet's own time-out of a connection (about 31 s) when it never does. A sender that never
// answers (any sender of forged addresses) would hold the host's peers that long and never be seen by the
// connect event. So the peer table is read as the host is serviced: a handshake counts toward its
// address's share of the connections from the moment its connect arrives, one past the share is refused
// at once, one not completed within CLIENT_HANDSHAKE_LIFETIME_SECONDS gives its peer back, and when the free
// peers fall below CLIENT_HANDSHAKE_RESERVE_PEERS the oldest handshakes give theirs back first, so that a
// new connect always finds a peer. A dropped handshake's client is told at once (disconnect data
// HANDSHAKE_DROPPED_DISCONNECT_DATA) and may connect again. Main thread only.

#include "definitions/types.h"

#include <enet/enet.h>

// How long a handshake is held while the table has room: a player on a slow, lossy link (a satellite link,
// a saturated uplink, a congested mobile cell) needs that long. ENet sends the verify at 0, 0.5, 1.5 and
// 3.5 s (and 7.5 s), so 8 s leaves four sends to be answered at a round trip of up to 4.5 s, and three
// when one is lost at over 2 s. ENet's own time-out is for connections that have been made.
inline constexpr f64 CLIENT_HANDSHAKE_LIFETIME_SECONDS = 8.0;
// Free peers kept for the connects still to come. The table is read after every service of the host, and
// one service reads at most 256 datagrams (ENet's receive pass), each of which starts at most one connect
// (ENet refuses a second connect in a datagram): while at least this many peers are free after a read,
// every connect of the next service finds a peer, whatever forged sources send.
inline constexpr s64 CLIENT_HANDSHAKE_RESERVE_PEERS = 256;
// The most datagrams one service of the host reads (ENet's receive pass): a service that read fewer, and
// returned no event, has read every datagram that had come.
inline constexpr u32 CLIENT_HOST_DATAGRAMS_PER_SERVICE = 256;
// The disconnect data a client receives when its handshake is dropped (not completed within its
// lifetime, or the oldest when the peers ran short): "LATE" in its hex digits. It may connect again.
inline constexpr u32 HANDSHAKE_DROPPED_DISCONNECT_DATA = 0x4C415445;
// Seconds over which the refused connects of each address are summed into one line.
inline constexpr f64 CONNECT_REFUSAL_LOG_INTERVAL = 10.0;
// Addresses whose refused connects get lines of their own in one interval; those of the others are summed
// into one line, so that forged sources spread over many addresses do not fill the log.
inline constexpr s64 CONNECT_REFUSAL_ADDRESSES_PER_INTERVAL = 10;

enum class CONNECT_REFUSAL : u8 {
    ADDRESS_SHARE,       // the address holds its share of the connections (handshakes included)
    HANDSHAKE_DEADLINE,  // the verify was not answered in time (its lifetime, or its turn under pressure)
    SERVER_FULL,         // the server holds all the sessions it serves
};

// Counts a refused connect of the peer's address: the first of an address in an interval writes its own
// Warning line (while the interval has room for the address), the rest are summed up when it ends. A
// dropped handshake names the seconds it was held, `handshake_seconds`.
void note_connect_refusal(const ENetPeer* peer, CONNECT_REFUSAL why, f64 now, f64 handshake_seconds = CLIENT_HANDSHAKE_LIFETIME_SECONDS);
// Writes the summary lines of an interval that has ended.
void flush_connect_refusal_lines(f64 now);

// Reads the client host's peer table: takes up every new handshake, refuses one past its address's share
// (disconnect data ADDRESS_CONNECTIONS_DISCONNECT_DATA, so that a client learns why), and drops the oldest
// while the free peers are fewer than the reserve. Only when `all_read_at` is given (0 or more: every
// datagram that came for the host before that time has been read) are the handshakes judged against their
// lifetime, at that time, so that a stalled process or a long frame never drops a handshake whose answer
// waits in the socket. Dropped handshakes get HANDSHAKE_DROPPED_DISCONNECT_DATA.
void check_client_handshakes(f64 now, f64 all_read_at = -1.0);
// The handshakes the address holds now.
s64 client_handshakes_from(u32 address);
// The peer's handshake is completed (its connect event is handled): it counts as a connection from now on.
void forget_client_handshake(const ENetPeer* peer);

// Forgets every handshake and refusal count (start-up, shutdown).
void reset_client_handshakes();
