#pragma once

// What a client is sent at a full login before its login reply: the state that belongs to no chunk. Every
// player, the player's own contracts, every stockpile and every task of every player. Chunk content comes
// only through chunk snapshots. Main thread only, in the command stage.

#include "game/object/ids.h"
#include "game/player/player.h"

#include <enet/enet.h>

// One UPSERT PLAYER message per player of the players table, logged in or not, to the peer alone.
void send_init_players(ENetPeer* peer);

// One PLAYER_CONTRACT_SNAPSHOT event to the peer with every contract in which the player is liege or
// vassal (possibly none); nothing for a null peer or player 0.
void send_init_player_contracts(ENetPeer* peer, player_id id);

// One UPSERT STOCKPILE per stockpile of the world, in the table's order, to the peer alone.
void send_init_stockpiles(ENetPeer* peer);

// Every task of the player, kinds in code order and each kind in storage order, roots and children alike,
// each with its subtree before it, to every logged-in client. Nothing without a task manager or tasks.
void send_init_tasks(const Player& player);
