/*
 * Adds craft orders to a workshop and takes them away again on a player's command. Both commands
 * pass the same actor and workshop checks before they look at the order. Adding validates
 * everything first, then creates the order, stores it and records it. Removing first ends the
 * order's running task and cycle, then records the destruction and drops the order. Both rely on
 * the groups being parked, since they change workshops, tasks and the world's order count
 * directly.
 */
#include "game/simulation/authoritative_craft_orders.h"

#include "definitions/logger.h"
#include "game/block/craft_cycle.h"
#include "game/block/craft_order_release.h"
#include "game/block/workshop_orders.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/task/task_cancel.h"
#include "game/task/task_header.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/world_runtime/world_runtime_binding.h"

namespace {

using enum AuthoritativeCommandError;

// Either error is NONE and both pointers are set, or error names the failed check and both are
// null; callers test error before they use a pointer.
struct Workshop_Check {
    Player* player = nullptr;
    Workshop* workshop = nullptr;
    AuthoritativeCommandError error = NONE;
};

bool has_flag(BLOCK_STATE state, BLOCK_STATE flag) { return (static_cast<u8>(state) & static_cast<u8>(flag)) != 0; }

// The checks both commands begin with, in their order.
Workshop_Check check_actor_workshop(player_id actor, world_tile tile, block_id workshop_id) {
    // The order matters to the client, which sees only the first failure. It also guards the code:
    // each step uses what the one before has shown to exist.
    if (actor == 0) return {.error = INVALID_ACTOR};
    Player* player = get_player(actor);
    if (!player) return {.error = MISSING_PLAYER};
    if (!player->task_manager) return {.error = MISSING_TASK_MANAGER};
    const Chunk* chunk = get_chunk(tile);
    if (!chunk) return {.error = MISSING_CHUNK};
    if (!is_chunk_ready(chunk)) return {.error = CHUNK_NOT_READY};
    Workshop* workshop = get_kind_from_chunk<Workshop>(tile, workshop_id);
    // The lookup covers the whole chunk, so an id may match a workshop on another tile of it; the
    // position test makes tile and id agree.
    if (!workshop || !vec2l_equals(workshop->block.pos, tile)) return {.error = BLOCK_LOOKUP_FAILED};
    if (workshop->block.owner_id != actor) return {.error = WORKSHOP_NOT_OWNED};
    return {player, workshop, NONE};
}

// The order kind's amount as stored, or false when the kind and amount make no order.
bool stored_amount(CRAFT_ORDER_TYPE type, s32 amount, s32* stored) {
    // MANY with 3 stores 3 and MANY with 0 is refused; INFINITE stores 0 whatever amount was sent.
    // On a refusal *stored is left untouched.
    switch (type) {
        case CRAFT_ORDER_TYPE::MANY:
            if (amount <= 0) return false;
            *stored = amount;
            return true;
        case CRAFT_ORDER_TYPE::INFINITE: *stored = 0; return true;
        default: return false;
    }
}

}  // namespace

CraftOrder make_craft_order(CRAFT_ORDER_TYPE type, const TypeInfo* item_type, s32 amount) {
    // Creation has effects beyond the returned value: it uses up an id and raises the live count.
    // Call it only when the order is certain to be stored, or the count stays one too high.
    require_off_group_threads("a craft order's creation");
    CraftOrder order;
    order.id = world_craft_order_id_counter()->take();
    order.state = CRAFT_ORDER_STATE::NONE;
    order.type = type;
    order.item_type = item_type;
    order.amount = amount;
    order.revision = 1;
    // The groups are parked: the cycles that lower the count under the hold are not running.
    *world_live_craft_order_count() += 1;
    return order;
}

CraftTask* find_active_craft_task_for_order(Player* player, block_id workshop_id, craftorder_id order_id) {
    // Matching both ids and the active state skips finished tasks of the same order that may still
    // be in storage.
    if (!player || !player->task_manager || !player->task_manager->tasks) return nullptr;
    return bucket_array_find(&kind_array<CraftTask>(player->task_manager->tasks), [&](const CraftTask& task) {
               return task.workshopid == workshop_id && task.craftorderid == order_id && task_is_active(&task.task);
           }).record;
}

