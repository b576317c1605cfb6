/*
 * Turns a workshop's own fields into a JSON document and back, with WorkshopData as the form in
 * between. Item kinds are stored by name, and the active recipe only as the name of its primary
 * output, through which reading finds it in the catalogue again. Reading replaces the workshop's
 * orders and raises the craft-order counter past their ids.
 */
#include "game/block/workshop_json.h"

#include "game/block/craft_order_ids.h"
#include "game/item/item_names.h"
#include "game/object/empty.h"
#include "game/object/json_rule.h"
#include "game/recipe/recipe_catalogue.h"

namespace {

// An empty name means there is nothing to store: the writer then skips the order or leaves the
// recipe name empty.
std::string_view item_struct_name(const TypeInfo* type) {
    if (!type || !type->is_record || type == type_of<Empty>()) return {};
    return type->name;
}

// The reader takes a number as an enumeration's value unchecked; a value outside the lists is no workshop.
bool is_listed(WORKSHOP_TYPE type) { return type <= WORKSHOP_TYPE::BAKERY; }
// Compares with the last enumerator, so a state added after CRAFTING has to be named here; as it
// stands 2 passes and 3 is refused.
bool is_listed(WORKSHOP_STATE state) { return state <= WORKSHOP_STATE::CRAFTING; }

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
    // Nothing to apply counts as success and leaves the workshop as it was.
    if (!workshop || text.empty()) return true;
    WorkshopData data;
    if (!json_read_document(text, data, "WorkshopData")) return false;
    // Tested before the first write, so a refused document leaves the workshop unchanged.
    if (!is_listed(data.type) || !is_listed(data.workshopstate)) return false;
    workshop->type = data.type;
    workshop->workshopstate = data.workshopstate;
    workshop->has_active_recipe = data.has_active_recipe;
    workshop->craft_progress = data.craft_progress;
    workshop->active_recipe = Recipe{};
    // Which order a stored cycle serves is not stored: unknown.
    workshop->active_craftorder_id = 0;
    if (data.has_active_recipe) {
        Recipe_Lookup lookup{};
        if (!data.active_recipe.empty()) lookup = find_recipe_for_output(item_type_from_name(data.active_recipe));
        if (lookup.found) {
            workshop->active_recipe = *lookup.recipe;
        } else {
            // A cycle whose recipe is gone cannot finish: the workshop waits for its next order instead.
            workshop->has_active_recipe = false;
            workshop->craft_progress = 0;
            if (workshop->workshopstate == WORKSHOP_STATE::CRAFTING) workshop->workshopstate = WORKSHOP_STATE::IDLE;
        }
    }
    // Swapping with an empty vector drops the old orders and their memory, so applying a document
    // twice does not double them.
    std::vector<CraftOrder>().swap(workshop->orders);
    for (const WorkshopCraftOrderRow& row : data.orders) {
        const TypeInfo* kind = item_type_from_name(row.item_type);
        // A row whose name gives the empty kind is dropped, and its id does not touch the counter.
        if (kind == type_of<Empty>()) continue;
        CraftOrder order;
        order.id = row.id;
        order.state = row.state;
        order.type = row.order_type;
        order.item_type = kind;
        order.amount = row.amount;
        order.revision = 1;
        workshop->orders.push_back(order);
        // With the counter at 5, a stored id of 41 lifts it to 42, so the next new order cannot
        // share an id with this one.
        remember_craft_order_id(row.id);
    }
    return true;
}
