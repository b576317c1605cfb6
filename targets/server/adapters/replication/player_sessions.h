#pragma once

// Which ENet peer is the live connection of which player, and the context of the client whose request is
// being handled. Main thread only: login binds, logout unbinds, every send to one player looks its peer up.

#include "game/object/ids.h"
#include "game/object/records/player.h"

#include <enet/enet.h>

#include <unordered_map>

// Player id to bound peer; a key is never 0 and a value never null.
extern std::unordered_map<player_id, ENetPeer*> server_player_sessions;

// What a logged-in peer's ENet user data points at: a heap record set by the login and freed by the
// logout at the peer's disconnect, null before the login.
struct Peer_Login_Record {
    player_id id = 0;
};

// The bound peer, or null (also for id 0 and for a null player).
ENetPeer* server_player_session_peer(player_id id);
ENetPeer* server_player_session_peer(const Player* player);

// Binds the id to the peer, replacing an earlier peer of the id; false for id 0 or a null peer.
bool bind_server_player_session(player_id id, ENetPeer* peer);
// Removes the binding when `peer` is the bound one or null; false when the id is not bound or another peer is.
bool unbind_server_player_session(player_id id, ENetPeer* peer);
void reset_server_player_sessions();

// The client behind a request: its peer, the player id of the peer's login record (0 without one) and
// that player (null when there is none).
struct Client_Context {
    ENetPeer* peer = nullptr;
    player_id id = 0;
    Player* player = nullptr;
};

Client_Context make_client_context(ENetPeer* peer);
// True when the peer and the player exist, the player is logged in and this very peer is its bound one.
bool client_context_valid(const Client_Context& client);
