#pragma once

// The leaves that serve a fobble's own needs, and the installation of the hunt and need leaves.
//
//   Eat    the task's bread, owned by the fobble's owner, for this very fobble: one bread of the stack is
//          eaten (the last one destroys the stack, its count left at 1), hunger rises by 50, capped at 100.
//   Sleep  the fobble keeps (or takes) the claim of the task's bed and lies still: SLEEPING, at rest, for as
//          long as the task lasts (the timetable ends it). A bed that is gone, destroyed, unfinished, of
//          another owner or held by another sleeper fails the leaf.
//
// Threads: the fobble's group thread. The meal is one shared-state hold over the stack and its publication;
// the bed claim is checked and taken inside the hold of `sleep_task_ensure_bed_claim`.

#include "game/behaviour/behaviour_node.h"

struct Fobble;
struct Task;

inline constexpr f32 BREAD_HUNGER = 50.0f;

BehaviourReturnType tick_eat(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType tick_sleep(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);

// Puts Attack, Eat and Sleep into the tick table (start-up, before any group steps).
void install_hunt_and_need_leaves();
