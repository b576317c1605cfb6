// Whole tasks carried out by the real fobble step, tree and leaves on the eight group threads, a row of
// chunks each in a group of its own: a worker fetches its claimed axe, crosses into the tree's group, stands
// until migration registers it there, chops the tree down and the tree's own update leaves its logs; a
// building without materials is built; a hand-made craft task turns the inputs already in its workshop into
// its output. Then the threads run: workers of two players cross group borders to chop, mine, reap, gather,
// fetch tools and craft in all eight groups while other creatures reserve ItemWheat with the nearest-stack
// search, and every record lands in the journal of the group that holds its object. A group that changes
// another group's block or creature, a path search under the hold or a lock taken out of order stops the
// process (the thread checks); a sanitized run (thread) reports the races the rule would let through.

#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/work_leaves.h"
#include "game/chunk/block_occupancy.h"
#include "game/block/resource_blocks.h"
#include "game/block/workshop_orders.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/entity_lookups.h"
#include "game/behaviour/fobble_update.h"
#include "game/item/item_hold.h"
#include "game/item/item_search.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/object/default_objects.h"
#include "game/player/authoritative_players.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_header.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "game/task/task_trees.h"
#include "tests/support/group_row_flows.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <random>
#include <vector>

namespace {

struct Reservations {
    std::atomic<s64> made{0};
};
Reservations reservations;
thread_local std::mt19937 draw{99};

// A creature that, now and then, reserves the ItemWheat nearest to it, as a hauler's search does.
void reserve_wheat_nearby(Entity* creature, f32) {
    if (draw() % 8 != 0) return;
    item_id found = 0;
    if (find_best_stack(type_of<ItemWheat>(), world_to_tile(creature->p), 1, &found)) reservations.made += 1;
}

struct Leaf_Flows : Group_Row_Flows {
    std::vector<Recipe> saved_recipes;
    block_id next_block = 7000;

    void install() override {
        reset_resource_block_warnings();
        install_block_updates();
        install_walk_and_work_leaves();
        saved_recipes = recipe_catalogue;
        Recipe bread{};
        bread.inputs[bread.input_count++] = {type_of<Flour>(), 2};
        bread.outputs[bread.output_count++] = {type_of<Bread>(), 1};
        bread.primary_output = type_of<Bread>();
        bread.workshop_type = WORKSHOP_TYPE::BAKERY;
        recipe_catalogue = {bread};
        reservations.made = 0;
    }
    void TearDown() override {
        Group_Row_Flows::TearDown();
        recipe_catalogue = saved_recipes;
    }

    entity_id add_fobble(player_id owner, world_tile at) { return add_creature<Fobble>(owner, at); }
    entity_id add_cow(world_tile at) {
        Cow cow{};
        cow.entity.id = next_entity++;
        cow.entity.lifecycle_state = ENTITY_STATE::NONE;
        cow.entity.p = tile_to_world_center(at);
        ChunkGroup* group = get_chunk_group(at);
        EXPECT_TRUE(entity_storage_add(&group->entities, cow));
        register_entity_in_group(cow.entity.id, group);
        return cow.entity.id;
    }
    template <class Kind>
    Kind* place(world_tile at, BLOCK_STATE state = BLOCK_STATE::NONE, player_id owner = BOB) {
        Kind block{};
        block.block.id = next_block++;
        block.block.pos = at;
        block.block.owner_id = owner;
        block.block.state = state;
        EXPECT_TRUE(insert_block_into_world_storage(get_chunk(world_tile_to_chunk_key(at)), block));
        return get_kind_from_chunk_raw<Kind>(at, block.block.id);
    }
    Workshop* bakery(world_tile at, player_id owner, craftorder_id order) {
        Workshop* shop = place<Workshop>(at, BLOCK_STATE::NONE, owner);
        shop->type = WORKSHOP_TYPE::BAKERY;
        shop->workshopstate = WORKSHOP_STATE::IDLE;
        shop->orders.push_back(CraftOrder{.id = order, .state = CRAFT_ORDER_STATE::INPROGRESS,
                                          .type = CRAFT_ORDER_TYPE::INFINITE, .item_type = type_of<Bread>()});
        put(make_workshop_item_owner(shop->block.id), at, 2, type_of<Flour>(), owner);
        return shop;
    }
    static bool finished(task_id id) {
        const Task* task = get_task(id);
        return !task || task->state == TASK_STATE::COMPLETED;
    }
    static s64 ground(player_id owner, const TypeInfo* kind) {
        return item_amount(owner, kind, owner_kind_mask(OWNER_KIND::CHUNK_GROUP), 0);
    }

