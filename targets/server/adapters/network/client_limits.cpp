#include "targets/server/adapters/network/client_limits.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "game/server_config/server_config.h"
#include "targets/server/adapters/network/client_handshakes.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/replication/player_sessions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

s64 address_connection_limit = DEFAULT_ADDRESS_CONNECTION_LIMIT;
static_assert(MAX_ADDRESS_CONNECTION_LIMIT == static_cast<s64>(SERVER_MAX_CLIENTS), "an address's share goes up to the sessions the server serves");

namespace {

struct Refusal_Count {
    s64 total = 0;
    s64 unlogged = 0;            // counted in the current interval after its lines
    s64 logged = 0;              // lines written in the current interval
    f64 interval_start = -1.0;   // below 0: no interval yet
    bool last_logged = false;
};

// The counts of a connection: one per refusal kind, then one per game command kind refused, then one per
// game command kind queued (whose lines are summed up as the refusals' are, but never close anything).
constexpr std::size_t FIRST_COMMAND_COUNT = static_cast<std::size_t>(CLIENT_REFUSAL::COUNT);
constexpr std::size_t COMMAND_KINDS = static_cast<std::size_t>(LAST_PLAYER_COMMAND_KIND) + 1;
constexpr std::size_t FIRST_QUEUED_COUNT = FIRST_COMMAND_COUNT + COMMAND_KINDS;
constexpr std::size_t REFUSAL_COUNTS = FIRST_QUEUED_COUNT + COMMAND_KINDS;

struct Client_Entry {
    f64 connected_at = 0;
    bool closing = false;
    bool debug_refusal_logged = false;
    // The counts whose `unlogged` is above 0: every frame looks at each connection for a summary that is
    // due, and almost always none is, so that look ends here instead of at every count.
    std::size_t counts_unlogged = 0;
    std::array<Refusal_Count, REFUSAL_COUNTS> refusals;
    Client_Request_Rate rate;
};

std::unordered_map<const ENetPeer*, Client_Entry> clients;

// The admission of connections that went beyond the rate, by the address they came from, kept for the next
// connection from there until CLIENT_RATE_MEMORY_SECONDS after their last refusal.
std::unordered_map<u32, Client_Request_Rate> rates_by_address;

// Only the peers of the live client host are kept: a peer of a host that is gone (or one that never
// belonged to a host) is never read.
bool on_client_host(const ENetPeer* peer) {
    return client_host && peer && peer >= client_host->peers && peer < client_host->peers + client_host->peerCount;
}

// A connection whose disconnect has not been handled yet is gone all the same.
bool peer_gone(const ENetPeer* peer) { return peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE; }

Client_Entry& entry_of(ENetPeer* peer, f64 now) {
    auto [at, added] = clients.try_emplace(peer);
    if (added) at->second.connected_at = now;
    return at->second;
}

Refusal_Count& count_of(Client_Entry& entry, CLIENT_REFUSAL kind) { return entry.refusals[static_cast<std::size_t>(kind)]; }

// The refusals of a logged-in player's game requests may come by the thousand in ordinary hands; those of
// the kinds no client sends unless broken are few.
bool counted_per_interval(std::size_t slot) {
    return slot >= static_cast<std::size_t>(CLIENT_REFUSAL::FOBBLE_SPAWN);
}

// The count past which the connection is closed, 0 for none: requests past the rate close it by the time
// it stays beyond the rate, and queued commands are no refusals at all.
s64 closing_limit(std::size_t slot) {
    if (slot >= FIRST_QUEUED_COUNT || slot == static_cast<std::size_t>(CLIENT_REFUSAL::REQUEST_RATE)) return 0;
    return counted_per_interval(slot) ? CLIENT_GAME_REFUSAL_LIMIT : CLIENT_REFUSAL_LIMIT;
}

void log_summary(const ENetPeer* peer, std::size_t slot, s64 more) {
    const std::string_view from = client_address_text(peer);
    if (slot >= FIRST_QUEUED_COUNT) {
        const auto command = static_cast<PlayerCommandKind>(slot - FIRST_QUEUED_COUNT);
        log(LOG_NONE, LOG_TOPIC_NETWORK, "Queued % commands. (% more from %)", command, more, from);
        return;
    }
    if (slot >= FIRST_COMMAND_COUNT) {
        const auto command = static_cast<PlayerCommandKind>(slot - FIRST_COMMAND_COUNT);
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Refused % commands. (% more from %)", command, more, from);
        return;
    }
    switch (static_cast<CLIENT_REFUSAL>(slot)) {
    case CLIENT_REFUSAL::UNAUTHENTICATED_REQUEST:
        // The line of a single refusal carries its warning word in its text; so does its summary.
        log("[Warning] Dropping unauthenticated RPC. (% more from %)", more, from);
        break;
    case CLIENT_REFUSAL::MALFORMED_PACKET:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropped malformed packets. (% more from %)", more, from);
        break;
    case CLIENT_REFUSAL::FAR_SUBSCRIPTION:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Ignoring subscriptions to chunks outside the world. (% more from %)", more, from);
        break;
    case CLIENT_REFUSAL::FOBBLE_SPAWN:
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "[Server SpawnFobble] refused spawn requests. (% more from %)", more, from);
        break;
    case CLIENT_REFUSAL::DEBUG_VALUE:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Rejected debug requests. (% more from %)", more, from);
        break;
    case CLIENT_REFUSAL::CAMERA_OUTSIDE_WORLD:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Ignoring cameras outside the world. (% more from %)", more, from);
        break;
    case CLIENT_REFUSAL::REQUEST_RATE:
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropped requests past the rate. (% more from %)", more, from);
        break;
    case CLIENT_REFUSAL::COUNT:
        break;
    }
}

