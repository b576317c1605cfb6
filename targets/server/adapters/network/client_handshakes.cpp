#include "targets/server/adapters/network/client_handshakes.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/replication/client_host.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// A handshake taken up: the peer it holds, told apart from a later connect on the same peer by its
// address and connect id.
struct Handshake {
    u32 host = 0;
    u16 port = 0;
    u32 connect_id = 0;
    f64 since = -1.0;  // below 0: the peer holds no handshake taken up here
};

// By the peer's place in the client host's table.
std::vector<Handshake> handshakes;
std::unordered_map<u32, s64> handshakes_by_address;
// What the last read of the table left: the peers past `peers_in_use` were all free, `received` datagrams
// had come in, and no handshake was due before `next_deadline`. ENet gives a connect the first free peer
// and takes at most one connect from a datagram, so until more datagrams come nothing new can be in the
// table, and then only within as many places past those in use: a read looks no further, which keeps it
// short while the table is mostly free.
const ENetHost* read_host = nullptr;
std::size_t peers_in_use = 0;
enet_uint32 received = 0;
f64 next_deadline = -1.0;  // below 0: the table has not been read yet

constexpr std::size_t REFUSAL_KINDS = 3;
using Refusal_Counts = std::array<s64, REFUSAL_KINDS>;

// The refused connects of the current interval: the addresses that had their line (with what they were
// refused since), and the sum of the others.
f64 interval_start = -1.0;  // below 0: no refusal in an interval yet
std::unordered_map<u32, Refusal_Counts> lined_addresses;
std::unordered_set<u32> other_addresses;
Refusal_Counts other_refusals = {};

// An address as the log names it without a port: "a.b.c.d".
std::string_view host_text(u32 host) {
    ENetAddress address = {};
    address.host = host;
    char* text = context().temporary_storage.allocate_array<char>(64);
    std::memset(text, 0, 64);
    enet_address_get_host_ip(&address, text, 64);
    return std::string_view(text, strnlen(text, 64));
}

std::size_t slot_of(CONNECT_REFUSAL why) { return static_cast<std::size_t>(why); }

void end_interval() {
    for (const auto& [host, more] : lined_addresses) {
        if (more[slot_of(CONNECT_REFUSAL::ADDRESS_SHARE)] > 0)
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Refused connections past the address's share. (% more from %)",
                more[slot_of(CONNECT_REFUSAL::ADDRESS_SHARE)], host_text(host));
        if (more[slot_of(CONNECT_REFUSAL::HANDSHAKE_DEADLINE)] > 0)
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropped handshakes not completed in time. (% more from %)",
                more[slot_of(CONNECT_REFUSAL::HANDSHAKE_DEADLINE)], host_text(host));
        if (more[slot_of(CONNECT_REFUSAL::SERVER_FULL)] > 0)
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Refused connections past the server's sessions. (% more from %)",
                more[slot_of(CONNECT_REFUSAL::SERVER_FULL)], host_text(host));
    }
    if (!other_addresses.empty())
        log(LOG_WARNING, LOG_TOPIC_NETWORK,
            "Refused the connects of % other addresses: % past their share, % handshakes not completed within % s, % past the "
            "server's sessions.",
            other_addresses.size(), other_refusals[slot_of(CONNECT_REFUSAL::ADDRESS_SHARE)],
            other_refusals[slot_of(CONNECT_REFUSAL::HANDSHAKE_DEADLINE)], CLIENT_HANDSHAKE_DEADLINE_SECONDS,
            other_refusals[slot_of(CONNECT_REFUSAL::SERVER_FULL)]);
    std::unordered_map<u32, Refusal_Counts>().swap(lined_addresses);
    std::unordered_set<u32>().swap(other_addresses);
    other_refusals = {};
    interval_start = -1.0;
}

void release(Handshake& handshake) {
    if (handshake.since < 0) return;
    auto at = handshakes_by_address.find(handshake.host);
    if (at != handshakes_by_address.end() && --at->second <= 0) handshakes_by_address.erase(at);
    handshake.since = -1.0;
}

bool same_connect(const Handshake& handshake, const ENetPeer& peer) {
    return handshake.host == peer.address.host && handshake.port == peer.address.port && handshake.connect_id == peer.connectID;
}

}  // namespace

