/*
 * Gives workshops that need one a craft task tree: a root for the cycle and one haul child for
 * each input still short. The pass walks the ready chunks that hold workshops, picks at most one
 * order per workshop, builds the tree in the owner's task storage, marks the order INPROGRESS and
 * records both. A tree that cannot be completed is rolled back, and its order keeps waiting for a
 * later pass.
 */
#include "game/simulation/authoritative_craft_scheduling.h"

#include "definitions/logger.h"
#include "game/block/workshop_orders.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/item/item_store.h"
#include "game/player/authoritative_players.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "game/task/task_trees.h"

#include <vector>

namespace {

// Either bit is enough to exclude a workshop; they are tested together as one mask.
constexpr u8 NOT_SCHEDULED_BLOCK_STATES = static_cast<u8>(BLOCK_STATE::DESTROYED) | static_cast<u8>(BLOCK_STATE::BUILDING);

// The workshop's first order that is waiting and could run a cycle; null when none.
CraftOrder* candidate_order(Workshop& workshop) {
    for (CraftOrder& order : workshop.orders) {
        // List order is the priority. Orders already INPROGRESS are passed over, so the first
        // waiting one behind them is taken.
        if (order.state != CRAFT_ORDER_STATE::NONE || order.type == CRAFT_ORDER_TYPE::NONE) continue;
        // The amount counts for MANY alone: an INFINITE order is stored with 0 and must not be
        // dropped for it.
        if (order.type == CRAFT_ORDER_TYPE::MANY && order.amount < 1) continue;
        return &order;
    }
    return nullptr;
}

// A cycle under way whose order waits has no task that would finish it (rows of a run that stopped with
// the cycle's task gone): the order is given a task again, and its SetRecipe goes on with the cycle.
CraftOrder* order_of_orphaned_cycle(Workshop& workshop) {
    if (!workshop.has_active_recipe || workshop.active_craftorder_id == 0) return nullptr;
    CraftOrder* order = find_workshop_craft_order(&workshop, workshop.active_craftorder_id);
    // An order that is INPROGRESS already has its task, so only a waiting one is returned and no
    // second tree is made for the cycle.
    return order && order->state == CRAFT_ORDER_STATE::NONE ? order : nullptr;
}

bool schedule_workshop(Workshop& workshop) {
    if ((static_cast<u8>(workshop.block.state) & NOT_SCHEDULED_BLOCK_STATES) != 0) return false;
    CraftOrder* order = nullptr;
    // An idle workshop may start any waiting order, a crafting one may only resume the cycle it is
    // in; in any other state nothing is scheduled.
    if (workshop.workshopstate == WORKSHOP_STATE::IDLE) order = candidate_order(workshop);
    else if (workshop.workshopstate == WORKSHOP_STATE::CRAFTING) order = order_of_orphaned_cycle(workshop);
    if (!order) return false;
    Player* owner = get_player(workshop.block.owner_id);
    if (!owner || !owner->task_manager) return false;
    CraftTask* root = create_authoritative_craft_task_tree(owner, &workshop, order);
    // The order has not been changed yet, so after a refusal the next pass simply tries again.
    if (!root) return false;
    const task_id root_id = root->task.id;
    // Leaving NONE keeps later passes from making another tree for this order. It is set before
    // the record, so that the update carries the new state.
    order->state = CRAFT_ORDER_STATE::INPROGRESS;
    if (!record_craft_order_committed_change(&workshop.block, order, CommittedWorldOperation::UPDATE) ||
        !record_task_tree_committed_change(root_id, CommittedWorldOperation::CREATE, 1))
        fatal_assertion("craft scheduling publication failed workshop=% order=% task=%", workshop.block.id, order->id,
                        root_id);
    // The owner's idle workers are told only once the whole tree exists and is recorded.
    notify_idle_fobble_of_new_task(owner);
    return true;
}

}  // namespace

