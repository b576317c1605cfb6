#pragma once

// Lines about the client host's traffic in the log file. The connection trace writes one line per connect
// and disconnect whenever a log file is open. The per-packet trace (a line per packet sent or received,
// with a hex dump of its bytes at the very verbose level) is switched off when the server is built:
// `log_packet` then returns at once, while its callers still call it for every packet.
//
// Every text is made in the calling thread's temporary storage and lives until the end of the frame. Main
// thread only.

#include "definitions/format.h"
#include "definitions/types.h"

#include <enet/enet.h>

#include <string_view>

inline constexpr bool PACKET_TRACE_ENABLED = false;

// "[<seconds> frame=<n>] <event> peer=(<peer text>)", to the log file only, at every log level; nothing
// without an open log file. `event` is "CONNECT" or "DISCONNECT".
void log_connection(std::string_view event, const ENetPeer* peer);

// The per-packet line: `direction` is "IN", "OUT" or "BROADCAST"; `data` and `count` are the packet's
// bytes. Does nothing while the trace is switched off. `log_packet_line` is what it writes when switched
// on: with a log file open and the calling thread at VERBOSE or above, the packet line; at VERY_VERBOSE
// the hex dump of its bytes after it.
void log_packet_line(std::string_view direction, const ENetPeer* peer, u8 channel, const void* data, s64 count);
inline void log_packet(std::string_view direction, const ENetPeer* peer, u8 channel, const void* data, s64 count) {
    if constexpr (PACKET_TRACE_ENABLED) log_packet_line(direction, peer, channel, data, count);
}


// "<host>:<port> outgoing=<id> incoming=<id> connect=<id> data=<pointer>", or "peer=null".
std::string_view log_peer_string(const ENetPeer* peer);

// The packet named from its first bytes ("ERROR/MALFORMED_REQUEST/RPC", "REPLICATION/DESTROY/BLOCK",
// "Malformed" for no bytes). Never fails and looks at no byte past those it names.
std::string_view log_packet_label(const void* data, s64 count);

// Appends the bytes as lines "hex=" of up to 32 upper-case pairs separated by blanks, each ending in a
// newline; no bytes give "hex=\n".
void log_append_hex(Format_Buffer& out, const void* data, s64 count);
