#pragma once

// The hauling leaves: ItemPickup takes the haul's stack into the fobble's hands, ItemDrop hands it over
// where the haul ends. Both set the fobble HAULING first.
//
//   ItemPickup  stockpile, build-site and craft hauls: the task's stack must still exist (else a warning)
//               and the fobble may carry nothing but its held tool; the stack is transferred to the fobble
//               at its tile.
//   ItemDrop    stockpile haul: a Log, its reservation lifted, transferred into the stockpile at the task's
//               tile and found in that stockpile's slot; the task forgets the delivered stack.
//               build-site haul: the carried Log goes into the block's material rows; what no row needed
//               stays in the fobble's hands, a stack used up is destroyed; stack and block are published.
//               craft haul: the stack of the task's kind, its reservation lifted, goes into the workshop,
//               which is published; the task forgets the delivered stack.
//   Every other task kind fails both leaves, nothing changed.
//
// Threads: the fobble's group thread. Each leaf holds the shared state once around its work on the stack,
// the stockpile's grid, the block or workshop and the task (the item calls inside join that hold), and keeps
// no pointer past it. The Walk arrives only inside the target's group, so a block or workshop a drop changes
// is its group's own (checked).

#include "game/behaviour/behaviour_node.h"

struct Fobble;
struct Task;

BehaviourReturnType tick_item_pickup(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType tick_item_drop(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);

// Puts both into the tick table (start-up, before any group steps).
void install_haul_leaves();
