#pragma once

// What a client is sent at a full login before its login reply: the state that belongs to no chunk. Every
// player, the player's own contracts, every stockpile and every task of every player, all of it to the
// newcomer alone. Chunk content comes only through chunk snapshots. Main thread only, in the command stage.

#include "game/object/ids.h"
#include "game/object/records/player.h"
#include "game/player_contract/player_contract.h"

#include <enet/enet.h>

#include <vector>

// One UPSERT PLAYER message per player of the players table, logged in or not, to the peer alone.
void send_init_players(ENetPeer* peer);

// One PLAYER_CONTRACT_SNAPSHOT event to the peer with the contracts in which the player is liege or vassal
// (possibly none); nothing for a null peer or player 0. The event is one packet, and a second snapshot would
// replace the first, so a player with more contracts than fit gets the ones that matter: every PENDING and
// ACTIVE one, then the newest closed ones, sent in table order; one warning names the player and how many
// were left out. Contracts are never pruned, so without this a propose-and-reject loop aimed at a player
// would, past some thousand contracts, leave it with no snapshot at all.
void send_init_player_contracts(ENetPeer* peer, player_id id);

// The most contracts one login snapshot carries: as many as one packet of the client host holds, and no
// more than a reader takes in one array.
std::size_t login_contract_snapshot_capacity();
// The contracts of the player's login snapshot, at most `capacity`, chosen as described above, in table
// order; `left_out` (when given) counts the others.
std::vector<PlayerContract> login_contract_snapshot(player_id id, std::size_t capacity, s64* left_out = nullptr);

// One UPSERT STOCKPILE per stockpile of the world, in the table's order, to the peer alone.
void send_init_stockpiles(ENetPeer* peer);

// Every task of the player, kinds in code order and each kind in storage order, roots and children alike,
// each with its subtree before it, to the peer alone. Nothing without a peer, a task manager or tasks.
// The clients already logged in were told of every task as it changed and hold them all; telling them again
// at each login would make every login cost every online client the whole world's tasks.
void send_init_tasks(const Player& player, ENetPeer* peer);
