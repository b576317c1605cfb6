#pragma once

// The work leaves: what a worker does once its Walk has brought it to the target. Each first checks that the
// task is of its own kind (another kind: FAILURE with nothing changed) and finds its block by the task's
// location and id, destroyed blocks hidden (a gone block: FAILURE).
//
//   Build      BUILDING; build_progress += building × 0.1 × dt; at 1 the BUILDING flag goes (a workshop turns
//              IDLE) and the task's completion publishes the block; until then the block is published.
//   Sow        SOWING on a wheat still BUILDING; progress += 0.5 × dt; at 1 the wheat starts GROWING.
//   Reap       REAPING a GROWN, finished wheat: 16 ItemWheat for the task's owner on the location, a HARVEST
//              event and the wheat's DESTROY.
//   Gather     GATHERING a GROWN bush: it goes IDLE, 16 Berry for the owner at the bush, a GATHER event and
//              the bush published; a refused spawn puts the bush back GROWN.
//   SetRecipe  an IDLE workshop takes the recipe of the task's item kind (kept when a later check fails),
//              consumes its inputs and turns CRAFTING.
//   Craft      CRAFTING; craft_progress += crafting × dt, published; at 1 the workshop turns IDLE, drops the
//              outputs beside itself and closes the order's cycle.
//   WoodCut    WOODCUTTING; the tree loses max(1, trunc(woodcutting × the held tool's multiplier)) health per
//   MineOre    step (MINING with `mining` for an ore), not scaled by dt; at 0 the task's owner is named as
//              producer and the block's own update turns it into its yield. A gone tree or ore is logged,
//              a tree with one context line per task of the worker's owner.
//   EquipTool  the claimed stack of the worker's owner becomes its held tool (another held tool is put down
//              first); the task's claim is cleared so that the next Walk heads for the work.
//
// Threads: the worker's group thread, inside a RUNNING tick, without the shared-state hold. The Walk reports
// arrival only inside the worker's own group and a chunk never changes group, so each block a leaf changes
// is its group's own (checked); production events go to that group's list. Item calls take their locks
// themselves; Reap and Gather hold the shared state once around the spawn and their three publications,
// EquipTool around the claim's clearing, the transfer and its undo, Craft around closing the order's cycle
// (the live craft-order count of every group) and WoodCut around its context lines (they read other tasks).
// Stacks are kept by id, never by pointer, across holds.

#include "game/behaviour/behaviour_node.h"

struct Fobble;
struct Task;

BehaviourReturnType tick_build(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType tick_sow(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType tick_reap(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType tick_gather(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType tick_set_recipe(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType tick_craft(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType tick_wood_cut(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType tick_mine_ore(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType tick_equip_tool(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);

// Puts the Walk and the work leaves into the tick table (start-up, before any group steps).
void install_walk_and_work_leaves();

// Harvest yields.
inline constexpr s64 REAP_YIELD = 16;
inline constexpr s64 GATHER_YIELD = 16;
