#pragma once

// The handlers of the exchange requests that move items into and out of custody, place and cancel orders
// and follow an exchange. The custody and order requests queue their game command as received (the host checks everything and its verdict reaches the
// caller as EXCHANGE_ACTION_RESULT); the subscriptions change the exchange's subscriber list at once, log
// the change and answer nothing. An exchange that does not resolve (chunk not loaded, no such exchange
// there, or destroyed) is ignored without a line. Main thread, command stage.

#include "engine/math/vec2l.h"

#include <cstddef>
#include "game/object/ids.h"
#include "game/object/kind_codes.h"
#include "targets/server/adapters/network/rpc_dispatch.h"

void rpc_ask_order(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 price, s64 volume);
void rpc_bid_order(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 price, s64 volume);
// Deposits and withdrawals go on as worker tasks; the host answers TASK_CREATED or the refusal.
void rpc_exchange_deposit(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 amount);
void rpc_exchange_withdraw(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 amount);
void rpc_cancel_order(world_tile exchange_tile, block_id exchange_id, ORDER_TYPE order_type, u64 order_id);
void rpc_subscribe_to_exchange(world_tile exchange_tile, block_id exchange_id);
void rpc_desubscribe_from_exchange(world_tile exchange_tile, block_id exchange_id);

inline constexpr std::size_t EXCHANGE_QUERY_MAX_ELEMENTS = 4096;
// Fills kept per item kind in a TRANSACTIONS_SNAPSHOT: the latest, oldest first.
inline constexpr std::size_t TRANSACTIONS_SNAPSHOT_FILLS_PER_KIND = 16;

// Every resting order of the side, of every player and item, in the table's order, unsorted.
void rpc_get_ask_orders(world_tile exchange_tile, block_id exchange_id);
void rpc_get_bid_orders(world_tile exchange_tile, block_id exchange_id);
// The caller's own stacks in the exchange's custody with their slots; never another player's.
void rpc_get_exchange_items(world_tile exchange_tile, block_id exchange_id);
// The latest fills of each tradeable kind's book, kinds in tradeable order (Berry, ItemBed, ItemWheat, Log,
// IronOreItem, RawMeat, Bread, Flour).
void rpc_get_transactions(world_tile exchange_tile, block_id exchange_id);
// The caller's view of the day's economy at the world clock's time.
void rpc_get_economy_snapshot();
