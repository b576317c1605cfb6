/*
 * Runs the item side of a workshop's craft cycle: it takes the active recipe's inputs from the
 * workshop's stores, puts the outputs on a tile of the same group and then settles the craft
 * order. The steps share the workshop's active recipe, which has to stay in place through
 * consume_recipe_inputs and create_workshop_outputs until finish_craft_order_cycle or
 * fail_craft_order_cycle clears it. Consuming and placing change the stacks first and keep an undo
 * list, and they publish only when every row has succeeded. A row that fails is rolled back; a
 * publication that fails is fatal.
 */
#include "game/block/craft_cycle.h"

#include "definitions/logger.h"
#include "game/block/workshop_orders.h"
#include "game/chunk/chunk_group.h"
#include "game/chunk/economic_event_recording.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/empty.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/item/item_committed_change_recorders.h"

#include <limits>

namespace {

std::string_view kind_name(const TypeInfo* kind) { return kind ? kind->name : std::string_view("null"); }

// The cycle touches its workshop's blocks and journal: only that group's thread (or the main thread while
// the groups are parked) may do so.
void require_workshop_thread(const Workshop* workshop, std::string_view what) {
    // Off the group threads there is no group to compare with, so the call passes.
    if (!on_group_thread()) return;
    ChunkGroup* group = get_chunk_group(workshop->block.pos);
    if (!group || group->id != current_group_thread())
        fatal_assertion("% ran on group thread % for a workshop of group %", what, current_group_thread(),
                        group ? group->id : 0);
}

CommittedWorldOperation as_committed(ItemSpawnOperation operation) {
    return operation == ItemSpawnOperation::CREATE ? CommittedWorldOperation::CREATE : CommittedWorldOperation::UPDATE;
}

}  // namespace

// Each row is compared with the whole stock on its own. Two rows of the same item can therefore
// both pass on stock that covers only one of them; consume_recipe_inputs catches that case. A
// recipe without input rows is satisfied.
bool is_recipe_satisfied(const Workshop* workshop) {
    if (!workshop) return false;
    // The hold nests: consume_recipe_inputs already has it when it calls this.
    World_Shared_Hold hold;
    const Recipe& recipe = workshop->active_recipe;
    for (s32 i = 0; i < recipe.input_count; ++i) {
        const RecipeItemRow& row = recipe.inputs[i];
        if (sum_items_of_type_in_storage(&workshop->item_slots, row.item_type) < row.amount) return false;
    }
    return true;
}

void rollback_consumption(const std::vector<ItemConsumptionChange>& changes) {
    // Newest first, so that a stack changed twice ends with its oldest values: with entries of
    // count 4 and then 1, it gets 1 and finally 4.
    for (auto entry = changes.rbegin(); entry != changes.rend(); ++entry) {
        ItemStack* stack = get_item_raw(entry->id);
        // Even a stack that was used up must still be found by its id here, otherwise its items
        // could not be given back.
        if (!stack) fatal_assertion("workshop input rollback lost stack=%", entry->id);
        stack->count = entry->count;
        stack->state = entry->state;
        stack->revision = entry->revision;
    }
}

bool consume_recipe_inputs(Workshop* workshop) {
    if (!workshop) return false;
    require_workshop_thread(workshop, "consume_recipe_inputs");
    // The stores can be reached from other groups: the check, the taking and its publication are one step.
    World_Shared_Hold hold;
    if (!is_recipe_satisfied(workshop)) return false;
    std::vector<ItemConsumptionChange> changes;
    const Recipe& recipe = workshop->active_recipe;
    for (s32 i = 0; i < recipe.input_count; ++i) {
        const RecipeItemRow& row = recipe.inputs[i];
        s64 taken = consume_items_of_type_in_storage(&workshop->item_slots, row.item_type, row.amount, &changes);
        // Reached when rows compete for the same items: with 4 in store and two rows of 3, both
        // pass the check, but the second cannot get its 3. The undo list also covers what this
        // short row did take.
        if (taken != row.amount) {
            rollback_consumption(changes);
            return false;
        }
    }
    // Publishing waits until all rows are taken, so a rollback never has to withdraw a recorded
    // change.
    for (const ItemConsumptionChange& entry : changes) {
        if (!record_item_committed_change(get_item_raw(entry.id), entry.operation))
            fatal_assertion("workshop input commit publication failed stack=% operation=%", entry.id,
                            committed_world_operation_name(entry.operation));
    }
    record_block_committed_change(&workshop->block, CommittedWorldOperation::UPDATE);
    return true;
}

