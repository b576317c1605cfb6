/*
 * Supplies wheat fields at chosen points of their life and drives one through growth and reaping.
 * A test picks a stage, builds the block record from it, and puts the record and the stage's tasks
 * into its world. The harvest helper then alternates between looking at the field and calling the
 * caller's frame, with one frame budget for both halves.
 */
#include "tests/support/wheat_fields.h"

#include "game/chunk/block_lookups.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/item/item_store.h"
#include "game/object/kinds.h"
#include "game/object/records/block_kinds.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_task_constructors.h"
#include "game/task/task_manager.h"

#include <gtest/gtest.h>

namespace {

bool has(BLOCK_STATE state, BLOCK_STATE flag) { return (static_cast<u8>(state) & static_cast<u8>(flag)) != 0; }

// Counts only wheat held by an owner of kind CHUNK_GROUP, so wheat kept anywhere else does not
// enter the harvest.
s64 ground_wheat(player_id owner) {
    return item_amount(owner, type_of<ItemWheat>(), owner_kind_mask(OWNER_KIND::CHUNK_GROUP), 0);
}

// The columns follow Wheat_Field_Stage: name, building, build_progress, state, growth, sow_task,
// build_task. The flag and the progress vary separately, hence rows that are still BUILDING at
// 1.0.
constexpr Wheat_Field_Stage STAGES[] = {
    {"Unsown", true, 0.0f, WHEAT_STATE::NONE, 0.0f, true, false},
    {"UnsownWithoutItsSowing", true, 0.0f, WHEAT_STATE::NONE, 0.0f, false, false},
    {"UnsownWithABuildTaskBesideItsSowing", true, 0.0f, WHEAT_STATE::NONE, 0.0f, true, true},
    {"UnsownWithABuildTaskAlone", true, 0.0f, WHEAT_STATE::NONE, 0.0f, false, true},
    {"HalfSown", true, 0.5f, WHEAT_STATE::NONE, 0.0f, true, false},
    {"SownToTheEndButStillFlagged", true, 1.0f, WHEAT_STATE::NONE, 0.0f, false, false},
    {"SownToTheEndWithItsSowingToRun", true, 1.0f, WHEAT_STATE::NONE, 0.0f, true, false},
    {"Growing", false, 1.0f, WHEAT_STATE::GROWING, 0.4f, false, false},
    {"Grown", false, 1.0f, WHEAT_STATE::GROWN, 1.0f, false, false},
    {"FinishedButNeverSetGrowing", false, 1.0f, WHEAT_STATE::NONE, 0.0f, false, false},
};

}  // namespace

std::span<const Wheat_Field_Stage> wheat_field_stages() { return STAGES; }

// Fills in the block alone. The stage's sow_task and build_task are not acted on here, so the
// caller has to create those tasks.
Wheat wheat_field_at_stage(const Wheat_Field_Stage& stage, block_id id, player_id owner, world_tile tile) {
    Wheat wheat{};
    wheat.block.id = id;
    wheat.block.owner_id = owner;
    wheat.block.pos = tile;
    wheat.block.state = stage.building ? BLOCK_STATE::BUILDING : BLOCK_STATE::NONE;
    wheat.block.build_progress = stage.build_progress;
    wheat.wheatstate = stage.state;
    wheat.growthprogress = stage.growth;
    return wheat;
}

Wheat_Field_Harvest grow_and_reap_wheat_field(world_tile tile, block_id wheat, player_id owner,
                                              const std::function<void()>& frame, s64 max_frames) {
    Wheat_Field_Harvest end;
    // Taken before the first frame, so wheat already lying on the ground is subtracted from the
    // harvest at the end.
    const s64 before = ground_wheat(owner);
    // Looks the field up afresh each time, because a frame may destroy it and a pointer kept
    // across frames could dangle.
    auto field = [&] { return get_kind_from_chunk_raw<Wheat>(tile, wheat); };
    for (; end.frames < max_frames; ++end.frames) {
        const Wheat* now = field();
        if (!now || has(now->block.state, BLOCK_STATE::DESTROYED)) break;
        // Both conditions are needed: a field flagged BUILDING does not count as finished even if
        // its state says GROWN.
        if (!has(now->block.state, BLOCK_STATE::BUILDING) && now->wheatstate == WHEAT_STATE::GROWN) {
            end.grown = true;
            break;
        }
        frame();
    }
    if (!end.grown) return end;

    Player* player = get_player(owner);
    ReapTask* reap = create_authoritative_reap_task(player, field());
    EXPECT_NE(reap, nullptr);
    if (!reap) return end;
    EXPECT_TRUE(record_task_tree_committed_change(reap->task.id, CommittedWorldOperation::CREATE, 1));
    notify_idle_fobble_of_new_task(player);
    // Goes on with the same counter: if growing took 300 of 1000 frames, the reaping has 700 left.
    for (; end.frames < max_frames; ++end.frames) {
        const Wheat* now = field();
        if (!now || has(now->block.state, BLOCK_STATE::DESTROYED)) {
            end.reaped = true;
            break;
        }
        frame();
    }
    // Also set when the frames ran out before the field was gone, so read it together with reaped.
    end.harvest = ground_wheat(owner) - before;
    return end;
}
