#pragma once

// The small world of the task tests: the item tests' two groups (chunk (0, 0) in group A with the carrier
// fobble 7, chunk (1, 0) in group B) with a second fobble in B, two players in the players table, each with
// a task manager, an axe and logs on the ground and a bed in A. Task ids come from the world's own counter.

#include "game/object/records/block_kinds.h"
#include "game/object/block_storage.h"
#include "game/player/authoritative_players.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/task/default_timetable.h"
#include "game/task/task_header.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"
#include "tests/game/item_test_world.h"

#include <algorithm>

struct Task_Test_World : Item_Test_World {
    static constexpr player_id ADA = 1;
    static constexpr player_id BOB = 2;
    static constexpr entity_id WORKER_B = 8;
    static constexpr world_tile WORKER_B_TILE{38, 6};
    static constexpr block_id BED = 200;
    static constexpr world_tile BED_TILE{9, 9};

    void SetUp() override {
        Item_Test_World::SetUp();
        if (HasFatalFailure()) return;
        for (player_id id : {ADA, BOB}) {
            initialize_player_timetable(Test_World::add_player_with_task_manager(id));
        }
        Fobble fobble{};
        fobble.entity.id = WORKER_B;
        fobble.entity.owner_id = BOB;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        fobble.entity.p = tile_to_world_center(WORKER_B_TILE);
        ASSERT_TRUE(entity_storage_add(&group_b->entities, fobble));
        register_entity_in_group(WORKER_B, group_b);

        Bed bed{};
        bed.block.id = BED;
        bed.block.owner_id = ADA;
        bed.block.pos = BED_TILE;
        Chunk* a = get_chunk(chunk_key(0, 0));
        ASSERT_TRUE(kind_storage_add(&a->blocks, bed));
        register_block_chunk(BED, a->key);
    }

    void TearDown() override {
        deinit_authoritative_players();
        Item_Test_World::TearDown();
    }

    static TaskManager* manager(player_id id) { return get_player(id)->task_manager; }

    // A value of the kind with a fresh header, as a creator fills it.
    template <class Kind>
    static Kind fresh(player_id owner, task_id parent = 0) {
        Kind task{};
        init_task_header(&task.task, manager(owner), owner, parent);
        return task;
    }

    // A stored root of the kind, queued.
    template <class Kind>
    static Kind* root(player_id owner) {
        return task_add_root(manager(owner), fresh<Kind>(owner));
    }

    // The committed changes of a kind and id in a journal.
    static s64 changes_of(const std::vector<CommittedWorldChange>& journal, CommittedWorldObjectKind kind, u64 id) {
        return std::count_if(journal.begin(), journal.end(),
                             [&](const CommittedWorldChange& change) { return change.kind == kind && change.id == id; });
    }
    static s64 journal_size() {
        s64 total = static_cast<s64>(host()->changes.size());
        for (ChunkGroup& group : world_tilemap.chunk_groups) total += static_cast<s64>(group.committed_changes.changes.size());
        return total;
    }
};