// Tries the neighbours in a fixed order and takes the first that fits. Requiring the workshop's
// own group matches the test in create_workshop_outputs, which refuses a drop tile of any other
// group.
Workshop_Output_Tile find_workshop_output_tile(const Workshop* workshop) {
    if (!workshop) return {};
    ChunkGroup* own = get_chunk_group(workshop->block.pos);
    if (!own) return {};
    const world_tile origin = workshop->block.pos;
    const world_tile neighbours[4] = {{origin.x + 1, origin.y}, {origin.x - 1, origin.y}, {origin.x, origin.y + 1},
                                      {origin.x, origin.y - 1}};
    for (const world_tile& tile : neighbours) {
        ChunkGroup* group = get_chunk_group(tile);
        if (group && group->id == own->id && is_traversable(tile)) return {tile, true};
    }
    return {};
}

void rollback_outputs(const std::vector<WorkshopOutputChange>& changes) {
    // The order matters when one call creates a stack and then merges into it: the merge is undone
    // first and the stack removed last. Going forwards would remove the stack before its merge
    // entry is handled.
    for (auto entry = changes.rbegin(); entry != changes.rend(); ++entry) {
        if (entry->operation == ItemSpawnOperation::CREATE) {
            if (!remove_item_from_owner(entry->id))
                fatal_assertion("workshop output rollback could not remove stack=%", entry->id);
        } else if (entry->operation == ItemSpawnOperation::UPDATE) {
            ItemStack* stack = get_item_raw(entry->id);
            if (!stack) fatal_assertion("workshop output rollback lost merged stack=%", entry->id);
            stack->count = entry->count;
            stack->revision = entry->revision;
        }
    }
}

// Places one stack per output row, then publishes the touched stacks, then records the production
// event. On false, the rows placed earlier in the call have been rolled back and nothing has been
// published. The recipe is left active, since settling the order is a separate call.
bool create_workshop_outputs(Workshop* workshop, world_tile drop_tile) {
    // A recipe without output rows would end in an event without lines: it is no recipe to finish.
    if (!workshop || !workshop->has_active_recipe || workshop->active_recipe.output_count <= 0) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "workshop.outputs failed: no active recipe workshop=%",
            workshop ? workshop->block.id : 0);
        return false;
    }
    require_workshop_thread(workshop, "create_workshop_outputs");
    const block_id workshop_id = workshop->block.id;
    ChunkGroup* worker_group = get_chunk_group(workshop->block.pos);
    ChunkGroup* drop_group = get_chunk_group(drop_tile);
    if (!worker_group || !drop_group || worker_group->id != drop_group->id) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "workshop.outputs failed: invalid worker group workshop=% drop_pos=%",
            workshop_id, drop_tile);
        return false;
    }
    // Placement, publication and the event are one step for the other groups that can see the ground pool.
    World_Shared_Hold hold;
    // This refers to the workshop's own recipe, not to a copy, so the recipe must not be cleared
    // before the event lines below are built.
    const Recipe& recipe = workshop->active_recipe;
    std::vector<ItemSpawnResult> results;
    std::vector<WorkshopOutputChange> changes;
    for (s32 i = 0; i < recipe.output_count; ++i) {
        const RecipeItemRow& row = recipe.outputs[i];
        // Rows are checked one at a time as they are reached, so earlier rows may already lie on
        // the ground and need the rollback.
        if (!row.item_type || row.item_type == type_of<Empty>() || row.amount < 1) {
            log(LOG_WARNING, LOG_TOPIC_TASKS, "workshop.outputs rejected invalid row workshop=% row=% item=% amount=%",
                workshop_id, i, kind_name(row.item_type), row.amount);
            rollback_outputs(changes);
            return false;
        }
        ItemStack stack = create_item_stack(row.item_type, row.amount, 0, workshop->block.owner_id);
        ItemSpawnResult result = attach_item_to_world(drop_group, &stack, drop_tile);
        if (!result.ok) {
            log(LOG_WARNING, LOG_TOPIC_TASKS, "workshop.outputs failed: attach stack=% item=% amount=% workshop=% error=%",
                stack.id, kind_name(row.item_type), row.amount, workshop_id, static_cast<u32>(result.error));
            rollback_outputs(changes);
            return false;
        }
        // The lookup uses the result's id because a merge puts the items into a stack that was
        // there before, not into the new one.
        ItemStack* placed = get_item_raw(result.id);
        if (!placed) {
            rollback_outputs(changes);
            return false;
        }
        WorkshopOutputChange change{result.id, result.operation, 0, 0};
        if (result.operation == ItemSpawnOperation::UPDATE) {
            // The values before the merge are worked back from those after it: a stack now at 5
            // after a row of 2 held 3, and revision 7 goes back to 6.
            change.count = placed->count - row.amount;
            change.revision = placed->revision <= 1 ? std::numeric_limits<u64>::max() : placed->revision - 1;
        }
        changes.push_back(change);
        results.push_back(result);
    }
    // Several rows can end in the same stack, which must be published once. If row 0 creates stack
    // 8 and row 1 merges into it, the first pass records 8 as CREATE and the second skips it.
    // CREATE wins over UPDATE because the stack is new to everyone outside this call.
    for (std::size_t i = 0; i < results.size(); ++i) {
        bool seen = false;
        ItemSpawnOperation operation = results[i].operation;
        for (std::size_t j = 0; j < results.size(); ++j) {
            if (results[j].id != results[i].id) continue;
            if (j < i) seen = true;
            if (results[j].operation == ItemSpawnOperation::CREATE) operation = ItemSpawnOperation::CREATE;
        }
        if (seen) continue;
        if (!record_item_committed_change(get_item_raw(results[i].id), as_committed(operation)))
            fatal_assertion("workshop output commit publication failed stack=%", results[i].id);
    }
    EconomicProductionEvent event;
    event.producer_id = workshop->block.owner_id;
    event.game_created = -1.0;
    event.location = workshop->block.pos;
    event.kind = ECONOMIC_PRODUCTION_KIND::CRAFTING;
    event.source_id = workshop_id;
    for (s32 i = 0; i < recipe.input_count; ++i)
        add_production_event_line(&event, recipe.inputs[i].item_type, recipe.inputs[i].amount, ECONOMIC_FLOW_DIRECTION::INPUT);
    for (s32 i = 0; i < recipe.output_count; ++i)
        add_production_event_line(&event, recipe.outputs[i].item_type, recipe.outputs[i].amount, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    // An id of 0 means that no event was recorded. The stacks are already published by now, so
    // there is no way back through rollback_outputs.
    if (record_economic_production_event(worker_group, event) == 0)
        fatal_assertion("workshop economic event publication failed workshop=%", workshop_id);
    return true;
}

