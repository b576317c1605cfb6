#include "game/behaviour/work_leaves.h"

#include "definitions/logger.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/walk_leaf.h"
#include "game/block/craft_cycle.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/economy/economy_ledger.h"
#include "game/object/records/fobble.h"
#include "game/entity/fobble_tools.h"
#include "game/item/item_hold.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/item/item_tools.h"
#include "game/item/item_transfer.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"

#include <algorithm>
#include <cmath>

namespace {

using enum BehaviourReturnType;
using CommittedWorldOperation::DESTROY;
using CommittedWorldOperation::UPDATE;

constexpr f32 BUILD_RATE_PER_ABILITY = 0.1f;
constexpr f32 SOW_RATE = 0.5f;

template <class Kind>
Kind* task_of_kind(Task* task) {
    return task && task->task_type == type_of<Kind>() ? task_as<Kind>(task) : nullptr;
}

bool has_flag(BLOCK_STATE state, BLOCK_STATE flag) { return (static_cast<u8>(state) & static_cast<u8>(flag)) != 0; }
void set_flag(BLOCK_STATE* state, BLOCK_STATE flag) {
    *state = static_cast<BLOCK_STATE>(static_cast<u8>(*state) | static_cast<u8>(flag));
}
void clear_flag(BLOCK_STATE* state, BLOCK_STATE flag) {
    *state = static_cast<BLOCK_STATE>(static_cast<u8>(*state) & ~static_cast<u8>(flag));
}

// A leaf changes only blocks of its worker's own group: the Walk arrives only there, and a chunk never
// changes group. A block of another group here would be changed by two threads at once.
template <class Kind>
Kind* own_block(Kind* block, std::string_view what) {
    if (!block) return nullptr;
    const ChunkGroup* group = get_chunk_group(block->block.pos);
    require_own_group(group ? group->id : 0, what);
    return block;
}
Block* own_block(Block* block, std::string_view what) {
    if (!block) return nullptr;
    const ChunkGroup* group = get_chunk_group(block->pos);
    require_own_group(group ? group->id : 0, what);
    return block;
}

void publish(Block* block, CommittedWorldOperation operation = UPDATE) { record_block_committed_change(block, operation); }

// A harvest's production event, in the group of the place it happened.
bool record_harvest_event(const Task* task, ECONOMIC_PRODUCTION_KIND kind, block_id source, const TypeInfo* yield,
                          s64 count) {
    EconomicProductionEvent event;
    event.producer_id = task->owner_id;
    event.game_created = -1.0;
    event.location = task->location;
    event.kind = kind;
    event.source_id = source;
    add_production_event_line(&event, yield, count, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    return record_economic_production_event(get_chunk_group(task->location), event) != 0;
}

// The damage of one step of chopping or mining: at least 1, the ability times the held tool's rate cut
// toward zero.
s32 work_damage(const Fobble* fobble, const Task* task, s32 ability) {
    const f32 multiplier = equipped_tool_work_rate_multiplier(fobble, task->tool.action, task->tool.minimum_power);
    const f32 scaled = std::trunc(static_cast<f32>(ability) * multiplier);
    return std::max<s32>(1, static_cast<s32>(scaled));
}

// One step of lowering a resource's health; at 0 it names its producer and waits for its own update.
template <class Kind>
BehaviourReturnType lower_health(Kind* resource, const Fobble* fobble, const Task* task, s32 ability) {
    Block& block = resource->block;
    block.health -= work_damage(fobble, task, ability);
    if (block.health <= 0) {
        block.health = 0;
        resource->economic_producer_id = task->owner_id;
        publish(&block);
        return SUCCESS;
    }
    publish(&block);
    return RUNNING;
}

// Every task of the owner, kinds in TASK_TYPE order and stored order within a kind: what a missing tree
// leaves to be read in the log. Other tasks are read under the hold.
void log_woodcut_context(player_id owner) {
    const Player* player = get_player(owner);
    if (!player || !player->task_manager || !player->task_manager->tasks) return;
    World_Shared_Hold hold;
    kind_storage_find_first(player->task_manager->tasks, [](const Task& stored) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "woodcut failed context task id=% type=% state=% owner=% location=%",
            stored.id, stored.task_type ? stored.task_type->name : std::string_view("null"),
            enum_value_name(stored.state), stored.owner_id, stored.location);
        return false;
    });
}

}  // namespace

