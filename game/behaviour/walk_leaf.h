#pragma once

// The Walk leaf: brings the fobble to where its task's next step happens. It picks its target once (the
// claimed tool's tile first; for a haul the stack, then the drop-off; otherwise the task's location), plans
// once (a tile path to a `WalkTask`'s location; for every other kind a path to a stand-tile at the target
// within the target's chunk group), plans again in the same tick when the next waypoint can no longer be
// walked on, and steers along the path:
//
//   a := unit direction to the waypoint × 1000 − v × 15;  v += a·dt;  p += v·dt   (f32, in this order)
//
// A waypoint within 0.2 units is dropped and that tick's a is divided by 40 (v kept). With the path used up
// the fobble coasts (v ×= 100·dt, p += v·dt) and arrives below 0.1 units from its final point; a fobble that
// coasting left at rest farther away steers on to the point by the waypoint law until it arrives. A worker
// that arrived next to a target of another chunk group stands (RUNNING) until migration registers it there;
// a `WalkTask` never waits so. No path: a warning, the task's `walk_failed` set, FAILURE.
//
// A failed walk costs one search: its target is remembered (game/navigation/unreachable_walk_targets.h) and
// a worker's walk to a remembered target fails at once without searching (a stored `WalkTask`, whose
// search goes to the tile itself rather than beside it, neither remembers nor asks); a fobble fails at
// most `WALK_FAILED_SEARCHES_PER_SECOND` searches in a second and then waits for the second to end; and the
// searches of a group's walkers share a budget per step (game/chunk/walk_search_budget.h). A walker held
// by either stands (RUNNING) and plans later.
//
// The Walk changes the fobble and its task's work members and publishes only the task (a haul's moves); the
// fobble step publishes the fobble.
//
// Threads: the fobble's group thread, without the shared-state hold. Planning and the per-tick check read
// only READY chunks' tiles and occupancy, which change only on the main thread, and keep their scratch
// tables per thread, so a long plan never stalls the other groups; the item lookups of the target take the
// item locks they need themselves.

#include "engine/math/vec2.h"
#include "game/behaviour/behaviour_node.h"

struct Fobble;
struct Task;

// Arrival below this distance from the final point, with the path used up.
inline constexpr f32 WALK_ARRIVAL_RADIUS = 0.1f;
// A waypoint counts as reached within this distance.
inline constexpr f32 WALK_WAYPOINT_RADIUS = 0.2f;
// A coasting step that moves the fobble less than this has left it at rest.
inline constexpr f32 WALK_AT_REST_STEP = 0.001f;

// The searches without a route one fobble may run in one second (task clock), whatever it is given.
inline constexpr s32 WALK_FAILED_SEARCHES_PER_SECOND = 4;

// The leaf's tick (the `WalkNode` entry of the tick table).
BehaviourReturnType tick_walk(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);

// The steering law toward a point, one step: a, then v, then p. Shared with the leaves that chase.
void steer_fobble_toward(Fobble* fobble, vec2 point, f32 dt);