s64 schedule_authoritative_workshop_crafts() {
    require_off_group_threads("the workshop craft scheduling");
    s64 created = 0;
    // Only the chunks that hold a workshop, in the order of a walk of every loaded chunk.
    for (Chunk* chunk : chunks_holding_workshops()) {
        // A chunk that is not ready is skipped for this pass only; its orders stay waiting.
        if (!is_chunk_ready(chunk)) continue;
        bucket_array_for_each(&kind_array<Workshop>(&chunk->blocks), [&](Workshop& workshop) {
            if (schedule_workshop(workshop)) created += 1;
        });
    }
    return created;
}

CraftTask* create_authoritative_craft_task_tree(Player* owner, Workshop* workshop, CraftOrder* order) {
    require_off_group_threads("a craft task tree's creation");
    if (!owner || !owner->task_manager || !workshop || !order) return nullptr;
    const Recipe_Lookup lookup = find_recipe_for_output(order->item_type);
    // The recipe is checked again here, since the order may not have come through the command that
    // validates it.
    if (!lookup.found || !lookup.recipe || lookup.recipe->workshop_type != workshop->type) return nullptr;
    const Recipe& recipe = *lookup.recipe;
    TaskManager* manager = owner->task_manager;

    CraftTask root{};
    init_task_header(&root.task, manager, owner->id, 0);
    root.task.location = workshop->block.pos;
    root.workshopid = workshop->block.id;
    root.craftorderid = order->id;
    root.item_type = order->item_type;
    // The root goes in first because each haul needs its id as the parent.
    CraftTask* stored = task_add_root(manager, root);
    if (!stored) return nullptr;

    // A cycle of this order under way has consumed its inputs already: nothing is to be brought.
    const bool resumes = workshop->workshopstate == WORKSHOP_STATE::CRAFTING && workshop->has_active_recipe &&
                         workshop->active_craftorder_id == order->id;
    // A resumed cycle skips the loop altogether. RECIPE_ROWS bounds the index even if input_count
    // were larger.
    for (s32 row = 0; !resumes && row < recipe.input_count && row < RECIPE_ROWS; ++row) {
        const RecipeItemRow& input = recipe.inputs[row];
        // Only the shortfall is hauled: an input of 5 with 2 in the workshop gives one haul of 3,
        // and with 5 or more there it gives none.
        const s64 missing = input.amount - sum_items_of_type_in_storage(&workshop->item_slots, input.item_type);
        if (missing <= 0) continue;
        CraftHaulTask haul{};
        init_task_header(&haul.task, manager, owner->id, stored->task.id);
        haul.task.location = workshop->block.pos;
        haul.workshopid = workshop->block.id;
        haul.item_type = input.item_type;
        haul.itemamount = static_cast<s32>(missing);
        // One refused haul gives up the whole tree, hauls added earlier included, as the root
        // would otherwise lack an input.
        if (task_add_child(manager, stored->task.id, haul)) continue;
        if (!rollback_authoritative_craft_task_tree(manager, &stored->task))
            fatal_assertion("craft task-tree rollback failed workshop=% order=%", workshop->block.id, order->id);
        return nullptr;
    }
    return stored;
}

// Removes children before the root and carries on after a failure, so as much as possible goes;
// the result is true only if no removal failed. A child id no longer in storage counts as gone.
bool rollback_authoritative_craft_task_tree(TaskManager* manager, Task* root) {
    require_off_group_threads("a craft task tree's rollback");
    if (!manager || !manager->tasks || !root) return false;
    bool removed_all = true;
    // The loop runs over a copy, so changes to the root's own list during the removals cannot
    // disturb it.
    const std::vector<task_id> children = root->children;
    for (task_id id : children) {
        Task* child = task_storage_find(manager->tasks, id);
        if (!child) continue;
        // Swapping with an empty vector clears the list and gives up its memory before the task
        // leaves storage.
        std::vector<task_id>().swap(child->children);
        if (!task_remove_from_storage(child)) removed_all = false;
    }
    std::vector<task_id>().swap(root->children);
    // The removal takes the root's first queue entry out with it, the rest keeping their order.
    if (!task_remove_from_storage(root)) removed_all = false;
    return removed_all;
}
