#include "game/block/workshop_orders.h"

CraftOrder* find_workshop_craft_order(Workshop* workshop, craftorder_id id) {
    if (!workshop) return nullptr;
    for (CraftOrder& order : workshop->orders) {
        if (order.id == id) return &order;
    }
    return nullptr;
}
