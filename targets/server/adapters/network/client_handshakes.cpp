#include "targets/server/adapters/network/client_handshakes.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "targets/server/adapters/network/client_handshake_table.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/replication/client_host.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

static_assert(static_cast<s64>(CLIENT_HOST_PEERS) > static_cast<s64>(SERVER_MAX_CLIENTS) + CLIENT_HANDSHAKE_RESERVE_PEERS,
              "the reserve leaves room for handshakes past the sessions");

namespace {

Client_Handshake_Table handshakes(CLIENT_HANDSHAKE_LIFETIME_SECONDS, CLIENT_HANDSHAKE_RESERVE_PEERS);
// What the last read of the table left: the peers past `peers_in_use` were all free, and `received`
// datagrams had come in. ENet gives a connect the first free peer and takes at most one connect from a
// datagram, so until more datagrams come nothing new can be in the table, and then only within as many
// places past those in use: a read looks no further, which keeps it short while the table is mostly free.
const ENetHost* read_host = nullptr;
std::size_t peers_in_use = 0;
enet_uint32 received = 0;
bool table_read = false;

constexpr std::size_t REFUSAL_KINDS = 3;
using Refusal_Counts = std::array<s64, REFUSAL_KINDS>;

// The refused connects of the current interval: the addresses that had their line (with what they were
// refused since), and the sum of the others.
f64 interval_start = -1.0;  // below 0: no refusal in an interval yet
std::unordered_map<u32, Refusal_Counts> lined_addresses;
std::unordered_set<u32> other_addresses;
Refusal_Counts other_refusals = {};
// The shortest time any of the others' dropped handshakes was held.
f64 other_shortest_handshake = CLIENT_HANDSHAKE_LIFETIME_SECONDS;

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
            other_refusals[slot_of(CONNECT_REFUSAL::HANDSHAKE_DEADLINE)], other_shortest_handshake,
            other_refusals[slot_of(CONNECT_REFUSAL::SERVER_FULL)]);
    std::unordered_map<u32, Refusal_Counts>().swap(lined_addresses);
    std::unordered_set<u32>().swap(other_addresses);
    other_refusals = {};
    other_shortest_handshake = CLIENT_HANDSHAKE_LIFETIME_SECONDS;
    interval_start = -1.0;
}

// The seconds a dropped handshake is said to have been given: its lifetime when it reached it, else the
// tenths of a second it was held, rounded down (it was not completed within those).
f64 handshake_seconds_given(f64 age) {
    if (age >= CLIENT_HANDSHAKE_LIFETIME_SECONDS) return CLIENT_HANDSHAKE_LIFETIME_SECONDS;
    return std::floor(std::max(0.0, age) * 10.0) / 10.0;
}

// ENet's disconnect_now without its flush of the whole host: the peer's queues emptied and one unsequenced
// disconnect with the data queued, to leave with the next flush. The caller flushes once for every peer
// it disconnected so, then resets them. A flush per peer would walk the whole table (4095 peers) for each
// of the thousands of handshakes a flood has dropped every second.
void queue_disconnect_datagram(ENetPeer& peer, u32 data) {
    enet_peer_reset_queues(&peer);
    ENetProtocol command = {};
    command.header.command = static_cast<enet_uint8>(static_cast<unsigned>(ENET_PROTOCOL_COMMAND_DISCONNECT) |
                                                     static_cast<unsigned>(ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED));
    command.header.channelID = 0xFF;
    command.disconnect.data = ENET_HOST_TO_NET_32(data);
    enet_peer_queue_outgoing_command(&peer, &command, nullptr, 0, 0);
}

bool waits_for(const ENetPeer& peer, const Client_Handshake& handshake) {
    return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT &&
           handshake.same_connect(peer.address.host, peer.address.port, peer.connectID);
}

}  // namespace

void note_connect_refusal(const ENetPeer* peer, CONNECT_REFUSAL why, f64 now, f64 handshake_seconds) {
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
        if (why == CONNECT_REFUSAL::HANDSHAKE_DEADLINE) other_shortest_handshake = std::min(other_shortest_handshake, handshake_seconds);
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
            handshake_seconds);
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

