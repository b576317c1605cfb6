#pragma once

// The fixture of the flows that run the real fobble step on the eight group threads: a row of READY grass
// chunks, chunk g in a chunk group of its own, so that every step near a border reaches into another group;
// two players with task managers; the default objects registered before any group runs, as at the server's
// start-up; the world clock standing still, so that no hunger interrupts the work. A flow installs the
// leaves and updates it runs in `install`. The helpers place creatures, stacks and assigned tasks, and
// check after a frame that every record lies in the journal of the group that holds its object.

#include "game/chunk/chunk.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_group.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/item/item_store.h"
#include "game/object/entity_storage.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "game/task/task_trees.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <functional>

struct Group_Row_Flows : testing::Test {
    static constexpr std::size_t GROUPS = CHUNK_GROUP_COUNT;
    static constexpr player_id ADA = 1;
    static constexpr player_id BOB = 2;
    static constexpr f64 FRAME = 1.0 / 60.0;

    Test_World world;
    std::array<Chunk*, GROUPS> chunks{};
    entity_id next_entity = 100;

    void SetUp() override;
    void TearDown() override;
    // What the flow's creatures run beyond the fobble step (leaves, block updates, recipes): called once the
    // world has started, before the players and chunks are made.
    virtual void install() {}

    static TaskManager* manager(player_id id) { return get_player(id)->task_manager; }
    // Tile (x, y) of chunk g of the row.
    static world_tile tile(std::size_t g, s64 x, s64 y) { return {static_cast<s64>(g) * 32 + x, y}; }
    static chunk_group_id group_of(world_tile at) { return get_chunk_group(at)->id; }

    // A creature of the owner (0: wild) at the tile, alive at full health, stored in the tile's group and
    // registered there.
    template <class Kind>
    entity_id add_creature(player_id owner, world_tile at) {
        Kind creature{};
        creature.entity.id = next_entity++;
        creature.entity.owner_id = owner;
        creature.entity.lifecycle_state = ENTITY_STATE::NONE;
        creature.entity.health = 100;
        creature.entity.p = tile_to_world_center(at);
        ChunkGroup* group = get_chunk_group(at);
        EXPECT_TRUE(entity_storage_add(&group->entities, creature));
        register_entity_in_group(creature.entity.id, group);
        return creature.entity.id;
    }
    // A stack added straight to the store under the holder at the tile, reserved when asked.
    static item_id put(ItemOwner holder, world_tile at, s64 count, const TypeInfo* kind, player_id owner,
                       bool reserved = false);
    // A root task of the owner at the location, filled by `fill` and assigned to the worker.
    template <class Kind>
    static Kind* given(player_id owner, world_tile location, entity_id worker, const std::function<void(Kind&)>& fill) {
        Kind task{};
        init_task_header(&task.task, manager(owner), owner, 0);
        task.task.location = location;
        fill(task);
        Kind* stored = task_add_root(manager(owner), task);
        EXPECT_NE(stored, nullptr);
        EXPECT_TRUE(task_assign(&stored->task, get_fobble(worker)));
        return stored;
    }

    // Checks every record of each group's journal against the group that holds its object (a creature by
    // the groups' index, a stack by the locator table while it has one, a block by its tile, a stockpile by
    // its first tile), then empties the groups' journals. Each misplaced or unknown record is a failure; the
    // number of misplaced records is returned.
    static s64 check_and_clear_group_journals();
};