void note_connect_refusal(const ENetPeer* peer, CONNECT_REFUSAL why, f64 now) {
    flush_connect_refusal_lines(now);
    if (interval_start < 0) interval_start = now;
    const u32 host = peer->address.host;
    if (auto at = lined_addresses.find(host); at != lined_addresses.end()) {
        at->second[slot_of(why)] += 1;
        return;
    }
    if (static_cast<s64>(lined_addresses.size()) >= CONNECT_REFUSAL_ADDRESSES_PER_INTERVAL) {
        other_addresses.insert(host);
        other_refusals[slot_of(why)] += 1;
        return;
    }
    lined_addresses.emplace(host, Refusal_Counts{});
    switch (why) {
    case CONNECT_REFUSAL::ADDRESS_SHARE:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Refusing the connection of %: its address holds % connections, the most one address may.",
            client_address_text(peer), address_connection_limit);
        break;
    case CONNECT_REFUSAL::HANDSHAKE_DEADLINE:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropping the handshake of %: not completed within % s.", client_address_text(peer),
            CLIENT_HANDSHAKE_DEADLINE_SECONDS);
        break;
    case CONNECT_REFUSAL::SERVER_FULL:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Refusing the connection of %: the server holds % connections, the most it serves.",
            client_address_text(peer), SERVER_MAX_CLIENTS);
        break;
    }
}

void flush_connect_refusal_lines(f64 now) {
    if (interval_start >= 0 && now - interval_start >= CONNECT_REFUSAL_LOG_INTERVAL) end_interval();
}

void check_client_handshakes(f64 now) {
    if (!client_host) return;
    if (read_host != client_host || handshakes.size() != client_host->peerCount) {
        read_host = client_host;
        received = client_host->totalReceivedPackets;
        handshakes.assign(client_host->peerCount, Handshake{});
        handshakes_by_address.clear();
        peers_in_use = client_host->peerCount;
        next_deadline = -1.0;
    }
    const enet_uint32 came = client_host->totalReceivedPackets - received;
    if (came == 0 && next_deadline >= 0 && now < next_deadline) return;
    received = client_host->totalReceivedPackets;
    const std::size_t end = std::min<std::size_t>(client_host->peerCount, peers_in_use + came);
    peers_in_use = 0;
    next_deadline = now + CLIENT_HANDSHAKE_DEADLINE_SECONDS;
    for (std::size_t i = 0; i < end; ++i) {
        ENetPeer& peer = client_host->peers[i];
        Handshake& handshake = handshakes[i];
        // Waiting for the verify to be answered; any later state is a connection (counted by its connect
        // event) or a peer given back.
        if (peer.state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) {
            release(handshake);
            if (peer.state != ENET_PEER_STATE_DISCONNECTED) peers_in_use = i + 1;
            continue;
        }
        // The peer went and came back with another connect between two reads.
        if (handshake.since >= 0 && !same_connect(handshake, peer)) release(handshake);
        if (handshake.since < 0) {
            const u32 address = peer.address.host;
            if (client_connections_from(address) + client_handshakes_from(address) >= address_connection_limit) {
                note_connect_refusal(&peer, CONNECT_REFUSAL::ADDRESS_SHARE, now);
                // The peer is free again at once; the one datagram tells a client why, and is no larger
                // than the connect that asked for it.
                enet_peer_disconnect_now(&peer, ADDRESS_CONNECTIONS_DISCONNECT_DATA);
                continue;
            }
            handshake = Handshake{address, peer.address.port, peer.connectID, now};
            handshakes_by_address[address] += 1;
        } else if (now - handshake.since >= CLIENT_HANDSHAKE_DEADLINE_SECONDS) {
            release(handshake);
            note_connect_refusal(&peer, CONNECT_REFUSAL::HANDSHAKE_DEADLINE, now);
            // Nothing to tell: the other end has not answered so far, and may not be who it says.
            enet_peer_reset(&peer);
            continue;
        }
        peers_in_use = i + 1;
        next_deadline = std::min(next_deadline, handshake.since + CLIENT_HANDSHAKE_DEADLINE_SECONDS);
    }
}

s64 client_handshakes_from(u32 address) {
    auto at = handshakes_by_address.find(address);
    return at == handshakes_by_address.end() ? 0 : at->second;
}

void forget_client_handshake(const ENetPeer* peer) {
    if (!client_host || peer < client_host->peers || peer >= client_host->peers + client_host->peerCount) return;
    const auto i = static_cast<std::size_t>(peer - client_host->peers);
    if (i < handshakes.size()) release(handshakes[i]);
}

void reset_client_handshakes() {
    std::vector<Handshake>().swap(handshakes);
    read_host = nullptr;
    peers_in_use = 0;
    received = 0;
    next_deadline = -1.0;
    std::unordered_map<u32, s64>().swap(handshakes_by_address);
    std::unordered_map<u32, Refusal_Counts>().swap(lined_addresses);
    std::unordered_set<u32>().swap(other_addresses);
    other_refusals = {};
    interval_start = -1.0;
}
