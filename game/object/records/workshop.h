#pragma once

#include "game/object/records/block.h"
#include "game/object/records/craft_order.h"
#include "game/object/records/item_stack.h"
#include "game/object/records/recipe.h"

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
    // The order whose cycle the active recipe serves: several orders of one workshop can be INPROGRESS at
    // once (one more each frame while the workshop stays IDLE), and only this one's removal or cancellation
    // may end the cycle. Set with the recipe, cleared wherever the recipe is; 0 while a recipe is active
    // means the order is unknown (a workshop restored from storage). Run-time only: not reflected, so it
    // stays off the wire, out of the stored JSON and out of every comparison of members.
    craftorder_id active_craftorder_id = 0;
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
