#pragma once

// What a client is told waits until it is stored. Every packet for a client passes through here: while
// the frame's writes go to the database as one batch, the frame's packets are held, and they go to ENet,
// frames in order, once every write up to the batch their frame closed is stored: a batch that rolled
// back holds them until the batches that carry its writes again have committed. A kill -9 then never
// leaves a client holding a Fobble, a task or a trade that the next run does not know. A frame without
// writes goes right after the frames before it.
//
// A frame's writes count as kept once they are stored in the database or durable in the write journal
// (db_write_journal.h): while the connection is lost the journal takes them, and the frames go once their
// records are durable, so the game goes on and a crash loses nothing a client was told. A full journal
// takes no more frames: theirs wait for the database (the journal says so once).
//
// A slow database never freezes clients: once a frame has waited CLIENT_OUTBOX_WAIT_BOUND for a connection
// that is not lost, and while the connection is lost with no journal to keep the writes, everything held goes
// at once, with one line, and packets flow straight to ENet until the pipeline has caught up.
//
// Held packets belong to one connection of a peer slot: a disconnect, the client's or the server's, drops
// them, and a later connection on the same slot never receives them. Main thread only.

#include "definitions/types.h"

#include <enet/enet.h>

// How long a frame's packets may wait for their batch. A batch commits within a few milliseconds on a
// local database; a quarter of a second is long enough that only a database in trouble reaches it and short
// enough that a player notices no more than a hitch.
inline constexpr f64 CLIENT_OUTBOX_WAIT_BOUND = 0.25;

// What the outbox needs to know of the main connection's pipeline.
struct Client_Outbox_Pipeline {
    bool active = false;             // writes go out in batches: packets wait for theirs
    bool unreachable = false;        // the connection is lost
    s64 last_batch = 0;              // the batch opened last, 0 for none
    s64 oldest_awaited_batch = 0;    // the oldest batch whose outcome is still awaited, 0 for none
    s64 stored_through_batch = 0;    // every write up to this batch is stored, retried ones included
    bool journal = false;            // a write journal takes the writes while the connection is lost
    s64 journaled_through_batch = 0; // every write up to this batch is durable in the journal, or stored
};

// The main connection's pipeline as it is now.
Client_Outbox_Pipeline client_outbox_main_pipeline();

// Holds the packet for the peer's current connection, or hands it to ENet at once when nothing needs to
// wait. Takes the packet over either way. True when held or taken by ENet.
bool client_outbox_send(ENetPeer* peer, u8 channel, ENetPacket* packet);

// A connection on the peer's slot begins or ends: the packets held for the old one are dropped.
void client_outbox_connection_changed(ENetPeer* peer);

// The end of a frame's sends, after its flush: the packets sent since the last close wait for the batch
// opened last (none opened: for those before them). Then releases what it can.
void client_outbox_close_frame(const Client_Outbox_Pipeline& pipeline, f64 now);

// Hands over the frames whose writes are kept, in order; past the bound, or while the connection is lost
// without a journal, everything held.
void client_outbox_release(const Client_Outbox_Pipeline& pipeline, f64 now);

// The frame's two calls with the main pipeline and the monotonic clock, both at the start of the receive
// stage: the release after the pump, and, in place of a bare flush of the client host once the last frame's
// writes are sent, the close of that frame and the flush.
void release_client_outbox();
void close_client_outbox_frame_and_flush();

// Everything held goes to ENet now (the shutdown, after its last drain).
void client_outbox_release_all();

// Packets held, for the frame's lines and the tests.
s64 client_outbox_held_count();

// Drops everything held and forgets the connections; with the client host's end.
void reset_client_outbox();
