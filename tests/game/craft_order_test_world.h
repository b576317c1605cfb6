#pragma once

// The world of the craft-order tests: a task tests' world (players ADA and BOB with task managers, chunks
// (0, 0) in group A and (1, 0) in group B) with its workshop at (5, 5) built, IDLE, a MILL of
// `workshop_owner` (ADA unless the fixture says otherwise: ADA has no workers, so nothing takes the trees a
// test looks at), and a recipe catalogue of the test's own:
// Flour (4 ItemWheat) and Axe (2 Log) at the mill, ItemBed (2 Log, 3 ItemWheat) at the mill, Bread (2
// Flour) at the bakery. Commands go straight to the dispatcher.

#include "game/block/craft_cycle.h"
#include "game/block/workshop_orders.h"
#include "game/chunk/block_lookups.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/simulation/authoritative_craft_orders.h"
#include "game/simulation/authoritative_craft_scheduling.h"
#include "game/simulation/authoritative_host.h"
#include "tests/game/task_test_world.h"

#include <initializer_list>
#include <vector>

template <class Base>
struct Craft_Order_World_Of : Base {
    using Base::ADA;
    using Base::BOB;
    using Base::WORKSHOP;
    using Base::WORKSHOP_TILE;
    using Base::host;
    std::vector<Recipe> saved_recipes;
    player_id workshop_owner = ADA;

    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure()) return;
        saved_recipes = recipe_catalogue;
        recipe_catalogue = {
            recipe(type_of<Flour>(), WORKSHOP_TYPE::MILL, {{type_of<ItemWheat>(), 4}}),
            recipe(type_of<Axe>(), WORKSHOP_TYPE::MILL, {{type_of<Log>(), 2}}),
            recipe(type_of<ItemBed>(), WORKSHOP_TYPE::MILL, {{type_of<Log>(), 2}, {type_of<ItemWheat>(), 3}}),
            recipe(type_of<Bread>(), WORKSHOP_TYPE::BAKERY, {{type_of<Flour>(), 2}}),
        };
        Workshop* workshop = shop();
        workshop->block.owner_id = workshop_owner;
        workshop->type = WORKSHOP_TYPE::MILL;
        workshop->workshopstate = WORKSHOP_STATE::IDLE;
        forget_changes();
    }
    void TearDown() override {
        recipe_catalogue = saved_recipes;
        Base::TearDown();
    }

    static Recipe recipe(const TypeInfo* output, WORKSHOP_TYPE type, std::initializer_list<RecipeItemRow> inputs) {
        Recipe made{};
        for (const RecipeItemRow& row : inputs) made.inputs[made.input_count++] = row;
        made.outputs[made.output_count++] = {output, 1};
        made.primary_output = output;
        made.workshop_type = type;
        return made;
    }

    static Workshop* shop(block_id id = WORKSHOP, world_tile tile = WORKSHOP_TILE) {
        return get_kind_from_chunk_raw<Workshop>(tile, id);
    }

    static AuthoritativeCommandResult add(player_id actor, CRAFT_ORDER_TYPE type, const TypeInfo* item, s32 amount,
                                          world_tile tile = WORKSHOP_TILE, block_id id = WORKSHOP) {
        return execute_authoritative_game_command({actor, make_craft_order_command(tile, id, type, item, amount)});
    }
    static AuthoritativeCommandResult remove(player_id actor, craftorder_id order, world_tile tile = WORKSHOP_TILE,
                                             block_id id = WORKSHOP) {
        return execute_authoritative_game_command({actor, make_remove_craft_order_command(tile, id, order)});
    }
    // A MANY order of the owner's that must be accepted; its id.
    craftorder_id order(const TypeInfo* item, s32 amount = 1) {
        const AuthoritativeCommandResult result = add(workshop_owner, CRAFT_ORDER_TYPE::MANY, item, amount);
        EXPECT_TRUE(result.ok) << sprint("%", result.error);
        return result.value;
    }

    void forget_changes() {
        clear_committed_change_journal(host());
        for (ChunkGroup& group : world_tilemap.chunk_groups) clear_committed_change_journal(&group.committed_changes);
    }
    // Every recorded change of the kind, host journal first, then the groups in order.
    static std::vector<CommittedWorldChange> changes(CommittedWorldObjectKind kind) {
        std::vector<CommittedWorldChange> out;
        for (const CommittedWorldChange& change : host()->changes)
            if (change.kind == kind) out.push_back(change);
        for (ChunkGroup& group : world_tilemap.chunk_groups)
            for (const CommittedWorldChange& change : group.committed_changes.changes)
                if (change.kind == kind) out.push_back(change);
        return out;
    }
    static std::vector<craftorder_id> order_ids(const Workshop* workshop = shop()) {
        std::vector<craftorder_id> ids;
        for (const CraftOrder& order : workshop->orders) ids.push_back(order.id);
        return ids;
    }
    s64 live_orders() const { return this->world.live_craft_order_count; }
};

using Craft_Order_World = Craft_Order_World_Of<Task_Test_World>;
