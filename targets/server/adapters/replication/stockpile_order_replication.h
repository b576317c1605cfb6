#pragma once

// The replication messages of stockpiles (every logged-in player, or one peer at login) and of a workshop's
// craft orders (the subscribers of the workshop's chunk), which do not stand on a tile of their own; an
// exchange's trades are replication/trade_replication's. Each message is the replication head and its body
// in one fresh packet. Nothing here reports or logs a failed send. Main thread only.

#include "engine/math/vec2l.h"
#include "engine/wire/packet.h"
#include "game/object/records/craft_order.h"
#include "game/object/ids.h"
#include "game/object/kind_codes.h"
#include "game/object/records/stockpile.h"

#include <enet/enet.h>

// The 64-byte stockpile body: id, owner, start, end, current, capacity. Not the record rule: no object
// code, no revision, no slots.
void write_stockpile_replication_body(Packet& packet, const Stockpile& stockpile);

// UPSERT STOCKPILE to the peer when given, else to every logged-in player. Always true.
bool send_replication_init_stockpile(const Stockpile& stockpile, ENetPeer* peer = nullptr);
// UPDATE STOCKPILE to every logged-in player; nothing for null.
void send_replication_update_stockpile(const Stockpile& stockpile);
void send_replication_update_stockpile(const Stockpile* stockpile);

// Craft orders travel with their workshop's block id and tile, to the subscribers of its chunk.
void send_replication_init_craftorder(block_id workshop, world_tile workshop_tile, const CraftOrder& order);
void send_replication_update_craftorder(block_id workshop, world_tile workshop_tile, const CraftOrder& order);
void send_replication_destroy_craftorder(block_id workshop, world_tile workshop_tile, craftorder_id id);
