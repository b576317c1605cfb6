#pragma once

// The Attack leaf of a hunt: chase the task's prey and strike it until it dies.
//
// With the prey within 40.0 units (centre to centre) and the fobble, the prey and the prey's tile in one
// chunk group, the fobble stands and strikes once per uninterrupted second in range (25 health, the timer's
// excess kept). The blow that kills spawns 3 RawMeat for a cow (2 for a pig) on the prey's tile for the
// task's owner, records a HUNTING production event and destroys the prey; a spawn that is refused is logged
// and leaves the prey unharmed, to be struck again a second later. Out of range the timer is reset and the
// fobble chases: it plans a path to a stand tile beside the prey (in the prey tile's group) when it has
// none, when the prey changed tile, when its next tile can no longer be walked on, or every 0.5 s, and steers
// along it by the walking law, publishing itself each steering tick. A plan that finds nothing logs its line
// and fails the leaf; it does not count as a failed walk.
//
// Threads: the fobble's group thread. A prey of another group is read from the frame's creature view (the
// chase and the huntable test); a strike happens only in the fobble's own group and changes the prey there.
// Steering, planning and the strike timer take no hold; the kill's spawn and its three publications are one
// shared-state hold. On the main thread the prey is read live.

#include "game/behaviour/behaviour_node.h"

struct Fobble;
struct Task;

inline constexpr f32 ATTACK_STRIKE_RANGE = 40.0f;
inline constexpr f32 ATTACK_STRIKE_INTERVAL = 1.0f;
inline constexpr s32 ATTACK_STRIKE_DAMAGE = 25;
inline constexpr f32 ATTACK_REPLAN_INTERVAL = 0.5f;
inline constexpr s64 COW_RAW_MEAT = 3;
inline constexpr s64 PIG_RAW_MEAT = 2;

BehaviourReturnType tick_attack(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