BehaviourReturnType tick_build(Fobble* fobble, BehaviourNode*, Task* task, f32 dt) {
    BuildTask* build = task_of_kind<BuildTask>(task);
    if (!build) return FAILURE;
    Block* block = own_block(get_block_from_chunk(task->location, build->blockid), "build");
    if (!block) return FAILURE;
    fobble->state = FOBBLE_STATE::BUILDING;
    block->build_progress += static_cast<f32>(fobble->abilities.building) * BUILD_RATE_PER_ABILITY * dt;
    if (block->build_progress >= 1.0f) {
        block->build_progress = 1.0f;
        clear_flag(&block->state, BLOCK_STATE::BUILDING);
        if (block->block_type == type_of<Workshop>()) block_as<Workshop>(block)->workshopstate = WORKSHOP_STATE::IDLE;
        return SUCCESS;  // the task's completion publishes the finished block
    }
    publish(block);
    return RUNNING;
}

BehaviourReturnType tick_sow(Fobble* fobble, BehaviourNode*, Task* task, f32 dt) {
    SowTask* sow = task_of_kind<SowTask>(task);
    if (!sow) return FAILURE;
    Wheat* wheat = own_block(get_kind_from_chunk<Wheat>(task->location, sow->wheatid), "sow");
    if (!wheat) return FAILURE;
    fobble->state = FOBBLE_STATE::SOWING;
    if (!has_flag(wheat->block.state, BLOCK_STATE::BUILDING)) return FAILURE;
    wheat->block.build_progress += SOW_RATE * dt;
    if (wheat->block.build_progress >= 1.0f) {
        wheat->block.build_progress = 1.0f;
        clear_flag(&wheat->block.state, BLOCK_STATE::BUILDING);
        wheat->wheatstate = WHEAT_STATE::GROWING;
        return SUCCESS;  // published by the task's completion; the wheat grows by its own update
    }
    publish(&wheat->block);
    return RUNNING;
}

BehaviourReturnType tick_reap(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    ReapTask* reap = task_of_kind<ReapTask>(task);
    if (!reap) return FAILURE;
    Wheat* wheat = own_block(get_kind_from_chunk<Wheat>(task->location, reap->wheatid), "reap");
    if (!wheat) return FAILURE;
    fobble->state = FOBBLE_STATE::REAPING;
    if (has_flag(wheat->block.state, BLOCK_STATE::BUILDING) || wheat->wheatstate != WHEAT_STATE::GROWN) return FAILURE;
    // The spawn may merge into a stack another group has reserved, and takes item and event ids: the
    // placement and its publications are one hold.
    World_Shared_Hold hold;
    const ItemSpawnResult spawn = spawn_itemwheat(task->location, REAP_YIELD, task->owner_id);
    if (!spawn.ok) return FAILURE;
    const bool item_recorded = record_item_spawn_committed_change(spawn);
    const bool event_recorded =
        record_harvest_event(task, ECONOMIC_PRODUCTION_KIND::HARVEST, wheat->block.id, type_of<ItemWheat>(), REAP_YIELD);
    set_flag(&wheat->block.state, BLOCK_STATE::DESTROYED);
    const bool wheat_recorded = record_block_committed_change(&wheat->block, DESTROY);
    if (!item_recorded || !event_recorded || !wheat_recorded)
        fatal_assertion("Wheat harvest commit publication failed wheat=% stack=%", wheat->block.id, spawn.id);
    return SUCCESS;
}

