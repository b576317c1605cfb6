/*
 * Defines the jobs a fobble can be given, from building and hauling to eating and sleeping. Each
 * initialiser sets `task_type`, so code that holds only the header can still tell the concrete
 * kind. Blocks, items, stockpiles and fobbles are named by id, not by pointer, with 0 as the
 * initial value. Members marked JsonIgnore stay out of the JSON, which separates what a job is
 * from how far it has got.
 */
#pragma once

// The sixteen task kinds, each the `Task` header followed by its own members.

#include "game/object/records/task.h"

#include <string>

struct BuildTask {
    Task task{.task_type = type_of<BuildTask>()};
    block_id blockid = 0;  // the block under construction
};
REFLECT(BuildTask, BASE(task), MEMBER(blockid));

struct BuildsiteHaulTask {
    Task task{.task_type = type_of<BuildsiteHaulTask>()};
    HAUL_STATE haul_state = HAUL_STATE::START;
    bool has_found_item = false;
    item_id itemid = 0;
    block_id blockid = 0;  // the building site
};
// The three progress members are left out of the JSON together, so a haul rebuilt from it begins
// at START with no item, not half-way with its item unknown.
REFLECT(BuildsiteHaulTask, BASE(task), MEMBER(haul_state, JsonIgnore), MEMBER(has_found_item, JsonIgnore),
        MEMBER(itemid, JsonIgnore), MEMBER(blockid));

struct CraftHaulTask {
    Task task{.task_type = type_of<CraftHaulTask>()};
    HAUL_STATE haul_state = HAUL_STATE::START;
    block_id workshopid = 0;
    const TypeInfo* item_type = nullptr;  // the item kind to bring
    // 32 bits, like `RecipeItemRow::amount`; a stack's `count` has 64, so narrowing one into this
    // needs a bound.
    s32 itemamount = 0;
    bool has_found_item = false;
    item_id itemid = 0;
};
REFLECT(CraftHaulTask, BASE(task), MEMBER(haul_state, JsonIgnore), MEMBER(workshopid),
        MEMBER(item_type, JsonIgnore, DbTypeName), MEMBER(itemamount), MEMBER(has_found_item, JsonIgnore),
        MEMBER(itemid, JsonIgnore));

struct CraftTask {
    Task task{.task_type = type_of<CraftTask>()};
    block_id workshopid = 0;
    craftorder_id craftorderid = 0;
    const TypeInfo* item_type = nullptr;  // the craft order's item kind
};
REFLECT(CraftTask, BASE(task), MEMBER(workshopid), MEMBER(craftorderid), MEMBER(item_type, JsonIgnore, DbTypeName));

struct ExchangeDepositTask {
    Task task{.task_type = type_of<ExchangeDepositTask>()};
    HAUL_STATE haul_state = HAUL_STATE::START;
    item_id itemid = 0;
    block_id exchangeid = 0;
    std::string item_type_name{};  // the item kind's struct name
    s64 amount = 0;
};
// Unlike the other hauls, this one keeps its state and item in the JSON. The kind is text, so it
// needs no special marks, where `CraftHaulTask` has a pointer that means nothing outside the
// process.
REFLECT(ExchangeDepositTask, BASE(task), MEMBER(haul_state), MEMBER(itemid), MEMBER(exchangeid),
        MEMBER(item_type_name), MEMBER(amount));

struct ExchangeWithdrawTask {
    Task task{.task_type = type_of<ExchangeWithdrawTask>()};
    block_id exchangeid = 0;
    std::string item_type_name{};
    s64 amount = 0;
};
REFLECT(ExchangeWithdrawTask, BASE(task), MEMBER(exchangeid), MEMBER(item_type_name), MEMBER(amount));

struct GatherTask {
    Task task{.task_type = type_of<GatherTask>()};
    block_id bushid = 0;
};
REFLECT(GatherTask, BASE(task), MEMBER(bushid));

struct HuntTask {
    Task task{.task_type = type_of<HuntTask>()};
    entity_id target = 0;  // the cow or pig
};
REFLECT(HuntTask, BASE(task), MEMBER(target));

struct ReapTask {
    Task task{.task_type = type_of<ReapTask>()};
    block_id wheatid = 0;
};
REFLECT(ReapTask, BASE(task), MEMBER(wheatid));

struct SowTask {
    Task task{.task_type = type_of<SowTask>()};
    block_id wheatid = 0;
};
REFLECT(SowTask, BASE(task), MEMBER(wheatid));

struct StockpileHaulTask {
    Task task{.task_type = type_of<StockpileHaulTask>()};
    HAUL_STATE haul_state = HAUL_STATE::START;
    item_id itemid = 0;
    stockpile_id stockpileid = 0;
};
REFLECT(StockpileHaulTask, BASE(task), MEMBER(haul_state, JsonIgnore), MEMBER(itemid, JsonIgnore),
        MEMBER(stockpileid));

// Never created; exists so that stored rows of the kind load, replicate and persist.
struct WalkTask {
    Task task{.task_type = type_of<WalkTask>()};
};
REFLECT(WalkTask, BASE(task));

struct WoodCutTask {
    // The header's `tool` is neither sent nor put in the JSON, so a rebuilt task has it from this
    // initialiser. The minimum power is 0, which AXE_TOOL meets with its power of 1.
    Task task{.task_type = type_of<WoodCutTask>(),
              .tool = {TOOL_ACTION::WOODCUTTING, TASK_TOOL_REQUIREMENT::OPTIONAL, 0}};
    block_id treeid = 0;
};
REFLECT(WoodCutTask, BASE(task), MEMBER(treeid));

struct MineOreTask {
    // Set here for the same reason as in `WoodCutTask`; PICKAXE_TOOL is the definition with a
    // MINING row.
    Task task{.task_type = type_of<MineOreTask>(), .tool = {TOOL_ACTION::MINING, TASK_TOOL_REQUIREMENT::OPTIONAL, 0}};
    block_id oreid = 0;
};
REFLECT(MineOreTask, BASE(task), MEMBER(oreid));

struct EatTask {
    Task task{.task_type = type_of<EatTask>()};
    item_id itemid = 0;               // the food stack
    entity_id target_fobble_id = 0;  // the only fobble the task may be given to
};
// The JSON keeps the eater but not the food, so a task rebuilt from it has `itemid` 0, whereas
// `SleepTask` keeps its bed.
REFLECT(EatTask, BASE(task), MEMBER(itemid, JsonIgnore), MEMBER(target_fobble_id));

struct SleepTask {
    Task task{.task_type = type_of<SleepTask>()};
    block_id bedid = 0;
    // Separate from the header's `assigned_fobble_id`, which is 0 while nobody holds the task.
    entity_id target_fobble_id = 0;
};
REFLECT(SleepTask, BASE(task), MEMBER(bedid), MEMBER(target_fobble_id));