void clear_workshop_active_recipe(Workshop* workshop) {
    if (!workshop) return;
    workshop->active_recipe = Recipe{};
    workshop->has_active_recipe = false;
    workshop->craft_progress = 0;
    workshop->active_craftorder_id = 0;
}

// When the order no longer exists, nothing changes and the active recipe stays as well.
void finish_craft_order_cycle(Workshop* workshop, craftorder_id id) {
    CraftOrder* order = find_workshop_craft_order(workshop, id);
    if (!order) return;
    // The id came in by value, so it stays usable below even if the caller passed the workshop's
    // active_craftorder_id, which is zeroed here.
    clear_workshop_active_recipe(workshop);
    switch (order->type) {
        case CRAFT_ORDER_TYPE::MANY:
            // An amount of 3 becomes 2 and the order is freed for its next run; an amount of 1
            // becomes 0 and the order is removed.
            order->amount -= 1;
            if (order->amount <= 0) {
                // Recorded before the removal, because the record is made from the order itself
                // and the pointer must not be used afterwards.
                record_craft_order_committed_change(&workshop->block, order, CommittedWorldOperation::DESTROY);
                remove_workshop_craft_order(workshop, id);
            } else {
                order->state = CRAFT_ORDER_STATE::NONE;
                record_craft_order_committed_change(&workshop->block, order, CommittedWorldOperation::UPDATE);
            }
            break;
        case CRAFT_ORDER_TYPE::INFINITE:
            order->state = CRAFT_ORDER_STATE::NONE;
            record_craft_order_committed_change(&workshop->block, order, CommittedWorldOperation::UPDATE);
            break;
        case CRAFT_ORDER_TYPE::NONE:
            record_craft_order_committed_change(&workshop->block, order, CommittedWorldOperation::DESTROY);
            remove_workshop_craft_order(workshop, id);
            break;
        default:
            break;
    }
    record_block_committed_change(&workshop->block, CommittedWorldOperation::UPDATE);
}

// Leaves the order's amount alone, so a failed run does not count against a MANY order. Inputs
// that were already consumed are not returned here.
void fail_craft_order_cycle(Workshop* workshop, craftorder_id id) {
    CraftOrder* order = find_workshop_craft_order(workshop, id);
    if (!order) return;
    clear_workshop_active_recipe(workshop);
    workshop->workshopstate = WORKSHOP_STATE::IDLE;
    order->state = CRAFT_ORDER_STATE::NONE;
    record_craft_order_committed_change(&workshop->block, order, CommittedWorldOperation::UPDATE);
    record_block_committed_change(&workshop->block, CommittedWorldOperation::UPDATE);
}