void flush_summaries(const ENetPeer* peer, Client_Entry& entry, f64 now, bool all) {
    for (std::size_t k = 0; k < entry.refusals.size() && entry.counts_unlogged > 0; ++k) {
        Refusal_Count& count = entry.refusals[k];
        if (count.unlogged == 0) continue;
        if (!all && now - count.interval_start < CLIENT_REFUSAL_LOG_INTERVAL) continue;
        log_summary(peer, k, count.unlogged);
        count.unlogged = 0;
        entry.counts_unlogged -= 1;
    }
}

}  // namespace

CLIENT_RATE_VERDICT admit_client_request(Client_Request_Rate& rate, f64 now) {
    if (rate.refilled_at >= 0 && now > rate.refilled_at)
        rate.tokens = std::min(CLIENT_REQUEST_BURST, rate.tokens + (now - rate.refilled_at) * CLIENT_REQUEST_RATE);
    if (rate.refilled_at < 0 || now > rate.refilled_at) rate.refilled_at = now;
    if (rate.tokens >= 1.0) {
        rate.tokens -= 1.0;
        return CLIENT_RATE_VERDICT::ADMITTED;
    }
    if (rate.last_refused >= 0) {
        const f64 gap = now - rate.last_refused;
        if (gap >= CLIENT_RATE_QUIET_SECONDS) rate.beyond_seconds = 0;
        else if (gap > 0) rate.beyond_seconds += gap;
    } else if (now >= rate.carried_until) {
        rate.beyond_seconds = 0;
    }
    if (rate.last_refused < 0 || now > rate.last_refused) rate.last_refused = now;
    return rate.beyond_seconds >= CLIENT_RATE_CLOSE_SECONDS ? CLIENT_RATE_VERDICT::CLOSE : CLIENT_RATE_VERDICT::REFUSED;
}

s64 client_connections_from(u32 address) {
    s64 held = 0;
    for (const auto& [peer, entry] : clients)
        if (on_client_host(peer) && !peer_gone(peer) && peer->address.host == address) held += 1;
    return held;
}

s64 client_connections() {
    s64 held = 0;
    for (const auto& [peer, entry] : clients)
        if (on_client_host(peer) && !peer_gone(peer)) held += 1;
    return held;
}

CLIENT_CONNECT_VERDICT client_connection_admitted(ENetPeer* peer, f64 now) {
    if (!on_client_host(peer)) return CLIENT_CONNECT_VERDICT::ADMITTED;
    // What an earlier connection of the slot left is not the new one's address's; and its handshake, now
    // completed, counts as this connection from here on.
    clients.erase(peer);
    forget_client_handshake(peer);
    if (client_connections_from(peer->address.host) >= address_connection_limit) {
        note_connect_refusal(peer, CONNECT_REFUSAL::ADDRESS_SHARE, now);
        return CLIENT_CONNECT_VERDICT::ADDRESS_SHARE;
    }
    // The host holds more peers than this, for the handshakes that forged sources never complete.
    if (client_connections() >= static_cast<s64>(SERVER_MAX_CLIENTS)) {
        note_connect_refusal(peer, CONNECT_REFUSAL::SERVER_FULL, now);
        return CLIENT_CONNECT_VERDICT::SERVER_FULL;
    }
    return CLIENT_CONNECT_VERDICT::ADMITTED;
}

