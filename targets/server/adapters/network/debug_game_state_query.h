#pragma once

// The debug game-state query: a client names a rectangle of tiles (two corners in any order, bounds
// included) and an owner, and gets one fixed-size DEBUG_GAME_STATE_SNAPSHOT back: the wheat and exchange
// blocks in the rectangle, the Fobbles standing in it and the owner's item stacks wherever they lie. Any
// connected peer may ask; no login is needed. Main thread, command stage, with the groups parked.

#include "engine/math/vec2l.h"
#include "engine/wire/debug_game_state_snapshot.h"
#include "engine/wire/packet.h"
#include "game/object/ids.h"

#include <enet/enet.h>

// The picture of the world for the rectangle and owner. Blocks in chunk-store order (wheats, then
// exchanges, of each chunk, skipping destroyed ones); stacks and Fobbles in the active groups' order, then
// pool or storage order. Stacks are matched by owner alone (0: the stacks without owner), never by place;
// Fobbles by the tile of their position, destroyed or not. A full list stops growing without a word.
DebugGameStateSnapshot build_debug_game_state_snapshot(world_tile corner_a, world_tile corner_b, player_id owner);

// Reads corner A, corner B and the owner id after the type byte and answers the snapshot, reliable, on
// channel 0. A short packet leaves the reader failed, is counted as a malformed packet of the connection
// and sends nothing (the command stage logs the drop); bytes after the owner id are not read.
void handle_debug_query_game_state(ENetPeer* peer, Packet& reader);
