#pragma once

// What one client is handed through ENet at a time, and what waits for it beyond that. ENet queues
// without limit, and once a peer's reliable window is full every service of the host walks that peer's
// whole outgoing queue without sending from it: a client that reads slowly (a weak link, a stalled
// process) would make every frame of the server slower, for everybody, the longer it lags. So ENet holds
// at most CLIENT_SEND_BOUND_PACKETS commands and CLIENT_SEND_BOUND_BYTES bytes per peer, a little more
// than its window of 64 KB, and the rest waits here, in sending order.
//
// While a client's messages wait, a later replication message of an object supersedes the one still
// waiting: every UPSERT and UPDATE carries the object's whole record (creatures, stacks, blocks, stockpiles,
// craft orders, exchange orders, tasks, players, transactions; none of them is sent as a change of a few
// fields), so the client gets the latest state, not every step of it, and a lagging client costs memory in
// proportion to what it sees, not to how long it lags. The rules, per object (kind and id, and for craft
// orders and exchange orders the workshop or exchange and the side, whose ids count apart):
//   - UPSERT or UPDATE after UPSERT or UPDATE: one message with the latest record, an UPSERT when either
//     was one, in the place of the first;
//   - DESTROY after UPSERT or UPDATE: the DESTROY, in the place of the first; when a DESTROY waits before
//     that first one, it alone stays;
//   - UPSERT or UPDATE after DESTROY (a stack that moved to another holder): both, in order;
//   - creature UPDATEs are taken out of their batches and packed again, as many following each other as
//     fit in one batch's limit, when they go.
// A later record never moves before a waiting message that also shows the object: a snapshot's batch of
// blocks (kept whole, as every message this reader cannot take apart is) closes the merging of every block
// waiting before it, and a workshop's block message, which holds its craft orders, that of every craft
// order before it. A task's record is not moved before a waiting message of one of its children: a client
// knows a task's children before the task that lists them.
// Every other packet (a reply, an event) keeps its place: nothing overtakes what waits before it, so a
// chunk's CHUNK_READY never arrives before the snapshot it closes. Each message handed over keeps its
// layout on the wire.
//
// A client whose oldest waiting message has waited CLIENT_SEND_LAG_LIMIT is disconnected: it no longer
// reads what it is sent, and nothing it would get after that long is worth keeping for it. The time
// counts from the hand-over here: time a packet spent in the client outbox, waiting for the frame's
// writes to be stored, is the server's lag, not the client's. Main thread only.

#include "definitions/types.h"

#include <enet/enet.h>

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

// A little more than ENet's largest reliable window (64 KB): the window stays full while the next round
// waits in ENet, so a client that keeps up is never slowed by the bound, and the walk that each service
// makes over what does not fit the window stays short. The count is a window's worth of the small messages
// (a task's, a creature update's: 60 to 90 bytes): ENet is topped up once a frame, and a count that filled
// a third of the window held a login's stream of every task in the world to a third of its pace.
inline constexpr s64 CLIENT_SEND_BOUND_BYTES = 128 * 1024;
inline constexpr s64 CLIENT_SEND_BOUND_PACKETS = 1024;
// Well above any hitch of a client that plays (a few seconds of loading, a window dragged), well below
// ENet's own patience with a peer that still acknowledges now and then.
inline constexpr f64 CLIENT_SEND_LAG_LIMIT = 30.0;
// A client behind this long gets a verbose line, and another once it has caught up: a moment's wait behind
// one large packet is not worth a line.
inline constexpr f64 CLIENT_SEND_BEHIND_NOTE = 1.0;

// The messages waiting for one client, coalesced by object. Holds a reference to each packet it keeps.
class Client_Backlog {
public:
    Client_Backlog() = default;
    Client_Backlog(const Client_Backlog&) = delete;
    Client_Backlog& operator=(const Client_Backlog&) = delete;
    ~Client_Backlog() { clear(); }

