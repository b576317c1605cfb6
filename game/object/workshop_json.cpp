/*
 * Copies a workshop's state into a `WorkshopData` and writes that as JSON, with struct names
 * standing in for type pointers.
 */
#include "game/object/workshop_json.h"

#include "game/object/empty.h"
#include "game/object/json_rule.h"

namespace {

std::string_view item_struct_name(const TypeInfo* type) {
    // The empty result means "no name" to the caller below.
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
        // The braces fill `WorkshopCraftOrderRow` by position, so the values must keep its member
        // order.
        data.orders.push_back({order.id, order.state, order.type, std::string(name), order.amount});
    }
    return json_write_document(data);
}