u32 connect_refusal_data(CLIENT_CONNECT_VERDICT verdict) {
    switch (verdict) {
    case CLIENT_CONNECT_VERDICT::ADDRESS_SHARE:
        return ADDRESS_CONNECTIONS_DISCONNECT_DATA;
    case CLIENT_CONNECT_VERDICT::SERVER_FULL:
        return SERVER_FULL_DISCONNECT_DATA;
    case CLIENT_CONNECT_VERDICT::ADMITTED:
        break;
    }
    return 0;
}

void client_connected(ENetPeer* peer, f64 now) {
    clients.erase(peer);
    if (!on_client_host(peer)) return;
    Client_Entry& entry = entry_of(peer, now);
    auto kept = rates_by_address.find(peer->address.host);
    if (kept == rates_by_address.end()) return;
    if (now - kept->second.last_refused < CLIENT_RATE_MEMORY_SECONDS) {
        entry.rate = kept->second;
        // The time without a connection is neither quiet nor beyond the rate: the stay goes on at this
        // connection's first refusal (once the burst refilled meanwhile is spent).
        entry.rate.carried_until = kept->second.last_refused + CLIENT_RATE_MEMORY_SECONDS;
        entry.rate.last_refused = -1.0;
    }
    rates_by_address.erase(kept);
}

void client_disconnected(ENetPeer* peer) {
    auto at = clients.find(peer);
    if (at == clients.end()) return;
    flush_summaries(peer, at->second, 0, true);
    Client_Request_Rate rate = at->second.rate;
    // A connection that took over its address's time beyond the rate and went before a refusal of its own
    // hands it on unchanged.
    if (rate.last_refused < 0 && rate.carried_until >= 0) rate.last_refused = rate.carried_until - CLIENT_RATE_MEMORY_SECONDS;
    if (rate.last_refused >= 0 && on_client_host(peer)) {
        // Addresses come and go: the ones whose minute has passed are forgotten on the way.
        std::erase_if(rates_by_address,
                      [&](const auto& item) { return rate.last_refused - item.second.last_refused >= CLIENT_RATE_MEMORY_SECONDS; });
        rates_by_address[peer->address.host] = rate;
    }
    clients.erase(at);
}

namespace {

bool note_refusal(ENetPeer* peer, std::size_t slot, f64 now) {
    if (!on_client_host(peer)) return true;
    Client_Entry& entry = entry_of(peer, now);
    Refusal_Count& count = entry.refusals[slot];
    if (count.interval_start < 0 || now - count.interval_start >= CLIENT_REFUSAL_LOG_INTERVAL) {
        if (count.unlogged > 0) {
            log_summary(peer, slot, count.unlogged);
            entry.counts_unlogged -= 1;
        }
        count.unlogged = 0;
        count.logged = 0;
        count.interval_start = now;
        if (counted_per_interval(slot)) count.total = 0;
    }
    count.total += 1;
    const s64 limit = closing_limit(slot);
    if (limit > 0 && count.total > limit && !entry.closing) {
        entry.closing = true;
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Closing the connection of %: more than % refused requests.", client_address_text(peer), limit);
    }
    if (count.logged < CLIENT_REFUSAL_LINES_PER_INTERVAL) {
        count.logged += 1;
        count.last_logged = true;
        return true;
    }
    if (count.unlogged == 0) entry.counts_unlogged += 1;
    count.unlogged += 1;
    count.last_logged = false;
    return false;
}

}  // namespace

bool note_client_refusal(ENetPeer* peer, CLIENT_REFUSAL kind, f64 now) {
    return note_refusal(peer, static_cast<std::size_t>(kind), now);
}

bool note_client_command_refusal(ENetPeer* peer, PlayerCommandKind kind, f64 now) {
    const auto slot = FIRST_COMMAND_COUNT + static_cast<std::size_t>(kind);
    if (slot >= REFUSAL_COUNTS) return note_client_refusal(peer, CLIENT_REFUSAL::MALFORMED_PACKET, now);
    return note_refusal(peer, slot, now);
}

