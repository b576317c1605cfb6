#pragma once

#include "game/block/block.h"
#include "game/block/craft_order.h"
#include "game/item/item_stack.h"
#include "game/recipe/recipe.h"

#include <vector>

enum class WORKSHOP_STATE : u8 { NONE = 0, IDLE = 1, CRAFTING = 2 };
REFLECT_ENUM(WORKSHOP_STATE, NONE, IDLE, CRAFTING);

struct Workshop {
    // The database JSON of a workshop is written by hand, not by the rule.
    Block block{.block_type = type_of<Workshop>()};
    WORKSHOP_TYPE type = WORKSHOP_TYPE::NONE;
    WORKSHOP_STATE workshopstate = WORKSHOP_STATE::NONE;
    std::vector<CraftOrder> orders{};  // in the order they were added
    Recipe active_recipe{};            // all zero when no cycle is under way
    bool has_active_recipe = false;
    f32 craft_progress = 0;
    ItemSlotStorage item_slots{};  // the input store
};
REFLECT(Workshop,
    BASE(block, DbCustomJson),
    MEMBER(type),
    MEMBER(workshopstate),
    MEMBER(orders, JsonIgnore),
    MEMBER(active_recipe, NoNetworking, JsonIgnore),
    MEMBER(has_active_recipe),
    MEMBER(craft_progress),
    MEMBER(item_slots, NoNetworking, JsonIgnore));
