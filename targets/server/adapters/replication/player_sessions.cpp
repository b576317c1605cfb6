/*
 * Keeps the map from player to live connection and builds the request context from it. A peer
 * leads to its player through the login record in its user data, the map leads from player to
 * peer, and a context is valid only when both directions agree.
 */
#include "targets/server/adapters/replication/player_sessions.h"

#include "game/player/authoritative_players.h"

std::unordered_map<player_id, ENetPeer*> server_player_sessions;

ENetPeer* server_player_session_peer(player_id id) {
    if (id == 0) return nullptr;
    auto found = server_player_sessions.find(id);
    return found == server_player_sessions.end() ? nullptr : found->second;
}

ENetPeer* server_player_session_peer(const Player* player) { return player ? server_player_session_peer(player->id) : nullptr; }

bool bind_server_player_session(player_id id, ENetPeer* peer) {
    if (id == 0 || !peer) return false;
    server_player_sessions[id] = peer;
    return true;
}

bool unbind_server_player_session(player_id id, ENetPeer* peer) {
    auto found = server_player_sessions.find(id);
    if (found == server_player_sessions.end()) return false;
    // A disconnect that names a peer already replaced by a newer login must not remove the newer
    // binding; a null peer skips this test.
    if (peer && found->second != peer) return false;
    server_player_sessions.erase(found);
    return true;
}

void reset_server_player_sessions() { server_player_sessions.clear(); }

Client_Context make_client_context(ENetPeer* peer) {
    Client_Context client;
    client.peer = peer;
    if (peer && peer->data) {
        client.id = static_cast<const Peer_Login_Record*>(peer->data)->id;
        client.player = get_player(client.id);
    }
    return client;
}

bool client_context_valid(const Client_Context& client) {
    if (!client.peer) return false;
    if (!client.player) return false;
    if (!client.player->logged_in) return false;
    // A replaced peer may still carry its login record, but the lookup now yields the newer peer,
    // so its context fails here.
    return server_player_session_peer(client.player) == client.peer;
}