void check_client_handshakes(f64 now, f64 all_read_at) {
    if (!client_host) return;
    if (read_host != client_host || handshakes.places() != client_host->peerCount) {
        read_host = client_host;
        received = client_host->totalReceivedPackets;
        handshakes.reset(client_host->peerCount);
        peers_in_use = client_host->peerCount;
        table_read = false;
    }
    const bool judge = all_read_at >= 0;
    const enet_uint32 came = client_host->totalReceivedPackets - received;
    // Nothing new can be in the table, and nothing but a lifetime can have ended.
    if (came == 0 && table_read) {
        if (!judge) return;
        const f64 due = handshakes.next_due();
        if (due < 0 || all_read_at < due) return;
    }
    table_read = true;
    received = client_host->totalReceivedPackets;
    const std::size_t end = std::min<std::size_t>(client_host->peerCount, peers_in_use + came);
    std::vector<ENetPeer*> told;
    s64 free_peers = static_cast<s64>(client_host->peerCount - end);
    peers_in_use = 0;
    for (std::size_t i = 0; i < end; ++i) {
        ENetPeer& peer = client_host->peers[i];
        const Client_Handshake& handshake = handshakes.at(i);
        // Waiting for the verify to be answered; any later state is a connection (counted by its connect
        // event) or a peer given back.
        if (peer.state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) {
            handshakes.release(i);
            if (peer.state != ENET_PEER_STATE_DISCONNECTED)
                peers_in_use = i + 1;
            else
                free_peers += 1;
            continue;
        }
        // The peer went and came back with another connect between two reads.
        if (handshake.held() && !handshake.same_connect(peer.address.host, peer.address.port, peer.connectID)) handshakes.release(i);
        if (!handshake.held()) {
            const u32 address = peer.address.host;
            if (!handshakes.take_up(i, address, peer.address.port, peer.connectID, now, client_connections_from(address),
                                    address_connection_limit)) {
                note_connect_refusal(&peer, CONNECT_REFUSAL::ADDRESS_SHARE, now);
                // The peer is free again at once; the one datagram tells a client why, and is no larger
                // than the connect that asked for it.
                queue_disconnect_datagram(peer, ADDRESS_CONNECTIONS_DISCONNECT_DATA);
                told.push_back(&peer);
                free_peers += 1;
                continue;
            }
        }
        peers_in_use = i + 1;
    }
    // Judged at the time when everything that had come was read: an answer that came before it has
    // completed its handshake above.
    const f64 judged_at = judge ? std::max(all_read_at, 0.0) : now;
    for (const Client_Handshake_Drop& drop : handshakes.drops(
             judged_at, judge, free_peers,
             [](std::size_t place, const Client_Handshake& handshake) { return waits_for(client_host->peers[place], handshake); })) {
        ENetPeer& peer = client_host->peers[drop.place];
        note_connect_refusal(&peer, CONNECT_REFUSAL::HANDSHAKE_DEADLINE, now, handshake_seconds_given(drop.age));
        // Told at once, so that a client on a slow link connects again rather than wait for ENet's
        // time-out; to a forged source it is one small datagram, as the verify was.
        queue_disconnect_datagram(peer, HANDSHAKE_DROPPED_DISCONNECT_DATA);
        told.push_back(&peer);
    }
    if (told.empty()) return;
    enet_host_flush(client_host);
    for (ENetPeer* peer : told) enet_peer_reset(peer);
}

s64 client_handshakes_from(u32 address) { return handshakes.from(address); }

void forget_client_handshake(const ENetPeer* peer) {
    if (!client_host || peer < client_host->peers || peer >= client_host->peers + client_host->peerCount) return;
    const auto i = static_cast<std::size_t>(peer - client_host->peers);
    if (i < handshakes.places()) handshakes.release(i);
}

void reset_client_handshakes() {
    handshakes.reset(0);
    read_host = nullptr;
    peers_in_use = 0;
    received = 0;
    table_read = false;
    std::unordered_map<u32, Refusal_Counts>().swap(lined_addresses);
    std::unordered_set<u32>().swap(other_addresses);
    other_refusals = {};
    other_shortest_handshake = CLIENT_HANDSHAKE_LIFETIME_SECONDS;
    interval_start = -1.0;
}
