#pragma once

// Login by user name and logout at the disconnect. The first login of a name creates its account and its
// player; a login then binds the client's peer to the player (the peer's login record, the session table
// and the player's `logged_in`, kept in step), makes sure of the home chunk and the starter state, sends
// the state that belongs to no chunk, the login reply and the world clock, and announces the player. The
// logout of the bound peer undoes the binding and announces the departure. Main thread only: the login in
// the command stage, the logout in the receive stage.

#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"
#include "engine/wire/packet.h"
#include "engine/wire/packet_type.h"
#include "game/object/ids.h"
#include "game/object/records/player.h"

#include <enet/enet.h>

#include <string_view>

// Logged-in players; kept by the login and logout handlers, set to 0 by `init` and `shutdown_server`.
extern u64 logged_in_player_count;

// The LOGIN_REQUEST handler; `reader` stands after the type byte. An unreadable name is answered with the
// ERROR packet and leaves the reader failed.
void handle_login_request(Packet& reader, ENetPeer* peer);

// The disconnect of a peer: frees its login record; when the peer is its player's bound one, logs the player
// out, drops its subscriptions and tells the others.
void handle_logout_request(ENetPeer* peer);

// A logged-out player for a new account: colour white, the default timetable (written to the account, a
// failed write queued for retry) and a task manager of its own. The stored player.
Player* register_new_player(player_id id, std::string_view username);

// The camera of the login reply: the saved one, else the centre of the home chunk, else (0, 0) (also for
// a null player).
vec2 player_login_camera_position(const Player* player);

// The world position of the chunk's low corner: the key times 1024 per axis.
world_pos chunk_key_to_world_pos(chunk_key key);

// The messages a full login sends the newcomer before its reply, about: every player, every stockpile and
// every task of the world. What a frame's logins may cost is counted in these.
s64 full_login_message_estimate();

// LOGIN_REPLY: the result, and for OK the player id and the camera; logs the reply and sends it.
void send_login_reply(ENetPeer* peer, LOGIN_RESULT result, player_id id, vec2 camera);

// Frees the peer's login record, if it has one, and clears its user data.
void free_peer_login_record(ENetPeer* peer);