    // One frame as the server runs it: the crossers migrate (when `migrate`), the groups step, and every
    // creature, stack and block record of the frame is checked to lie in the journal of the group that holds it.
    void frame(bool migrate = true) {
        if (migrate) migrate_group_crossers();
        run_chunk_groups(FRAME);
        check_and_clear_group_journals();
    }
};

TEST_F(Leaf_Flows, ToolThenTreeAcrossAGroupBorderABuildingWithoutMaterialsAndAHandMadeCraft) {
    // The wood cutter: its axe lies in its own group, the tree in the next one.
    const entity_id cutter = add_fobble(BOB, tile(0, 5, 5));
    const item_id axe = put(make_chunk_group_item_owner(group_of(tile(0, 10, 5))), tile(0, 10, 5), 1, type_of<Axe>(),
                            BOB, true);
    Tree* tree = place<Tree>(tile(1, 0, 5));
    const block_id tree_id = tree->block.id;
    const world_tile tree_tile = tree->block.pos;
    const s64 logs = tree->material;
    WoodCutTask* cut = given<WoodCutTask>(BOB, tree_tile, cutter, [&](WoodCutTask& task) {
        task.treeid = tree_id;
        task.task.claimed_tool_id = axe;
    });
    const task_id cut_id = cut->task.id;

    // The builder: a wall under construction that waits for no material.
    const entity_id builder = add_fobble(ADA, tile(3, 4, 20));
    Wall* wall = place<Wall>(tile(3, 12, 20), BLOCK_STATE::BUILDING, ADA);
    const block_id wall_id = wall->block.id;
    get_fobble(builder)->abilities.building = 10;
    BuildTask* build = add_build_task(manager(ADA), wall->block.pos, wall_id, ADA, false);
    ASSERT_NE(build, nullptr);
    ASSERT_TRUE(task_assign(&build->task, get_fobble(builder)));
    const task_id build_id = build->task.id;

    // The baker: its workshop's store already holds the flour.
    const entity_id baker = add_fobble(BOB, tile(5, 2, 2));
    Workshop* shop = bakery(tile(5, 9, 9), BOB, 77);
    const block_id shop_id = shop->block.id;
    const world_tile shop_tile = shop->block.pos;
    CraftTask* craft = given<CraftTask>(BOB, shop_tile, baker, [&](CraftTask& task) {
        task.workshopid = shop_id;
        task.craftorderid = 77;
        task.item_type = type_of<Bread>();
    });
    const task_id craft_id = craft->task.id;

    // Migration runs once a second here, so that the cutter reaches its stand tile in the tree's group while
    // still stepped by its own.
    bool waited = false;
    s64 frames = 0;
    for (; frames < 60 * 60 && !(finished(cut_id) && finished(build_id) && finished(craft_id)); ++frames) {
        frame(frames % 60 == 0);
        if (HasFatalFailure()) return;
        const Fobble* f = get_fobble(cutter);
        chunk_group_id registered = 0;
        ASSERT_TRUE(find_entity_chunk_group_id(cutter, &registered));
        if (registered != group_of(tree_tile) && group_of(world_to_tile(f->entity.p)) == group_of(tree_tile) &&
            f->path.empty() && f->entity.v == vec2{} && f->state == FOBBLE_STATE::WALKING) {
            waited = true;
            EXPECT_EQ(get_kind_from_chunk<Tree>(tree_tile, tree_id)->block.health, 100)
                << "no work from outside the group";
        }
    }
    ASSERT_LT(frames, 60 * 60) << "the tasks did not finish";
    EXPECT_TRUE(waited) << "the cutter stood beside the tree until it was registered there";

    const Fobble* f = get_fobble(cutter);
    EXPECT_EQ(f->equipped_tool_id, axe);
    chunk_group_id registered = 0;
    ASSERT_TRUE(find_entity_chunk_group_id(cutter, &registered));
    EXPECT_EQ(registered, group_of(tree_tile));
    EXPECT_EQ(f->taskid, 0u);
    const Tree* felled = get_kind_from_chunk_raw<Tree>(tree_tile, tree_id);
    ASSERT_NE(felled, nullptr);
    EXPECT_EQ(felled->block.health, 0);
    EXPECT_NE(static_cast<u8>(felled->block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED), 0) << "turned into logs";
    EXPECT_EQ(ground(BOB, type_of<Log>()), logs);

    const Wall* built = get_kind_from_chunk<Wall>(tile(3, 12, 20), wall_id);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->block.state, BLOCK_STATE::NONE);

