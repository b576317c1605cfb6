#include "targets/server/adapters/network/rpc_market_handlers.h"

#include "definitions/logger.h"
#include "game/object/block_lookups.h"
#include "game/simulation/authoritative_submit.h"
#include "targets/server/database/connection/exchange_adapter_state.h"

namespace {

const Client_Context& caller() { return rpc_caller(); }

}  // namespace

void rpc_ask_order(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 price, s64 volume) {
    submit_ask_order(caller().id, exchange_tile, exchange_id, item.type, price, volume);
}

void rpc_bid_order(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 price, s64 volume) {
    submit_bid_order(caller().id, exchange_tile, exchange_id, item.type, price, volume);
}

void rpc_exchange_deposit(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 amount) {
    submit_exchange_deposit(caller().id, exchange_tile, exchange_id, item.type, amount);
}

void rpc_exchange_withdraw(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 amount) {
    submit_exchange_withdraw(caller().id, exchange_tile, exchange_id, item.type, amount);
}

void rpc_cancel_order(world_tile exchange_tile, block_id exchange_id, ORDER_TYPE order_type, u64 order_id) {
    submit_cancel_order(caller().id, exchange_tile, exchange_id, order_type, order_id);
}

void rpc_subscribe_to_exchange(world_tile exchange_tile, block_id exchange_id) {
    const Exchange* exchange = get_exchange_from_chunk(exchange_tile, exchange_id);
    if (!exchange) return;
    const Client_Context& client = caller();
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Player % subscribed to the exchange at %", client.player->username, exchange->block.pos);
    server_subscribe_to_exchange(exchange->block.id, client.id);
}

void rpc_desubscribe_from_exchange(world_tile exchange_tile, block_id exchange_id) {
    const Exchange* exchange = get_exchange_from_chunk(exchange_tile, exchange_id);
    if (!exchange) return;
    const Client_Context& client = caller();
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Player % desubscribed from the exchange at %", client.player->username,
        exchange->block.pos);
    server_unsubscribe_from_exchange(exchange->block.id, client.id);
}
