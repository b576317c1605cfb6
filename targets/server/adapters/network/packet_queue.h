#pragma once

// The incoming packet queue: filled by the receive stage, dispatched and emptied by the process-commands
// stage. Main thread only.

#include "definitions/types.h"

#include <enet/enet.h>

// Appends a copy of the bytes, in the frame's temporary storage, to the incoming packet queue; nothing
// for a count of 0 or less.
void queue_server_packet(ENetPeer* peer, const void* data, s64 count);
// Removes the peer's entries from the incoming packet queue.
void drop_queued_server_packets(ENetPeer* peer);
// Dispatches every queued packet in arrival order by its type (none of a connection being closed), then
// empties the queue and closes the connections that were idle too long or refused too often.
void process_server_commands();
// Ends a client connection from the server's side: its queued packets dropped, its player logged out, the
// peer reset at once (ENet reports no disconnect event for it).
void close_client_connection(ENetPeer* peer);