    const Workshop* baked = get_kind_from_chunk<Workshop>(shop_tile, shop_id);
    EXPECT_EQ(baked->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_EQ(sum_items_of_type_in_storage(&baked->item_slots, type_of<Flour>()), 0);
    EXPECT_EQ(ground(BOB, type_of<Bread>()), 1);
}

TEST_F(Leaf_Flows, WorkersOfTwoPlayersCrossBordersAndWorkInEveryGroupWhileOthersReserveWheat) {
    std::vector<task_id> tasks;
    std::vector<block_id> trees, ores, fields, bushes;
    for (std::size_t g = 0; g < GROUPS; ++g) {
        // The workers start in the neighbouring group, near the border; the work lies just across it.
        const std::size_t start = g == 0 ? 1 : g - 1;
        const s64 tx = g == 0 ? 28 : 3;  // the work's column in its chunk
        const s64 wx = g == 0 ? 2 : 28;  // the workers' column in theirs
        const player_id owner = g % 2 == 0 ? ADA : BOB;
        const player_id other = owner == ADA ? BOB : ADA;
        for (s64 n = 0; n < 3; ++n)
            put(make_chunk_group_item_owner(group_of(tile(g, 0, 0))), tile(g, 14 + n, 28), 4, type_of<ItemWheat>(), owner);
        add_cow(tile(g, 16, 30));

        Tree* tree = place<Tree>(tile(g, tx, 3));
        trees.push_back(tree->block.id);
        const entity_id cutter = add_fobble(owner, tile(start, wx, 3));
        const item_id axe = put(make_chunk_group_item_owner(group_of(tile(start, wx, 6))), tile(start, wx + 1, 6), 1,
                                type_of<Axe>(), owner, true);
        tasks.push_back(given<WoodCutTask>(owner, tree->block.pos, cutter, [&](WoodCutTask& task) {
                            task.treeid = tree->block.id;
                            task.task.claimed_tool_id = axe;
                        })->task.id);

        IronOre* ore = place<IronOre>(tile(g, tx, 9));
        ores.push_back(ore->block.id);
        const entity_id miner = add_fobble(other, tile(start, wx, 9));
        tasks.push_back(
            given<MineOreTask>(other, ore->block.pos, miner, [&](MineOreTask& task) { task.oreid = ore->block.id; })
                ->task.id);

        Wheat* field = place<Wheat>(tile(g, tx, 14));
        field->wheatstate = WHEAT_STATE::GROWN;
        fields.push_back(field->block.id);
        // The harvest merges into this stack, which the creatures' searches may have reserved from any group.
        put(make_chunk_group_item_owner(group_of(field->block.pos)), field->block.pos, 1, type_of<ItemWheat>(), owner);
        const entity_id reaper = add_fobble(owner, tile(start, wx, 14));
        tasks.push_back(
            given<ReapTask>(owner, field->block.pos, reaper, [&](ReapTask& task) { task.wheatid = field->block.id; })
                ->task.id);

        Bush* bush = place<Bush>(tile(g, tx, 19));
        bush->bushstate = BUSH_STATE::GROWN;
        bushes.push_back(bush->block.id);
        const entity_id gatherer = add_fobble(other, tile(start, wx, 19));
        tasks.push_back(
            given<GatherTask>(other, bush->block.pos, gatherer, [&](GatherTask& task) { task.bushid = bush->block.id; })
                ->task.id);

        Workshop* shop = bakery(tile(g, tx, 24), owner, 100 + g);
        const entity_id baker = add_fobble(owner, tile(start, wx, 24));
        tasks.push_back(given<CraftTask>(owner, shop->block.pos, baker, [&](CraftTask& task) {
                            task.workshopid = shop->block.id;
                            task.craftorderid = 100 + g;
                            task.item_type = type_of<Bread>();
                        })->task.id);
    }
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::COW) - 1] = reserve_wheat_nearby;

    s64 frames = 0;
    auto all_done = [&] {
        for (task_id id : tasks)
            if (!finished(id)) return false;
        return true;
    };
    for (; frames < 60 * 40 && !all_done(); ++frames) {
        frame();
        if (HasFatalFailure()) return;
    }
    EXPECT_LT(frames, 60 * 40) << "every task finished";
    EXPECT_GT(reservations.made.load(), 0);
    for (std::size_t g = 0; g < GROUPS; ++g) {
        const Tree* tree = get_kind_globally_raw<Tree>(trees[g]);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->block.health, 0) << g;
        const IronOre* ore = get_kind_globally_raw<IronOre>(ores[g]);
        ASSERT_NE(ore, nullptr);
        EXPECT_EQ(ore->block.health, 0) << g;
        EXPECT_EQ(get_kind_globally<Wheat>(fields[g]), nullptr) << g << ": reaped";
        EXPECT_NE(get_kind_globally<Bush>(bushes[g])->bushstate, BUSH_STATE::GROWN) << g << ": gathered";
    }
    EXPECT_EQ(ground(ADA, type_of<Bread>()) + ground(BOB, type_of<Bread>()), static_cast<s64>(GROUPS));
    EXPECT_EQ(ground(ADA, type_of<Berry>()) + ground(BOB, type_of<Berry>()), static_cast<s64>(GROUPS) * GATHER_YIELD);
}

}  // namespace