    // Takes the packet over as ENet does: keeps a reference of its own, or copies what it needs of it; a
    // packet that nobody else holds a reference to is freed once it is no longer needed (at once when
    // copied).
    void push(u8 channel, ENetPacket* packet, f64 now);
    // The next packet to hand over, with one reference for the caller; null when nothing waits.
    ENetPacket* pop(u8& channel);
    bool empty() const { return live_ == 0; }
    // Messages waiting (a creature UPDATE counts once, whatever batch it came in).
    s64 size() const { return live_; }
    // When the message at the head began to wait.
    f64 oldest_queued_at() const;
    void clear();

private:
    // An object: its family, its id, and where ids count apart (an exchange order's side, the workshop of a
    // craft order, the exchange of an order), 0 otherwise.
    struct Key {
        u8 object = 0;
        u8 side = 0;
        u64 id = 0;
        u64 scope = 0;
        bool operator==(const Key&) const = default;
    };
    struct Key_Hash {
        std::size_t operator()(const Key& key) const {
            return std::hash<u64>{}((key.id * 16 + key.object) * 4 + key.side) ^ std::hash<u64>{}(key.scope) * 31;
        }
    };
    struct Waiting {
        ENetPacket* packet = nullptr;  // sent as it is when set; else built from the head and `body`
        std::vector<u8> body;
        f64 queued_at = 0.0;
        u64 before = 0;  // the place of the waiting DESTROY of the same object this one follows, 0 for none
        Key key;
        u8 channel = 0;
        u8 replication = 0;  // 0: a packet that keeps its place and is never merged
        bool live = true;
    };

    void push_held(u8 channel, ENetPacket* packet, f64 now);
    // A replication message of one object whose layout this reader knows, merged or waiting; false when it
    // is none (it then waits as it came).
    bool push_record(u8 type, u8 object, const u8* body, std::size_t bytes, u8 channel, f64 now);
    // The message merged into the object's waiting one or waiting after it; the place where the object's
    // message now waits. `children`: the tasks a task's record lists, whose waiting messages it must not be
    // moved before.
    u64 push_keyed(u8 replication, Key key, std::vector<u8> body, u8 channel, f64 now, const std::vector<u64>& children = {});
    // No later message of the family merges into one waiting before `place`.
    void close_merging(u8 object, u64 place);
    Waiting* at(u64 place);
    void kill(Waiting& waiting);
    void drop_dead_head();

    std::deque<Waiting> waiting_;
    u64 head_place_ = 1;  // the place of waiting_.front(); places count up from 1 over the backlog's life
    s64 live_ = 0;
    std::unordered_map<Key, u64, Key_Hash> latest_;
    // Per family: the place of the last waiting message that shows its objects without being merged; a
    // message waiting before it takes no later record.
    std::array<u64, 16> closed_before_{};
};

// Hands the packet to ENet for the peer, or keeps it while the peer's share of ENet is full or messages
// wait before it. Takes the packet over as `enet_peer_send` does: on true it is freed once no reference
// holds it; on false (the peer is not connected, or ENet refuses it) it stays the caller's.
bool client_send_queue_send(ENetPeer* peer, u8 channel, ENetPacket* packet);

// Hands waiting messages to ENet as far as each peer's share allows, reading from ENet what it still holds
// for the peer: before every service of the client host (which reads the acknowledgements and sends) and
// every flush.
void pump_client_send_queues();

// True while messages wait for the peer.
bool client_send_queue_behind(ENetPeer* peer);
s64 client_send_queue_waiting_count(ENetPeer* peer);

// The peers whose oldest waiting message has waited CLIENT_SEND_LAG_LIMIT or longer, one Info line naming
// each; the caller closes them. Once a frame; also writes the verbose line of a peer behind for
// CLIENT_SEND_BEHIND_NOTE.
std::vector<ENetPeer*> take_clients_behind_too_long();

// A connection on the peer's slot begins or ends: what waits for the old one is dropped.
void client_send_queue_connection_changed(ENetPeer* peer);

// Everything waiting goes to ENet now, past the bound (the shutdown's last flush).
void client_send_queue_hand_over_all();

// Drops everything waiting and forgets the peers; with the client host's end.
void reset_client_send_queues();

// The clock the lag is measured with: the monotonic clock, or a test's.
void set_client_send_queue_clock(f64 (*clock)());
