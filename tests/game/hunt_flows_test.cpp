// Hunts carried out by the real fobble step, tree and Attack leaf on the eight group threads, frame after frame
// as the server runs them (crossers migrated, groups stepped, effects applied): a row of chunks each in a group
// of its own, and one chunk above the first that shares its group. The prey stands in the hunter's own chunk,
// in a neighbouring chunk of the same group, in a neighbouring chunk of another group, or walks over a group
// border while it is chased; in each the hunter strikes it down, the meat lies on the prey's tile in the pool
// of the prey's group and the production event and every record land in the journals of the groups that hold
// their objects. Cows that wander by their own rule over the borders are struck down all the same. A prey that
// dies or leaves the world in another group ends the hunt as a failure.

#include "game/behaviour/hunt_leaf.h"
#include "game/behaviour/need_leaves.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_group_update.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/entity/entity_lookups.h"
#include "game/entity/animal_update.h"
#include "game/entity/entity_migration.h"
#include "game/object/entity_storage.h"
#include "game/object/kind_codes.h"
#include "game/object/records/animals.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/simulation/chunk_group_step.h"
#include "game/task/task_lookup.h"
#include "tests/support/group_row_flows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Where a walking cow is led: written before the groups run, read by the cows' group threads.
world_pos cow_goal{};

// A cow that walks at a steady pace to `cow_goal` and stands there, noting the chunk edges it crosses so that
// migration moves it, as the animals' own walk does.
void walk_cow_to_goal(Entity* cow, f32 dt) {
    const vec2 to = vec2(cow_goal) - vec2(cow->p);
    const f32 left = length(to);
    if (left == 0.0f) return;
    const f32 step = 40.0f * dt;
    const world_pos before = cow->p;
    cow->p = left <= step ? cow_goal : world_pos(vec2(cow->p) + to * (step / left));
    note_creature_step(*cow, type_of<Cow>(), before);
    record_entity_committed_change(cow, CommittedWorldOperation::UPDATE);
}

struct Hunt_Flows : Group_Row_Flows {
    Chunk* upper = nullptr;  // chunk (0, 1): in the first chunk's group
    block_id next_block = 7000;

    void install() override { install_hunt_and_need_leaves(); }
    void SetUp() override {
        Group_Row_Flows::SetUp();
        if (HasFatalFailure()) return;
        upper = Test_World::grass_chunk_in_a_group(chunk_key(0, 1));
        ASSERT_NE(upper, nullptr);
        ASSERT_EQ(upper->chunk_group, chunks[0]->chunk_group) << "the upper chunk shares the first chunk's group";
    }

    void frame() {
        migrate_group_crossers();
        run_chunk_groups(FRAME);
        check_and_clear_group_journals();
    }
    static bool finished(task_id id) {
        const Task* task = get_task(id);
        return !task || task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED;
    }
    // The frames here merge no journal, so a finished task stays in its manager with its last state.
    static bool completed(task_id id) {
        const Task* task = get_task(id);
        return task && task->state == TASK_STATE::COMPLETED;
    }
    static bool cancelled(task_id id) {
        const Task* task = get_task(id);
        return task && task->state == TASK_STATE::CANCELLED;
    }
    static chunk_group_id registered_group(entity_id id) {
        chunk_group_id group = 0;
        find_entity_chunk_group_id(id, &group);
        return group;
    }
    static s64 meat_in_pool(chunk_group_id group) {
        return item_amount_in_pool(get_item_pool(group), BOB, true, type_of<RawMeat>(),
                                   owner_kind_mask(OWNER_KIND::CHUNK_GROUP), 0);
    }
    static s64 hunting_events(chunk_group_id group, entity_id prey) {
        s64 count = 0;
        for (const EconomicProductionEvent& event : world_tilemap.chunk_groups[group - 1].economic_events.events)
            if (event.kind == ECONOMIC_PRODUCTION_KIND::HUNTING && event.source_id == prey) ++count;
        return count;
    }
};