bool note_client_command_queued(ENetPeer* peer, PlayerCommandKind kind, f64 now) {
    const auto at = static_cast<std::size_t>(kind);
    if (at >= COMMAND_KINDS) return true;
    return note_refusal(peer, FIRST_QUEUED_COUNT + at, now);
}

bool client_request_admitted(ENetPeer* peer, f64 now) {
    if (!on_client_host(peer)) return true;
    Client_Entry& entry = entry_of(peer, now);
    const CLIENT_RATE_VERDICT verdict = admit_client_request(entry.rate, now);
    if (verdict == CLIENT_RATE_VERDICT::ADMITTED) return true;
    if (note_refusal(peer, static_cast<std::size_t>(CLIENT_REFUSAL::REQUEST_RATE), now))
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropping requests from %: more than % a second.", client_address_text(peer), CLIENT_REQUEST_RATE);
    if (verdict == CLIENT_RATE_VERDICT::CLOSE && !entry.closing) {
        entry.closing = true;
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Closing the connection of %: more than % requests a second for % s.", client_address_text(peer),
            CLIENT_REQUEST_RATE, CLIENT_RATE_CLOSE_SECONDS);
    }
    return false;
}

bool note_debug_request_refused(ENetPeer* peer, f64 now) {
    if (!on_client_host(peer)) return true;
    Client_Entry& entry = entry_of(peer, now);
    if (entry.debug_refusal_logged) return false;
    entry.debug_refusal_logged = true;
    return true;
}

bool client_refusal_line_written(ENetPeer* peer, CLIENT_REFUSAL kind) {
    auto at = clients.find(peer);
    return at == clients.end() || count_of(at->second, kind).last_logged;
}

bool client_closing(ENetPeer* peer) {
    auto at = clients.find(peer);
    return at != clients.end() && at->second.closing;
}

std::vector<ENetPeer*> take_clients_to_close(f64 now) {
    std::vector<ENetPeer*> closing;
    // A slot whose connection has gone without its disconnect being handled here has nothing to close.
    std::erase_if(clients, [](const auto& item) { return !on_client_host(item.first) || peer_gone(item.first); });
    flush_connect_refusal_lines(now);
    for (auto& [key, entry] : clients) {
        auto* peer = const_cast<ENetPeer*>(key);
        flush_summaries(peer, entry, now, false);
        if (!entry.closing && !peer->data && now - entry.connected_at >= CLIENT_LOGIN_GRACE_SECONDS) {
            entry.closing = true;
            log(LOG_NONE, LOG_TOPIC_NETWORK, "Closing the connection of %: no login within % s.", client_address_text(peer),
                CLIENT_LOGIN_GRACE_SECONDS);
        }
        if (entry.closing) closing.push_back(peer);
    }
    return closing;
}

void reset_client_limits() {
    std::unordered_map<const ENetPeer*, Client_Entry>().swap(clients);
    std::unordered_map<u32, Client_Request_Rate>().swap(rates_by_address);
    reset_client_handshakes();
}

std::string_view client_address_text(const ENetPeer* peer) {
    if (!peer) return "(none)";
    char* host = context().temporary_storage.allocate_array<char>(64);
    std::memset(host, 0, 64);
    enet_address_get_host_ip(&peer->address, host, 64);
    std::string text = std::string(host, strnlen(host, 64)) + ":" + std::to_string(peer->address.port);
    char* copy = context().temporary_storage.allocate_array<char>(text.size());
    std::memcpy(copy, text.data(), text.size());
    return std::string_view(copy, text.size());
}

std::string_view client_sender_text(const ENetPeer* peer) {
    const std::string_view from = client_address_text(peer);
    const auto* record = peer ? static_cast<const Peer_Login_Record*>(peer->data) : nullptr;
    if (!record || record->id == 0) return tprint("from %", from);
    return tprint("player % from %", record->id, from);
}

bool server_packet_failed(const Packet& reader, ENetPeer* peer, PACKET_TYPE type) {
    if (!reader.failed) return false;
    if (note_client_refusal(peer, CLIENT_REFUSAL::MALFORMED_PACKET, clock_seconds()))
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Malformed % request. (%)", type, client_sender_text(peer));
    send_protocol_error(peer, ERROR_CODE::MALFORMED_REQUEST, type);
    return true;
}
