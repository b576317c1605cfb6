// The hooks through which a block's or a task's step reaches the code above it (the tasks, the stockpiles,
// the market, the behaviour trees, the task system's creature effects, the leaves' ticks): installed at
// start-up, each one is always expected. One left empty must stop the process where its work would be lost
// (a reservation kept for good, fobbles waiting for logs that lie there, a paused task's tree running on, a
// released worker keeping its task, a task failed for want of its leaf), never pass over it; and an effect
// queued where no group's outbox is the sender's must stop too, not land in another group's.

#include "definitions/logger.h"
#include "game/behaviour/behaviour_node.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/block/resource_blocks.h"
#include "game/chunk/creature_effect_queue.h"
#include "game/entity/creature_effects.h"
#include "game/object/block_storage.h"
#include "game/task/task_claims.h"
#include "game/task/task_release.h"
#include "tests/game/task_seek_test_world.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct Floor_Hooks : Task_Seek_World {
    // A worked-down tree with a producer at a free tile of chunk (0, 0): its next step fells it.
    static Tree* worked_down_tree() {
        Tree tree{};
        tree.block.id = 900;
        tree.block.pos = {6, 4};
        tree.block.health = 0;
        tree.economic_producer_id = BOB;
        Chunk* a = get_chunk(chunk_key(0, 0));
        if (!kind_storage_add(&a->blocks, tree)) return nullptr;
        register_block_chunk(tree.block.id, a->key);
        return find_in_storage_by_id<Tree>(&a->blocks, tree.block.id);
    }
};

TEST_F(Floor_Hooks, AnEmptyHookStopsTheProcessWhereItsWorkWouldBeLost) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const struct {
        const char* what;
        std::function<void()> act;
        const char* stops_with;
    } cases[] = {
        {"a cancelled stockpile haul keeps its tile",
         [] {
             task_claim_hooks.release_stockpile_haul_reservation = nullptr;
             StockpileHaulTask haul = fresh<StockpileHaulTask>(BOB);
             haul.task.id = 4242;
             task_cancel_payload(&haul.task);
         },
         "stockpile haul 4242 cancelled with no release of its tile installed"},
        {"a cancelled withdrawal keeps its custody",
         [] {
             task_claim_hooks.release_withdrawal_custody = nullptr;
             ExchangeWithdrawTask withdrawal = fresh<ExchangeWithdrawTask>(BOB);
             withdrawal.task.id = 4343;
             withdrawal.amount = 5;
             task_cancel_payload(&withdrawal.task);
         },
         "withdrawal task 4343 cancelled with no release of its custody installed"},
        {"a paused task's tree runs on",
         [] {
             task_release_hooks.free_fobble_behaviour = nullptr;
             WoodCutTask* cut = root_at<WoodCutTask>({6, 4});
             worker(WORKER_A)->behaviour = make_behaviour_node(BEHAVIOUR_NODE_TYPE::ROOT);
             task_pause_for_schedule_transition(&cut->task, WORKER_A);
         },
         "paused with no release of its fobble's behaviour installed"},
        {"a felled tree's logs are not announced",
         [] {
             resource_block_hooks.announce_available_item = nullptr;
             Tree* tree = worked_down_tree();
             if (tree) update_block(tree, 1.0f / 240.0f);
         },
         "tree 900 felled with no announcement of its logs installed"},
        {"a worker released from its task keeps it",
         [] {
             creature_effect_rules.by_kind[static_cast<std::size_t>(CREATURE_EFFECT::RELEASE_TASK)] = nullptr;
             send_creature_effect({WORKER_A, CREATURE_EFFECT::RELEASE_TASK, 0, 77});
         },
         "creature effect RELEASE_TASK has no rule installed"},
        {"an idle worker told to seek work stays idle",
         [] {
             creature_effect_rules.by_kind[static_cast<std::size_t>(CREATURE_EFFECT::SEEK_WORK)] = nullptr;
             send_creature_effect({WORKER_A, CREATURE_EFFECT::SEEK_WORK, 0, 0});
         },
         "creature effect SEEK_WORK has no rule installed"},
        {"a leaf without its tick fails its task",
         [] {
             set_behaviour_tick(BEHAVIOUR_NODE_TYPE::WALK, nullptr);
             BehaviourNode* walk = make_behaviour_node(BEHAVIOUR_NODE_TYPE::WALK);
             tick_behaviour_node(worker(WORKER_A), walk, nullptr, 1.0f / 240.0f);
         },
         "behaviour node kind 3 has no tick installed"},
        {"an effect queued off the group threads",
         [] { queue_creature_effect({.kind = CREATURE_EFFECT::RELEASE_CRAFT_ORDER}); },
         "creature effect RELEASE_CRAFT_ORDER queued off the group threads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                install_project_logger();
                c.act();
            },
            c.stops_with);
    }
}

}  // namespace
