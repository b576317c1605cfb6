#pragma once

// Following one wheat field to its harvest, for the tests of fields that come back with their chunk: the
// frames run (the caller's own frame, with whatever world and workers it set up) until the field stands
// GROWN, then the owner is given a reap of it, as the reap command gives one, and the frames run until the
// field is gone.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"
#include "game/object/records/block_kinds.h"

#include <functional>
#include <ostream>
#include <span>

// A wheat field as a chunk may bring it back, with the tasks of it that are stored beside it.
struct Wheat_Field_Stage {
    const char* name;
    bool building;          // BUILDING: not sown yet
    f32 build_progress;     // how far the sowing came
    WHEAT_STATE state;
    f32 growth;
    bool sow_task;          // its owner holds a queued sowing of it
    bool build_task;        // its owner holds a queued build task of it (an earlier run's repair made one)
};

// GoogleTest prints a parameter into the test's name as CTest lists it; by its name, not its bytes (the bytes
// hold a pointer, which differs from build to build).
inline void PrintTo(const Wheat_Field_Stage& stage, std::ostream* out) { *out << stage.name; }

// Unsown (with its sowing, without any task, with an earlier run's build task beside its sowing, with that
// build task alone), half sown, sown to the end but still flagged (with and without its sowing), growing,
// grown, and finished but never set growing (what an earlier run's build task left).
std::span<const Wheat_Field_Stage> wheat_field_stages();

// Whether a field at the stage, once repaired, is still to be sown: it is unsown, or its sowing is there
// to finish it.
inline bool wheat_field_still_to_sow(const Wheat_Field_Stage& stage) {
    return stage.building && (stage.build_progress < 1.0f || stage.sow_task);
}

// The owner's field at the tile with the id, at the stage.
Wheat wheat_field_at_stage(const Wheat_Field_Stage& stage, block_id id, player_id owner, world_tile tile);

struct Wheat_Field_Harvest {
    bool grown = false;    // the field stood finished and GROWN within the frames
    bool reaped = false;   // then the reap destroyed it within the frames
    s64 harvest = 0;       // the ItemWheat the owner gained on the ground meanwhile
    s64 frames = 0;        // the frames it took
};

Wheat_Field_Harvest grow_and_reap_wheat_field(world_tile tile, block_id wheat, player_id owner,
                                              const std::function<void()>& frame, s64 max_frames);
