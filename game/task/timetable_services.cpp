/*
 * Answers task code from the world clock bound at start-up: whether an owner's timetable reads
 * WORK at this moment, and how much game time a real step covers. The clock is read afresh on each
 * call.
 */
#include "game/task/timetable_services.h"

#include "game/object/records/player_timetable.h"
#include "game/object/records/fobble.h"
#include "game/player/authoritative_players.h"
#include "game/world_clock/world_clock.h"
#include "game/world_runtime/world_runtime_binding.h"

#include <algorithm>

bool fobble_timetable_allows_work(const Fobble* fobble) {
    if (!fobble || fobble->entity.owner_id == 0) return true;
    return owner_timetable_allows_work(get_player(fobble->entity.owner_id));
}

bool owner_timetable_allows_work(const Player* owner) {
    if (!owner || !player_timetable_valid(owner->timetable)) return true;
    const f64 now = world_runtime_clock().elapsed_game_seconds;
    return player_timetable_activity_at(owner->timetable, now) == FOBBLE_TIMETABLE_ACTIVITY::WORK;
}

f32 authoritative_game_delta(f32 real_step) {
    // Negated so that a NaN step also gives 0.
    if (!(real_step > 0.0f)) return 0.0f;
    const f32 rate = static_cast<f32>(std::max(world_runtime_clock().rate, 0.0));
    // A step of 0.05 at rate 2 gives 0.05 × 60 × 2 = 6.
    return (real_step * 60.0f) * rate;
}
