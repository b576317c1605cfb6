#pragma once

// A workshop's own state as the JSON object of its block row's `data` column. The input stacks are not in
// it: they are stored as item rows owned by the workshop.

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

// True and nothing changed for a null workshop or an empty text; false and nothing changed for a text that
// does not parse or whose type or state lies outside its enumeration. The active recipe is a copy of the
// catalogue's recipe for the stored name, serving the order that makes its output (one in progress before
// one waiting); when no recipe resolves or no order makes its output the cycle is dropped (no active
// recipe, progress 0, CRAFTING becomes IDLE) and the orders stay as stored. Order rows naming no item kind
// are dropped, every restored order id is kept from being handed out again, and the live craft-order count
// gains the orders read less those the workshop held before.
bool workshop_apply_specialization_from_json(Workshop* workshop, std::string_view text);
