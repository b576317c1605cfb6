#include "game/block/workshop_json_apply.h"

#include "game/block/craft_order_ids.h"
#include "game/item/item_names.h"
#include "game/object/empty.h"
#include "game/object/json_rule.h"
#include "game/object/listed_values.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/world_runtime/world_runtime_binding.h"

namespace {

craftorder_id order_of_stored_cycle(const std::vector<CraftOrder>& orders, const TypeInfo* output) {
    craftorder_id waiting = 0;
    for (const CraftOrder& order : orders) {
        if (order.item_type != output) continue;
        if (order.state == CRAFT_ORDER_STATE::INPROGRESS) return order.id;
        if (waiting == 0) waiting = order.id;
    }
    return waiting;
}

}  // namespace

bool workshop_text_names_unlisted_value(std::string_view text) {
    WorkshopData data;
    if (text.empty() || !json_read_document(text, data, Json_Read{"WorkshopData", true})) return false;
    return !values_listed(data);
}

bool workshop_apply_specialization_from_json(Workshop* workshop, std::string_view text) {
    if (!workshop || text.empty()) return true;
    WorkshopData data;
    if (!json_read_document(text, data, "WorkshopData")) return false;
    // The reader takes a number as an enumeration's value unchecked; a value outside the lists is no
    // workshop (nor order) this server can run.
    if (!values_listed(data)) return false;
    std::vector<CraftOrder> orders;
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
        orders.push_back(order);
    }
    workshop->type = data.type;
    workshop->workshopstate = data.workshopstate;
    workshop->has_active_recipe = data.has_active_recipe;
    workshop->craft_progress = data.craft_progress;
    workshop->active_recipe = Recipe{};
    workshop->active_craftorder_id = 0;
    if (data.has_active_recipe) {
        Recipe_Lookup lookup{};
        if (!data.active_recipe.empty()) lookup = find_recipe_for_output(item_type_from_name(data.active_recipe));
        if (lookup.found) workshop->active_recipe = *lookup.recipe;
        // Which order a stored cycle serves is not stored; it is the order that makes the recipe's output,
        // one in progress before one waiting. A cycle that serves none, or whose recipe is gone, could never
        // finish: nothing schedules a workshop that is not idle, so it waits for its next order instead.
        const craftorder_id serving = lookup.found ? order_of_stored_cycle(orders, lookup.recipe->primary_output) : 0;
        if (serving != 0) {
            workshop->active_craftorder_id = serving;
        } else {
            workshop->active_recipe = Recipe{};
            workshop->has_active_recipe = false;
            workshop->craft_progress = 0;
            if (workshop->workshopstate == WORKSHOP_STATE::CRAFTING) workshop->workshopstate = WORKSHOP_STATE::IDLE;
        }
    }
    // The live count follows the orders in memory: a workshop read again (a row patched over a loaded one)
    // gives up the orders it had.
    const s64 gained = static_cast<s64>(orders.size()) - static_cast<s64>(workshop->orders.size());
    if (gained != 0) *world_live_craft_order_count() += gained;
    workshop->orders.swap(orders);
    for (const CraftOrder& order : workshop->orders) remember_craft_order_id(order.id);
    return true;
}
