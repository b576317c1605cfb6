#pragma once

// The incoming packet queue: filled by the receive stage, dispatched by the process-commands stage. Each
// frame handles at most CLIENT_REQUESTS_PER_FRAME packets of one connection; the rest stay queued, in
// arrival order, for the next frames, and the full logins of a frame send at most about
// LOGIN_MESSAGES_PER_FRAME messages (always one, and none in a frame after one whose login alone passed
// that): a login past that waits for the next frame with the rest of its connection's packets. Main
// thread only.

#include "definitions/types.h"
#include "targets/server/runtime_state.h"

#include <enet/enet.h>

#include <vector>

// Appends a copy of the bytes, in the frame's temporary storage, to the incoming packet queue; nothing
// for a count of 0 or less.
void queue_server_packet(ENetPeer* peer, const void* data, s64 count);
// Forgets what the last frame's logins sent (the queue's owner empties the queue with it).
void reset_frame_logins();
// Removes the peer's entries from the incoming packet queue, those waiting from earlier frames included.
void drop_queued_server_packets(ENetPeer* peer);
// Takes this frame's share out of the queue, in arrival order: the first `budget` entries of each peer.
// The entries left behind keep their order.
std::vector<Queued_Server_Packet> take_frame_share(std::vector<Queued_Server_Packet>& queue, s64 budget);
// Dispatches the frame's share of the queued packets in arrival order by its type (none of a connection
// being closed), keeps the rest for the next frame, and closes the connections that were idle too long,
// refused too often or stayed past their rate.
void process_server_commands();
// Ends a client connection from the server's side: its queued packets dropped, its player logged out, the
// peer reset at once (ENet reports no disconnect event for it).
void close_client_connection(ENetPeer* peer);
