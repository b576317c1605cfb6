#include "targets/server/adapters/network/rpc_debug_handlers.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "targets/server/adapters/network/client_limits.h"
#include "game/world_clock/world_clock.h"
#include "targets/server/adapters/network/query_replies.h"
#include "targets/server/adapters/network/rpc_dispatch.h"
#include "targets/server/adapters/world/world_clock_hooks.h"
#include "targets/server/runtime_state.h"

namespace {

// Written as a positive test so that a NaN fails it.
bool within(f64 value, f64 low, f64 high) { return value >= low && value <= high; }

constexpr f64 DEBUG_WORLD_CLOCK_RATE_MAX = 10.0;

}  // namespace

void rpc_debug_set_world_clock(f64 phase, f64 rate) {
    const Client_Context& caller = rpc_caller();
    if (!within(phase, 0.0, WORLD_CLOCK_SECONDS_PER_DAY)) {
        if (note_client_refusal(caller.peer, CLIENT_REFUSAL::DEBUG_VALUE, clock_seconds()))
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Rejected debug world-clock phase % from player %.", phase, caller.id);
        return;
    }
    if (!within(rate, 0.0, DEBUG_WORLD_CLOCK_RATE_MAX)) {
        if (note_client_refusal(caller.peer, CLIENT_REFUSAL::DEBUG_VALUE, clock_seconds()))
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Rejected debug world-clock rate % from player %.", rate, caller.id);
        return;
    }
    WorldClock& clock = server_runtime_state.clock;
    // A phase of a whole day wraps to the start of the same day.
    world_clock_set_day_phase(clock, phase);
    clock.rate = rate;
    // The economy's view is of the clock's day: a reply built before the change must not answer after it.
    forget_query_replies();
    // A refused write has logged why and is tried again by the periodic write; the clock is set either way.
    persist_world_clock();
    broadcast_world_clock_snapshot();
}
