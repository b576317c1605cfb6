#include "game/block/workshop_json.h"

#include "game/block/craft_order_ids.h"
#include "game/item/item_names.h"
#include "game/object/empty.h"
#include "game/object/json_rule.h"

namespace {

std::string_view item_struct_name(const TypeInfo* type) {
    if (!type || !type->is_record || type == type_of<Empty>()) return {};
    return type->name;
}

}  // namespace

std::string workshop_specialization_to_json(const Workshop* workshop) {
    WorkshopData data;
    data.type = workshop->type;
    data.workshopstate = workshop->workshopstate;
    data.has_active_recipe = workshop->has_active_recipe;
    data.craft_progress = workshop->craft_progress;
    if (workshop->has_active_recipe) data.active_recipe = item_struct_name(workshop->active_recipe.primary_output);
    for (const CraftOrder& order : workshop->orders) {
        std::string_view name = item_struct_name(order.item_type);
        if (name.empty()) continue;
        data.orders.push_back({order.id, order.state, order.type, std::string(name), order.amount});
    }
    return json_write_document(data);
}

bool workshop_apply_specialization_from_json(Workshop* workshop, std::string_view text) {
    if (!workshop || text.empty()) return true;
    WorkshopData data;
    if (!json_read_document(text, data, "WorkshopData")) return false;
    workshop->type = data.type;
    workshop->workshopstate = data.workshopstate;
    workshop->has_active_recipe = data.has_active_recipe;
    workshop->craft_progress = data.craft_progress;
    workshop->active_recipe = Recipe{};
    std::vector<CraftOrder>().swap(workshop->orders);
    for (const WorkshopCraftOrderRow& row : data.orders) {
        const TypeInfo* kind = item_type_from_name(row.item_type);
        if (kind == type_of<Empty>()) continue;
        CraftOrder order;
        order.id = row.id;
        order.state = row.state;
        order.type = row.order_type;
        order.item_type = kind;
        order.amount = row.amount;
        order.revision = 1;
        workshop->orders.push_back(order);
        remember_craft_order_id(row.id);
    }
    return true;
}
