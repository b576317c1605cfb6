#pragma once

// The replication messages of an exchange's trades: its orders and transactions, each to one given player
// (an order's removal to everybody). Each message is the replication head and its body in one fresh packet.
// Nothing here reports or logs a failed send: a player without a session peer simply gets nothing. Main
// thread only.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"
#include "game/object/kind_codes.h"
#include "game/object/records/order.h"
#include "game/object/records/transaction.h"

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
