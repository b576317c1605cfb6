#include "definitions/context.h"

#include <atomic>

Context_Handover context_handover() {
    Context& ctx = context();
    return {ctx.logger, ctx.logger_data};
}

void adopt_context(const Context_Handover& handover) {
    Context& ctx = context();
    ctx.logger = handover.logger;
    ctx.logger_data = handover.logger_data;
    ctx.log_level = NORMAL;
}

void end_thread_work_unit() {
    context().temporary_storage.reset();
}

namespace {

// Each thread that draws without a seed of its own takes the next one of these; the generator's output
// function mixes consecutive seeds into unrelated sequences.
std::atomic<u64> next_thread_random_seed{0x5EED'F0BB'1E50'0001ull};

}  // namespace

u64 thread_random_u64() {
    Context& ctx = context();
    if (!ctx.random_seeded)
        seed_thread_random(next_thread_random_seed.fetch_add(0x9E37'79B9'7F4A'7C15ull, std::memory_order_relaxed));
    u64 z = (ctx.random_state += 0x9E37'79B9'7F4A'7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
    return z ^ (z >> 31);
}

void seed_thread_random(u64 seed) {
    Context& ctx = context();
    ctx.random_state = seed;
    ctx.random_seeded = true;
}
