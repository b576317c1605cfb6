// Hauling, hunting, eating and sleeping on the eight group threads, a row of chunks each in a group of its
// own: every frame the main thread schedules the loose logs' hauls into stockpiles of the neighbouring group,
// workers hunt cows across the border, eat bread lying in a neighbouring group's stockpile and sleep in beds
// of the neighbouring group, and some tasks are cancelled between frames. Afterwards the pools are whole,
// each stockpile's count equals its taken slots, no stack lies in two places, and every record of every frame
// lay in the journal of the group that holds its object. A sanitized run (thread) reports the races the rule
// would let through.

#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/haul_leaves.h"
#include "game/behaviour/hunt_leaf.h"
#include "game/behaviour/need_leaves.h"
#include "game/behaviour/work_leaves.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/object/records/animals.h"
#include "game/entity/entity_lookups.h"
#include "game/behaviour/fobble_update.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/object/default_objects.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/stockpile/stockpile_table.h"
#include "game/stockpile/stockpile_world.h"
#include "game/task/task_cancel.h"
#include "game/task/task_header.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "game/task/task_trees.h"
#include "tests/support/group_row_flows.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <vector>

namespace {

struct Stockpile_Flows : Group_Row_Flows {
    block_id next_block = 9000;
    s64 misplaced_records = 0;

    void install() override {
        install_walk_and_work_leaves();
        install_haul_leaves();
        install_hunt_and_need_leaves();
    }

    // The neighbouring chunk a group's workers reach into, and the column next to the shared border.
    static std::size_t neighbour(std::size_t g) { return g + 1 < GROUPS ? g + 1 : g - 1; }
    static s64 near_border(std::size_t from, std::size_t to, s64 off) { return to > from ? off : 31 - off; }