BehaviourReturnType tick_gather(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    GatherTask* gather = task_of_kind<GatherTask>(task);
    if (!gather) return FAILURE;
    Bush* bush = own_block(get_kind_from_chunk<Bush>(task->location, gather->bushid), "gather");
    if (!bush) return FAILURE;
    fobble->state = FOBBLE_STATE::GATHERING;
    if (bush->bushstate != BUSH_STATE::GROWN) return FAILURE;
    bush->bushstate = BUSH_STATE::IDLE;
    World_Shared_Hold hold;
    const ItemSpawnResult spawn = spawn_berry(bush->block.pos, GATHER_YIELD, task->owner_id);
    if (!spawn.ok) {
        bush->bushstate = BUSH_STATE::GROWN;
        return FAILURE;
    }
    const bool item_recorded = record_item_spawn_committed_change(spawn);
    const bool event_recorded =
        record_harvest_event(task, ECONOMIC_PRODUCTION_KIND::GATHER, bush->block.id, type_of<Berry>(), GATHER_YIELD);
    const bool bush_recorded = record_block_committed_change(&bush->block, UPDATE);
    if (!item_recorded || !event_recorded || !bush_recorded)
        fatal_assertion("Berry harvest commit publication failed bush=% stack=%", bush->block.id, spawn.id);
    return SUCCESS;
}

BehaviourReturnType tick_set_recipe(Fobble*, BehaviourNode*, Task* task, f32) {
    CraftTask* craft = task_of_kind<CraftTask>(task);
    if (!craft) return FAILURE;
    Workshop* workshop = own_block(get_kind_from_chunk<Workshop>(task->location, craft->workshopid), "set recipe");
    if (!workshop) return FAILURE;
    // The cycle of this very order is under way already (its task ended with a stop and came back, or its
    // crafter went): its inputs are consumed, so it goes on from the progress it has.
    if (workshop->workshopstate == WORKSHOP_STATE::CRAFTING && workshop->has_active_recipe &&
        workshop->active_craftorder_id == craft->craftorderid)
        return SUCCESS;
    if (workshop->workshopstate != WORKSHOP_STATE::IDLE) return FAILURE;
    const Recipe_Lookup recipe = find_recipe_for_output(craft->item_type);
    if (!recipe.found || !recipe.recipe) return FAILURE;
    workshop->active_recipe = *recipe.recipe;
    workshop->has_active_recipe = true;
    workshop->craft_progress = 0;
    workshop->active_craftorder_id = craft->craftorderid;
    // From here a failure keeps the recipe set: the fobble step abandons the cycle only for a crafting
    // worker, and the next SetRecipe replaces it.
    if (!is_recipe_satisfied(workshop)) return FAILURE;
    if (!consume_recipe_inputs(workshop)) return FAILURE;
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    publish(&workshop->block);
    return SUCCESS;
}

BehaviourReturnType tick_craft(Fobble* fobble, BehaviourNode*, Task* task, f32 dt) {
    CraftTask* craft = task_of_kind<CraftTask>(task);
    if (!craft) return FAILURE;
    Workshop* workshop = own_block(get_kind_from_chunk<Workshop>(task->location, craft->workshopid), "craft");
    if (!workshop || workshop->workshopstate != WORKSHOP_STATE::CRAFTING || !workshop->has_active_recipe)
        return FAILURE;
    fobble->state = FOBBLE_STATE::CRAFTING;
    workshop->craft_progress += static_cast<f32>(fobble->abilities.crafting) * dt;
    publish(&workshop->block);
    if (workshop->craft_progress < 1.0f) return RUNNING;
    workshop->craft_progress = 1.0f;
    workshop->workshopstate = WORKSHOP_STATE::IDLE;
    const Workshop_Output_Tile drop = find_workshop_output_tile(workshop);
    if (!drop.found) return FAILURE;
    if (!create_workshop_outputs(workshop, drop.tile)) return FAILURE;
    World_Shared_Hold hold;  // the live craft-order count is every group's
    finish_craft_order_cycle(workshop, craft->craftorderid);
    return SUCCESS;
}

