#include "game/block/workshop_orders.h"

#include "game/chunk/world_shared_hold.h"
#include "game/world_runtime/world_runtime_binding.h"

CraftOrder* find_workshop_craft_order(Workshop* workshop, craftorder_id id) {
    if (!workshop) return nullptr;
    for (CraftOrder& order : workshop->orders) {
        if (order.id == id) return &order;
    }
    return nullptr;
}

bool remove_workshop_craft_order(Workshop* workshop, craftorder_id id) {
    if (!workshop) return false;
    std::vector<CraftOrder>& orders = workshop->orders;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        if (orders[i].id != id) continue;
        orders[i] = orders.back();
        orders.pop_back();
        // A cycle finishing on a group thread lowers the count while other groups may do the same.
        World_Shared_Hold hold;
        *world_live_craft_order_count() -= 1;
        return true;
    }
    return false;
}
