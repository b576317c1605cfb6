#include "game/world_runtime/world_runtime_binding.h"

#include "game/world_clock/world_clock.h"

#include "definitions/logger.h"

namespace {

// Written only while no other thread of the world runs or while they all wait at a frame barrier (start-up,
// tests between runs); the barrier orders the write before the group threads' next reads.
WorldRuntimeBinding bound;

template <class T>
T* must_be_bound(T* pointer, const char* what) {
    if (!pointer) fatal_assertion("% used before the server bound it", what);
    return pointer;
}

}  // namespace

void bind_world_runtime(const WorldRuntimeBinding& binding) { bound = binding; }

f32 world_fixed_step() { return *must_be_bound(bound.fixed_step, "fixed step"); }
f64 world_time_scale() { return *must_be_bound(bound.time_scale, "time scale"); }
s64 world_seed() { return *must_be_bound(bound.world_seed, "world seed"); }
Id_Counter* world_block_id_counter() { return must_be_bound(bound.next_block_id, "block id counter"); }
Id_Counter* world_entity_id_counter() { return must_be_bound(bound.next_entity_id, "entity id counter"); }
Id_Counter* world_item_id_counter() { return must_be_bound(bound.next_item_id, "item id counter"); }
Id_Counter* world_craft_order_id_counter() { return must_be_bound(bound.next_craft_order_id, "craft order id counter"); }
Id_Counter* world_task_id_counter() { return must_be_bound(bound.next_task_id, "task id counter"); }
const WorldClock& world_runtime_clock() { return *must_be_bound(bound.world_clock, "world clock"); }
f64 world_clock_seconds() { return world_runtime_clock().elapsed_game_seconds; }
s64* world_live_craft_order_count() { return must_be_bound(bound.live_craft_order_count, "live craft order count"); }
