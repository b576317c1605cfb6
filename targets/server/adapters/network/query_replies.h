#pragma once

// The replies of the query requests within one command stage. Nothing a query reads changes while the stage
// handles requests (the commands they queue run after it), so a player asking the same thing again in the
// stage gets the very reply built the first time, sent again: a client repeating a query a thousand
// times costs one build and one reply's memory, not a thousand. The replies go at the end of the stage.
// Main thread only.

#include "engine/math/vec2l.h"
#include "engine/wire/packet.h"
#include "game/object/ids.h"
#include "targets/server/adapters/network/rpc_client_ids.h"

#include <enet/enet.h>

// What makes two queries the same: the asker, the request and its exchange (zero for a query without one).
struct Query_Reply_Key {
    player_id player = 0;
    RPC_CLIENT_ID request = RPC_CLIENT_ID::NONE;
    world_tile exchange_tile;
    block_id exchange_id = 0;

    bool operator==(const Query_Reply_Key&) const = default;
};

// Sends the reply kept for the key to the peer again. False when the stage has none for it yet.
bool resend_query_reply(const Query_Reply_Key& key, ENetPeer* peer);
// Sends the reply to the peer and keeps it for the rest of the stage.
void send_query_reply(const Query_Reply_Key& key, ENetPeer* peer, const Packet& reply);
// Lets go of every reply kept: at the end of each command stage, and when the world is reset.
void forget_query_replies();
