#pragma once

// A workshop's own state as the JSON object of its block row's `data` column, and its writing, which reads
// nothing but the record. The input stacks are not in it: they are stored as item rows owned by the
// workshop. Reading it back resolves names through the item kinds and the recipe catalogue, so that stands
// with the workshops (game/block/workshop_json_apply.h).

#include "game/object/records/workshop.h"

#include <string>
#include <string_view>

struct WorkshopCraftOrderRow {
    u64 id = 0;
    CRAFT_ORDER_STATE state = CRAFT_ORDER_STATE::NONE;
    CRAFT_ORDER_TYPE order_type = CRAFT_ORDER_TYPE::NONE;
    std::string item_type{};
    s32 amount = 0;
};
REFLECT(WorkshopCraftOrderRow, MEMBER(id), MEMBER(state), MEMBER(order_type), MEMBER(item_type), MEMBER(amount));

struct WorkshopData {
    WORKSHOP_TYPE type = WORKSHOP_TYPE::NONE;
    WORKSHOP_STATE workshopstate = WORKSHOP_STATE::NONE;
    std::vector<WorkshopCraftOrderRow> orders{};
    std::string active_recipe{};
    bool has_active_recipe = false;
    f32 craft_progress = 0;
};
REFLECT(WorkshopData, MEMBER(type), MEMBER(workshopstate), MEMBER(orders), MEMBER(active_recipe),
        MEMBER(has_active_recipe), MEMBER(craft_progress));

// Orders whose item kind has no name are left out.
std::string workshop_specialization_to_json(const Workshop* workshop);
