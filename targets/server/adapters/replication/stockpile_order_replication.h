#pragma once

// The replication messages of objects that do not stand on a tile of their own: stockpiles (every
// logged-in player, or one peer at login), a workshop's craft orders (the subscribers of the workshop's
// chunk), an exchange's orders and transactions (one given player each; an order's removal to everybody).
// Each message is the replication head and its body in one fresh packet. Nothing here reports or logs a
// failed send: a player without a session peer simply gets nothing. Main thread only.

#include "engine/math/vec2l.h"
#include "engine/wire/packet.h"
#include "game/object/records/craft_order.h"
#include "game/object/records/order.h"
#include "game/object/records/transaction.h"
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

// An order's UPSERT to one player: the ORDER_TYPE code given, the exchange's tile, its block id, the record.
template <class Kind>
void send_replication_init_order(ORDER_TYPE code, world_tile exchange_tile, block_id exchange, const Kind& order,
                                 player_id recipient);
void send_replication_init_ask_order(world_tile exchange_tile, block_id exchange, const AskOrder& order, player_id recipient);
void send_replication_init_bid_order(world_tile exchange_tile, block_id exchange, const BidOrder& order, player_id recipient);
// UPDATE ORDER to one player, the code taken from the order's own kind.
void send_replication_update_order(const AskOrder& order, world_tile exchange_tile, block_id exchange, player_id recipient);
void send_replication_update_order(const BidOrder& order, world_tile exchange_tile, block_id exchange, player_id recipient);
// DESTROY ORDER to every logged-in player, subscribed to the exchange or not.
void send_replication_destroy_order(const AskOrder& order, world_tile exchange_tile, block_id exchange);
void send_replication_destroy_order(const BidOrder& order, world_tile exchange_tile, block_id exchange);

// UPSERT TRANSACTION to one player. Unlike the order messages, the block id comes before the tile.
void send_replication_init_transaction(world_tile exchange_tile, block_id exchange, const Transaction& transaction,
                                       player_id recipient);
