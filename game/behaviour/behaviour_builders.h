#pragma once

// The trees of the task kinds. Every tree is a root `BehaviourNode` whose only child is one `SequenceNode`
// holding the task's steps in order; each builder returns a fresh tree (its root), owned by the caller, and
// cannot fail. With a tool, the sequence begins with a walk to the claimed tool and its equipping; the fobble
// step passes as that flag whether the task's `claimed_tool_id` is not 0.
//
//   build, sow, reap, gather, wood cut, mine ore: [Walk, EquipTool], Walk, the work node
//   craft:                                        [Walk, EquipTool], Walk, SetRecipe, Craft
//   hunt:                                         [Walk, EquipTool], Attack (the attack chases on its own)
//   eat, sleep (never with a tool):               Walk, Eat or Sleep
//   the hauls and the exchange deposit:           Walk, ItemPickup, Walk, ItemDrop
//   the exchange withdrawal:                      Walk, ItemDrop
//   a stored walk task:                           Walk
//
// Threads: the thread that steps the fobble (nodes are allocated there, at pick-up).

#include "game/behaviour/behaviour_node.h"

// Appends a `WalkNode` and an `EquipToolNode` to the sequence when `with_tool`, else nothing.
void append_tool_acquisition(BehaviourNode* sequence, bool with_tool);

// Root → Sequence [tool acquisition, Walk, a node of the work kind].
BehaviourNode* make_task_behaviour(BEHAVIOUR_NODE_TYPE work, bool with_tool);

BehaviourNode* make_buildbehaviour(bool with_tool);
BehaviourNode* make_craftbehaviour(bool with_tool);
BehaviourNode* make_sowbehaviour(bool with_tool);
BehaviourNode* make_reapbehaviour(bool with_tool);
BehaviourNode* make_gatherbehaviour(bool with_tool);
BehaviourNode* make_woodcutbehaviour(bool with_tool);
BehaviourNode* make_mineorebehaviour(bool with_tool);
BehaviourNode* make_huntbehaviour(bool with_tool);
BehaviourNode* make_eatbehaviour();
BehaviourNode* make_sleepbehaviour();
BehaviourNode* make_haulbehaviour();
BehaviourNode* make_exchange_withdraw_behaviour();
// A stored `WalkTask` walks to its location: without a tree its first tick would have nothing to run.
BehaviourNode* make_walkbehaviour();
