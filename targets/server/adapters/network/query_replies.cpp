/*
 * Keeps one packet per query key in a map that the three functions below share. resend_query_reply
 * answers a repeat from it; when that returns false, the caller builds the reply and passes it to
 * send_query_reply, which sends and stores it. Each packet stored is let go of exactly once, when
 * it is replaced or when forget_query_replies empties the map.
 */
#include "targets/server/adapters/network/query_replies.h"

#include "targets/server/adapters/replication/packet_senders.h"

#include <cstddef>
#include <functional>
#include <unordered_map>

namespace {

struct Key_Hash {
    std::size_t operator()(const Query_Reply_Key& key) const {
        std::size_t h = std::hash<s64>{}(key.player);
        // The shifts make the order of the fields count: with a plain xor, tiles (3, 5) and (5, 3)
        // would share a hash.
        auto mix = [&h](std::size_t value) { h ^= value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        mix(static_cast<std::size_t>(key.request));
        mix(std::hash<s64>{}(key.exchange_tile.x));
        mix(std::hash<s64>{}(key.exchange_tile.y));
        mix(std::hash<u64>{}(static_cast<u64>(key.exchange_id)));
        return h;
    }
};

std::unordered_map<Query_Reply_Key, ENetPacket*, Key_Hash> replies;

}  // namespace

bool resend_query_reply(const Query_Reply_Key& key, ENetPeer* peer) {
    auto found = replies.find(key);
    if (found == replies.end()) return false;
    server_send_shared_packet(peer, found->second, 0);
    return true;
}

void send_query_reply(const Query_Reply_Key& key, ENetPeer* peer, const Packet& reply) {
    ENetPacket* message = server_shared_packet(&reply);
    // Without a packet nothing is sent or kept, so a repeat of the query is built anew.
    if (!message) return;
    server_send_shared_packet(peer, message, 0);
    // try_emplace leaves an existing entry as it was, so its old packet must be released before
    // the new one takes its place.
    auto [at, added] = replies.try_emplace(key, message);
    if (added) return;
    server_shared_packet_release(at->second);
    at->second = message;
}

void forget_query_replies() {
    if (replies.empty()) return;
    for (auto& [key, message] : replies) server_shared_packet_release(message);
    replies.clear();
}
