#include "game/economy/exchange_orders.h"

void remove_projected_exchange_order(Exchange* exchange, ORDER_TYPE kind, u64 id) {
    if (!exchange) return;
    auto drop = [id](auto& orders) {
        auto found = orders.find(id);
        if (found == orders.end() || !found->second || !found->second->removed) return;
        delete found->second;
        orders.erase(found);
    };
    if (kind == ORDER_TYPE::ASKORDER) drop(exchange->ask_orders);
    else if (kind == ORDER_TYPE::BIDORDER) drop(exchange->bid_orders);
}