    // One frame as the server runs it: hauls scheduled, crossers migrated, the groups stepped; every record
    // of the frame is checked against the group that holds its object.
    void frame() {
        schedule_stockpile_hauling();
        migrate_group_crossers();
        run_chunk_groups(FRAME);
        misplaced_records += check_and_clear_group_journals();
        reset_committed_change_journal(&authoritative_host.committed_changes);
    }
};

TEST_F(Stockpile_Flows, EightGroupsHaulHuntEatAndSleepAcrossTheirBorders) {
    std::vector<task_id> hunts, meals, sleeps;
    std::vector<entity_id> cows;
    std::vector<block_id> beds;
    std::vector<stockpile_id> piles;
    for (std::size_t g = 0; g < GROUPS; ++g) {
        const player_id owner = g % 2 == 0 ? ADA : BOB;
        const std::size_t n = neighbour(g);
        const s64 wx = near_border(n, g, 3);   // the workers' column, near the border with n
        const s64 nx = near_border(g, n, 1);   // the first column of n beside the border

        // Logs on this group's ground; the owner's stockpile lies across the border in n.
        const world_tile pile_start = tile(n, std::min(nx, nx + (n > g ? 2 : -2)), 4);
        Stockpile* pile = create_stockpile_in_world(owner, pile_start, {pile_start.x + 3, pile_start.y + 3});
        ASSERT_NE(pile, nullptr);
        piles.push_back(pile->id);
        for (s64 k = 0; k < 3; ++k)
            put(make_chunk_group_item_owner(group_of(tile(g, 0, 0))), tile(g, wx, 4 + k), 2, type_of<Log>(), owner);
        add_creature<Fobble>(owner, tile(g, wx, 8));  // the hauler, idle

        // A bread lying in the stockpile for the eater.
        const world_tile bread_tile{pile_start.x + 2, pile_start.y + 2};
        const item_id bread = put(make_stockpile_item_owner(pile->id), bread_tile, 2, type_of<Bread>(), owner);
        const entity_id eater = add_creature<Fobble>(owner, tile(g, wx, 12));
        meals.push_back(given<EatTask>(owner, bread_tile, eater, [&](EatTask& task) {
                            task.itemid = bread;
                            task.target_fobble_id = eater;
                        })->task.id);

        // A wild cow across the border.
        const entity_id cow = add_creature<Cow>(0, tile(n, nx + (n > g ? 2 : -2), 16));
        cows.push_back(cow);
        const entity_id hunter = add_creature<Fobble>(owner, tile(g, wx, 16));
        hunts.push_back(given<HuntTask>(owner, tile(n, nx, 16), hunter, [&](HuntTask& task) { task.target = cow; })->task.id);

        // A bed of the owner across the border, claimed as the start of sleep claims it.
        Bed bed{};
        bed.block.id = next_block++;
        bed.block.pos = tile(n, nx + (n > g ? 1 : -1), 22);
        bed.block.owner_id = owner;
        ASSERT_TRUE(insert_block_into_world_storage(get_chunk(world_tile_to_chunk_key(bed.block.pos)), bed));
        beds.push_back(bed.block.id);
        const entity_id sleeper = add_creature<Fobble>(owner, tile(g, wx, 22));
        get_kind_globally_raw<Bed>(bed.block.id)->sleeping_fobble_id = sleeper;
        sleeps.push_back(given<SleepTask>(owner, bed.block.pos, sleeper, [&](SleepTask& task) {
                             task.bedid = bed.block.id;
                             task.target_fobble_id = sleeper;
                         })->task.id);
    }

    std::set<task_id> cancelled_hauls;
    for (s64 f = 0; f < 60 * 60; ++f) {
        frame();
        if (HasFatalFailure()) return;
        if (f == 90) {
            // The sleep of the even groups ends; one haul of each player is called off on its way.
            for (std::size_t g = 0; g < GROUPS; g += 2) task_cancel(get_task(sleeps[g]), "woken", 0);
            for (player_id owner : {ADA, BOB}) {
                kind_storage_find_first(manager(owner)->tasks, [&](const Task& task) {
                    if (task.task_type != type_of<StockpileHaulTask>() || !task_is_active(&task)) return false;
                    cancelled_hauls.insert(task.id);
                    return true;
                });
            }
            for (task_id id : cancelled_hauls) task_cancel(get_task(id), "called off", 0);
        }
    }
    EXPECT_EQ(misplaced_records, 0);
    EXPECT_EQ(cancelled_hauls.size(), 2u);

    for (const ChunkGroup* group : world_tilemap.active_groups) EXPECT_TRUE(validate_item_pool(group->id)) << group->id;

    // Each stockpile counts what it holds; each stack lies in one place only.
    std::set<item_id> seen;
    s64 stored_logs = 0;
    auto once = [&](item_id id, const char* where) {
        if (id == 0) return;
        EXPECT_TRUE(seen.insert(id).second) << "stack " << id << " also " << where;
    };
    for (stockpile_id id : piles) {
        Stockpile* pile = get_stockpile(id);
        s64 taken = 0;
        for (const ItemSlot& slot : pile->item_slots.slots) {
            if (slot.state == ITEM_SLOT_STATE::NONE) continue;
            ++taken;
            if (slot.state != ITEM_SLOT_STATE::OCCUPIED) continue;
            once(slot.stack_id, "in a stockpile");
            ItemOwner holder;
            ASSERT_TRUE(get_item_owner(slot.stack_id, &holder)) << slot.stack_id;
            EXPECT_EQ(holder.kind, OWNER_KIND::STOCKPILE);
            EXPECT_EQ(holder.key, id);
            const ItemStack* stack = get_item_raw(slot.stack_id);
            if (stack && stack->item_type == type_of<Log>()) ++stored_logs;
        }
        EXPECT_EQ(pile->current, taken) << "stockpile " << id;
    }
    for (const ChunkGroup* group : world_tilemap.active_groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) once(slot.stack_id, "on the ground");
        bucket_array_for_each(&kind_array<Fobble>(&const_cast<ChunkGroup*>(group)->entities), [&](Fobble& fobble) {
            for (const ItemSlot& slot : fobble.entity.item_slots.slots) once(slot.stack_id, "carried");
        });
    }
    EXPECT_GE(stored_logs, static_cast<s64>(GROUPS)) << "logs reached the stockpiles across the borders";

    for (std::size_t g = 0; g < GROUPS; ++g) {
        const Task* hunt = get_task(hunts[g]);
        EXPECT_TRUE(!hunt || hunt->state == TASK_STATE::COMPLETED) << "hunt " << g;
        EXPECT_TRUE(entity_is_destroyed(*get_entity_raw(cows[g]))) << "cow " << g;
        const Task* meal = get_task(meals[g]);
        EXPECT_TRUE(!meal || meal->state == TASK_STATE::COMPLETED) << "meal " << g;
        const Bed* bed = get_kind_globally_raw<Bed>(beds[g]);
        if (g % 2 == 0) {
            EXPECT_EQ(bed->sleeping_fobble_id, 0u) << "the woken sleeper let go of bed " << g;
        } else {
            EXPECT_NE(bed->sleeping_fobble_id, 0u) << "bed " << g;
            const Task* sleep = get_task(sleeps[g]);
            ASSERT_NE(sleep, nullptr);
            EXPECT_EQ(sleep->state, TASK_STATE::RUNNING) << "sleep " << g;
        }
    }
    EXPECT_EQ(item_amount(ADA, type_of<RawMeat>(), owner_kind_mask(OWNER_KIND::CHUNK_GROUP), 0) +
                  item_amount(BOB, type_of<RawMeat>(), owner_kind_mask(OWNER_KIND::CHUNK_GROUP), 0),
              static_cast<s64>(GROUPS) * COW_RAW_MEAT);
}

}  // namespace