BehaviourReturnType tick_wood_cut(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    WoodCutTask* cut = task_of_kind<WoodCutTask>(task);
    if (!cut) return FAILURE;
    Tree* tree = own_block(get_kind_from_chunk<Tree>(task->location, cut->treeid), "wood cut");
    if (!tree) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "woodcut failed: missing tree task=% tree=% location=% fobble=%", task->id,
            cut->treeid, task->location, fobble->entity.id);
        log_woodcut_context(fobble->entity.owner_id);
        return FAILURE;
    }
    fobble->state = FOBBLE_STATE::WOODCUTTING;
    return lower_health(tree, fobble, task, fobble->abilities.woodcutting);
}

BehaviourReturnType tick_mine_ore(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    MineOreTask* mine = task_of_kind<MineOreTask>(task);
    if (!mine) return FAILURE;
    IronOre* ore = own_block(get_kind_from_chunk<IronOre>(task->location, mine->oreid), "mine ore");
    if (!ore) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "mine failed: missing ore task=% ore=% location=% fobble=%", task->id,
            mine->oreid, task->location, fobble->entity.id);
        return FAILURE;
    }
    fobble->state = FOBBLE_STATE::MINING;
    return lower_health(ore, fobble, task, fobble->abilities.mining);
}

BehaviourReturnType tick_equip_tool(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    if (!fobble || !task) return FAILURE;
    const item_id claimed = task->claimed_tool_id;
    const TypeInfo* kind = nullptr;
    {
        Item_Hold hold({claimed});
        const ItemStack* stack = get_item(claimed);
        if (!stack || stack->owner_id != fobble->entity.owner_id) return FAILURE;
        kind = stack->item_type;
    }
    if (!item_tool_capability(kind, task->tool.action, task->tool.minimum_power)) return FAILURE;
    const world_tile here = world_to_tile(fobble->entity.p);
    if (fobble->equipped_tool_id != 0 && fobble->equipped_tool_id != claimed) {
        if (!drop_entity_item_to_world(fobble->equipped_tool_id, here)) return FAILURE;
        fobble->equipped_tool_id = 0;
    }
    {
        // The claim is lifted only for the transfer, which publishes the stack: a failed transfer puts the
        // claim back, so that the stack stays as it was published and no other search takes it meanwhile.
        World_Shared_Hold hold;
        ItemStack* stack = get_item(claimed);
        if (!stack) return FAILURE;
        item_state_clear(&stack->state, ITEM_STATE::RESERVED);
        if (!transfer_item_between_owners(claimed, make_entity_item_owner(fobble->entity.id), here)) {
            if (ItemStack* kept = get_item(claimed)) item_state_set(&kept->state, ITEM_STATE::RESERVED);
            return FAILURE;
        }
    }
    fobble->equipped_tool_id = claimed;
    task->claimed_tool_id = 0;  // the next Walk heads for the work
    record_entity_committed_change(&fobble->entity, UPDATE);
    record_task_committed_change(task, UPDATE, fobble->entity.id);
    return SUCCESS;
}

void install_walk_and_work_leaves() {
    using enum BEHAVIOUR_NODE_TYPE;
    set_behaviour_tick(WALK, tick_walk);
    set_behaviour_tick(BUILD, tick_build);
    set_behaviour_tick(SOW, tick_sow);
    set_behaviour_tick(REAP, tick_reap);
    set_behaviour_tick(GATHER, tick_gather);
    set_behaviour_tick(SET_RECIPE, tick_set_recipe);
    set_behaviour_tick(CRAFT, tick_craft);
    set_behaviour_tick(WOOD_CUT, tick_wood_cut);
    set_behaviour_tick(MINE_ORE, tick_mine_ore);
    set_behaviour_tick(EQUIP_TOOL, tick_equip_tool);
}
