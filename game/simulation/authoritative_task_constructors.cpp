/*
 * Builds root tasks from a player and a target. Each public function hands `create_command_root`
 * whether its target is there, the tile of the work and a lambda that writes the kind's own
 * members. The template tests the first of these before running the lambda, so a lambda may
 * dereference its target unchecked.
 */
#include "game/simulation/authoritative_task_constructors.h"

#include "game/object/records/block_kinds.h"
#include "game/chunk/chunk_geometry.h"
#include "game/object/records/fobble.h"
#include "game/object/records/player.h"
#include "game/task/task_header.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"

namespace {

// The one rule of the family: a refusal before anything is taken, then the kind's initial value with a new
// header, the work's tile and the kind's members, queued as the player's last root.
template <Root_Task_Kind Kind, class Fill>
Kind* create_command_root(Player* player, bool target_present, world_tile location, Fill&& fill) {
    // Has to stay ahead of `init_task_header`, which takes the next task id.
    if (!player || !player->task_manager || !target_present) return nullptr;
    Kind task{};
    // The closing 0 is the parent: none, which makes this a root.
    init_task_header(&task.task, player->task_manager, player->id, 0);
    task.task.location = location;
    fill(task);
    // `task` is a local that ends here; the pointer returned is the storage's own, or null if it
    // refused.
    return task_add_root(player->task_manager, task);
}

}  // namespace

GatherTask* create_authoritative_gather_task(Player* player, const Bush* bush) {
    // Arguments are evaluated before the template can refuse, so the tile needs its own null test.
    // The empty tile reaches no task, as the flag beside it is then false.
    return create_command_root<GatherTask>(player, bush != nullptr, bush ? bush->block.pos : world_tile{},
                                           [&](GatherTask& task) { task.bushid = bush->block.id; });
}

SowTask* create_authoritative_sow_task(Player* player, world_tile tile, block_id wheat) {
    // With no pointer to test, the target counts as present, and a wheat id of 0 is stored like
    // another.
    return create_command_root<SowTask>(player, true, tile, [&](SowTask& task) { task.wheatid = wheat; });
}

MineOreTask* create_authoritative_mine_ore_task(Player* player, const IronOre* ore) {
    return create_command_root<MineOreTask>(player, ore != nullptr, ore ? ore->block.pos : world_tile{},
                                            [&](MineOreTask& task) { task.oreid = ore->block.id; });
}

ReapTask* create_authoritative_reap_task(Player* player, const Wheat* wheat) {
    return create_command_root<ReapTask>(player, wheat != nullptr, wheat ? wheat->block.pos : world_tile{},
                                         [&](ReapTask& task) { task.wheatid = wheat->block.id; });
}

WoodCutTask* create_authoritative_woodcut_task(Player* player, const Tree* tree) {
    return create_command_root<WoodCutTask>(player, tree != nullptr, tree ? tree->block.pos : world_tile{},
                                            [&](WoodCutTask& task) { task.treeid = tree->block.id; });
}

HuntTask* create_authoritative_hunt_task(Player* player, const Entity* prey) {
    // The tile is where the prey stands at this moment; the task keeps the prey's id, not the
    // pointer.
    return create_command_root<HuntTask>(player, prey != nullptr, prey ? world_to_tile(prey->p) : world_tile{},
                                         [&](HuntTask& task) { task.target = prey->id; });
}

EatTask* create_authoritative_eat_task(Player* player, const Fobble* fobble, item_id food, world_tile tile) {
    // Worker and food share one flag, since the lambda reads `fobble` and a food id of 0 names no
    // stack.
    return create_command_root<EatTask>(player, fobble != nullptr && food != 0, tile, [&](EatTask& task) {
        task.itemid = food;
        task.target_fobble_id = fobble->entity.id;
    });
}

SleepTask* create_authoritative_sleep_task(Player* player, const Fobble* fobble, const Bed* bed) {
    // The flag needs both, because the lambda reads both; a bed without a worker still yields a
    // tile, but no task.
    return create_command_root<SleepTask>(player, fobble != nullptr && bed != nullptr, bed ? bed->block.pos : world_tile{},
                                          [&](SleepTask& task) {
                                              task.bedid = bed->block.id;
                                              task.target_fobble_id = fobble->entity.id;
                                          });
}