TEST_F(Hunt_Flows, TheHunterStrikesItsPreyDownWhereverItStandsAndTheMeatLiesInThePreysGroup) {
    const struct {
        const char* what;
        world_tile hunter;
        world_tile prey;
        world_tile walks_to;  // the prey stands when it equals `prey`
        bool walled;          // a wall was put up under the prey: the hunter stands beside it, never on it
    } cases[] = {
        {"in the hunter's own chunk", tile(0, 20, 5), tile(0, 26, 5), tile(0, 26, 5), false},
        {"in a neighbouring chunk of the same group", {12, 29}, {12, 33}, {12, 33}, false},
        {"in a neighbouring chunk of another group", tile(0, 29, 8), tile(1, 1, 8), tile(1, 1, 8), false},
        {"on the first tile across the border", tile(0, 30, 11), tile(1, 0, 11), tile(1, 0, 11), false},
        // The free tile nearest the hunter lies in its own group: the one it stands on must be the prey's.
        {"walled in on the first tile across the border", tile(2, 30, 20), tile(3, 0, 20), tile(3, 0, 20), true},
        {"walking over the border mid-hunt", tile(3, 20, 14), tile(3, 29, 14), tile(4, 4, 14), false},
        {"walking back into the hunter's group", tile(5, 20, 17), tile(6, 3, 17), tile(5, 24, 17), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const entity_id hunter = add_creature<Fobble>(BOB, c.hunter);
        const entity_id prey = add_creature<Cow>(0, c.prey);
        cow_goal = tile_to_world_center(c.walks_to);
        chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::COW) - 1] =
            c.walks_to == c.prey ? nullptr : walk_cow_to_goal;
        if (c.walled) {
            Wall wall{};
            wall.block.id = next_block++;
            wall.block.pos = c.prey;
            wall.block.owner_id = BOB;
            ASSERT_TRUE(insert_block_into_world_storage(get_chunk(world_tile_to_chunk_key(c.prey)), wall));
        }
        const task_id hunt =
            given<HuntTask>(BOB, c.prey, hunter, [&](HuntTask& task) { task.target = prey; })->task.id;

        s64 frames = 0;
        for (; frames < 60 * 30 && !finished(hunt); ++frames) {
            frame();
            if (HasFatalFailure()) return;
        }
        ASSERT_LT(frames, 60 * 30) << "the hunt never ended";
        EXPECT_TRUE(completed(hunt)) << "the hunt failed";

        const Entity* body = get_entity_raw(prey);
        ASSERT_NE(body, nullptr);
        EXPECT_TRUE(entity_is_destroyed(*body));
        EXPECT_EQ(body->health, 0);
        const world_tile fell_at = world_to_tile(body->p);
        const chunk_group_id group = group_of(fell_at);
        EXPECT_EQ(registered_group(prey), group);
        EXPECT_EQ(meat_in_pool(group), COW_RAW_MEAT) << "the meat lies in the pool of the group the prey fell in";
        EXPECT_EQ(hunting_events(group, prey), 1) << "the production event is the prey's group's";
        const Fobble* f = get_fobble(hunter);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->taskid, 0u);
        EXPECT_EQ(f->state, FOBBLE_STATE::IDLE);

        // The next case starts from a world without this one's meat.
        get_fobble(hunter)->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
        for (ChunkGroup* g : world_tilemap.active_groups) {
            ItemPool* pool = get_item_pool(g->id);
            for (std::size_t i = pool->stacks.size(); i-- > 0;)
                if (pool->stacks[i].item_type == type_of<RawMeat>()) remove_item_from_owner(pool->stacks[i].id);
        }
    }
}

TEST_F(Hunt_Flows, APreyThatDiesOrLeavesTheWorldInAnotherGroupEndsTheHuntAsAFailure) {
    const struct {
        const char* what;
        std::function<void(entity_id)> end;
    } cases[] = {
        {"killed by something else",
         [](entity_id id) {
             Entity* e = get_entity_raw(id);
             e->health = 0;
             e->lifecycle_state = ENTITY_STATE::DESTROYED;
         }},
        {"taken out of the world",
         [](entity_id id) {
             chunk_group_id group = 0;
             ASSERT_TRUE(find_entity_chunk_group_id(id, &group));
             ASSERT_TRUE(remove_entity_from_storage(&world_tilemap.chunk_groups[group - 1].entities, id));
             world_tilemap.entity_group_index.erase(id);
         }},
    };
    s64 row = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const entity_id hunter = add_creature<Fobble>(BOB, tile(0, 10, row));
        const entity_id prey = add_creature<Cow>(0, tile(1, 20, row));
        const task_id hunt =
            given<HuntTask>(BOB, tile(1, 20, row), hunter, [&](HuntTask& task) { task.target = prey; })->task.id;
        for (s64 i = 0; i < 30; ++i) frame();  // the chase is on, the prey still far in the other group
        ASSERT_FALSE(finished(hunt));
        ASSERT_NE(registered_group(prey), registered_group(hunter));
        c.end(prey);
        s64 frames = 0;
        for (; frames < 60 && !finished(hunt); ++frames) frame();
        EXPECT_TRUE(cancelled(hunt)) << "the hunt fails";
        EXPECT_EQ(get_fobble(hunter)->taskid, 0u);
        EXPECT_EQ(meat_in_pool(group_of(tile(1, 20, row))), 0);
        row += 3;
    }
}

TEST_F(Hunt_Flows, HuntersAcrossEveryBorderStrikeDownCowsThatWanderAsTheyWill) {
    // Cows one tile past each border, hunters a few tiles short of it in the group before, the cows walking and
    // grazing by their own rule: they step back and forth over the border while they are chased.
    install_animal_updates(&chunk_group_update_table);
    std::vector<task_id> hunts;
    std::vector<entity_id> prey;
    for (std::size_t g = 0; g + 1 < GROUPS; ++g) {
        for (s64 row = 2; row < 30; row += 4) {
            const entity_id hunter = add_creature<Fobble>(BOB, tile(g, 28, row));
            prey.push_back(add_creature<Cow>(0, tile(g + 1, 1, row)));
            hunts.push_back(given<HuntTask>(BOB, tile(g + 1, 1, row), hunter, [&](HuntTask& task) {
                                task.target = prey.back();
                            })->task.id);
        }
    }
    const auto open = [&] {
        return std::count_if(hunts.begin(), hunts.end(), [](task_id id) { return !finished(id); });
    };
    s64 frames = 0;
    for (; frames < 60 * 150 && open() > 0; ++frames) {
        frame();
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(open(), 0) << "hunts still running after 150 s";
    for (std::size_t i = 0; i < hunts.size(); ++i) {
        EXPECT_TRUE(completed(hunts[i])) << "hunt " << i << " failed";
        const Entity* body = get_entity_raw(prey[i]);
        ASSERT_NE(body, nullptr);
        EXPECT_TRUE(entity_is_destroyed(*body)) << i;
    }
    s64 meat = 0;
    for (ChunkGroup* g : world_tilemap.active_groups) meat += meat_in_pool(g->id);
    EXPECT_EQ(meat, static_cast<s64>(hunts.size()) * COW_RAW_MEAT);
}

}  // namespace