AuthoritativeCommandResult execute_authoritative_add_craft_order(const QueuedPlayerCommand& queued) {
    require_off_group_threads("the craft order command");
    auto failure = [&](AuthoritativeCommandError error) { return make_command_failure_result(queued, error); };
    const CraftOrderCommand& args = queued.command.craft_order;
    const Workshop_Check checked = check_actor_workshop(queued.actor, args.workshop_tile, args.workshop_id);
    if (checked.error != NONE) return failure(checked.error);
    Workshop* workshop = checked.workshop;
    // A workshop still being built takes no orders, though the removal command does not make this
    // test.
    if (has_flag(workshop->block.state, BLOCK_STATE::BUILDING)) return failure(INVALID_CRAFT_ORDER);
    const Recipe_Lookup recipe = find_recipe_for_output(args.item_type);
    // The recipe is looked up by its output alone, so its workshop type must be compared with this
    // workshop's.
    if (!recipe.found || !recipe.recipe || recipe.recipe->workshop_type != workshop->type)
        return failure(INVALID_CRAFT_ORDER);
    s32 amount = 0;
    if (!stored_amount(args.craft_order_type, args.amount, &amount)) return failure(INVALID_CRAFT_ORDER);
    // With 63 orders one more is accepted; with 64 the command is refused.
    if (workshop->orders.size() >= WORKSHOP_CRAFT_ORDER_LIMIT) return failure(INVALID_CRAFT_ORDER);

    // Every refusal of the request lies above this line, so a refused command uses no id and does
    // not touch the count.
    const CraftOrder made = make_craft_order(args.craft_order_type, args.item_type, amount);
    workshop->orders.push_back(made);
    // push_back stored a copy, and the record needs the order inside the workshop, not the local
    // one.
    CraftOrder* order = find_workshop_craft_order(workshop, made.id);
    if (!order) return failure(ROLLBACK_FAILED);
    // The order is already in place here, so a failed record is fatal instead of being answered as
    // a refusal.
    if (!record_craft_order_committed_change(&workshop->block, order, CommittedWorldOperation::CREATE))
        fatal_assertion("craft order publication failed workshop=% order=%", workshop->block.id, made.id);
    return make_command_success_result(queued, made.id, 1);
}

AuthoritativeCommandResult execute_authoritative_cancel_craft_order(const QueuedPlayerCommand& queued) {
    require_off_group_threads("the craft order removal command");
    auto failure = [&](AuthoritativeCommandError error) { return make_command_failure_result(queued, error); };
    const RemoveCraftOrderCommand& args = queued.command.remove_craft_order;
    const Workshop_Check checked = check_actor_workshop(queued.actor, args.workshop_tile, args.workshop_id);
    if (checked.error != NONE) return failure(checked.error);
    Workshop* workshop = checked.workshop;
    const craftorder_id order_id = args.craftorder_id;
    CraftOrder* order = find_workshop_craft_order(workshop, order_id);
    if (!order) return failure(CRAFT_ORDER_NOT_FOUND);

    // Only an INPROGRESS order can have a task or a cycle to end; a waiting one goes straight to
    // its record and removal.
    if (order->state == CRAFT_ORDER_STATE::INPROGRESS) {
        if (CraftTask* task = find_active_craft_task_for_order(checked.player, workshop->block.id, order_id)) {
            // The order goes for good: the cancellation must not send it back to waiting on the way.
            Craft_Order_Removal removing(workshop->block.id, order_id);
            // The removal marker above lives until the end of this block, so it covers the whole
            // cancellation and nothing after it.
            task_cancel(&task->task, "craft order removed", 0);
        }
        // Only the cycle the removed order runs is ended; another order's cycle keeps its recipe and progress.
        const bool runs_the_cycle = workshop->active_craftorder_id == order_id ||
                                    (workshop->active_craftorder_id == 0 && workshop->has_active_recipe);
        // When orders 7 and 9 are both INPROGRESS and the active id is 7, removing 9 leaves the
        // cycle alone. With active id 0 and a recipe set, the cycle has no known order and is
        // ended too.
        if (runs_the_cycle) {
            clear_workshop_active_recipe(workshop);
            workshop->workshopstate = WORKSHOP_STATE::IDLE;
            // Recorded after the reset, so that the update shows the idle workshop without its
            // recipe.
            if (!record_block_committed_change(&workshop->block, CommittedWorldOperation::UPDATE))
                fatal_assertion("craft order removal workshop publication failed workshop=% order=%",
                                workshop->block.id, order_id);
        }
        // The cancellation may have seeked and moved things; the order is found again.
        order = find_workshop_craft_order(workshop, order_id);
        if (!order) return failure(ROLLBACK_FAILED);
    }
    // The record reads the order through its pointer, so it must come before the removal that ends
    // the order's place in the list.
    if (!record_craft_order_committed_change(&workshop->block, order, CommittedWorldOperation::DESTROY))
        fatal_assertion("craft order destroy publication failed workshop=% order=%", workshop->block.id, order_id);
    if (!remove_workshop_craft_order(workshop, order_id)) return failure(ROLLBACK_FAILED);
    return make_command_success_result(queued, order_id, 1);
}
