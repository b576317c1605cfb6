/*
 * Builds task trees through make_tree, which hangs one sequence under a root and fills it with the
 * optional tool steps, then the listed kinds. Nodes are linked by raw pointers, so passing the
 * returned root to destroy_behaviour frees the whole tree.
 */
#include "game/behaviour/behaviour_builders.h"

#include <initializer_list>

namespace {

using enum BEHAVIOUR_NODE_TYPE;

void append(BehaviourNode* parent, BEHAVIOUR_NODE_TYPE kind) { parent->children.push_back(make_behaviour_node(kind)); }

// Root → Sequence [tool acquisition, the steps].
BehaviourNode* make_tree(bool with_tool, std::initializer_list<BEHAVIOUR_NODE_TYPE> steps) {
    BehaviourNode* root = make_behaviour_node(ROOT);
    BehaviourNode* sequence = make_behaviour_node(SEQUENCE);
    // Room for the two tool steps as well: make_buildbehaviour(true) reserves 2 + 2 = 4, so
    // appending never regrows the list.
    sequence->children.reserve(steps.size() + (with_tool ? 2 : 0));
    append_tool_acquisition(sequence, with_tool);
    for (BEHAVIOUR_NODE_TYPE step : steps) append(sequence, step);
    root->children.push_back(sequence);
    return root;
}

}  // namespace

void append_tool_acquisition(BehaviourNode* sequence, bool with_tool) {
    if (!sequence || !with_tool) return;
    // The sequence runs its children in order, so the walk must come before the equipping, and
    // make_tree must call this before it appends the task's own steps.
    append(sequence, WALK);
    append(sequence, EQUIP_TOOL);
}

BehaviourNode* make_task_behaviour(BEHAVIOUR_NODE_TYPE work, bool with_tool) { return make_tree(with_tool, {WALK, work}); }

BehaviourNode* make_buildbehaviour(bool with_tool) { return make_task_behaviour(BUILD, with_tool); }
BehaviourNode* make_craftbehaviour(bool with_tool) { return make_tree(with_tool, {WALK, SET_RECIPE, CRAFT}); }
BehaviourNode* make_sowbehaviour(bool with_tool) { return make_task_behaviour(SOW, with_tool); }
BehaviourNode* make_reapbehaviour(bool with_tool) { return make_task_behaviour(REAP, with_tool); }
BehaviourNode* make_gatherbehaviour(bool with_tool) { return make_task_behaviour(GATHER, with_tool); }
BehaviourNode* make_woodcutbehaviour(bool with_tool) { return make_task_behaviour(WOOD_CUT, with_tool); }
BehaviourNode* make_mineorebehaviour(bool with_tool) { return make_task_behaviour(MINE_ORE, with_tool); }
BehaviourNode* make_huntbehaviour(bool with_tool) { return make_tree(with_tool, {ATTACK}); }
BehaviourNode* make_eatbehaviour() { return make_task_behaviour(EAT, false); }
BehaviourNode* make_sleepbehaviour() { return make_task_behaviour(SLEEP, false); }
// The two walks are separate nodes because a sequence passes over a resolved child: a shared one
// would not walk again after the pickup.
BehaviourNode* make_haulbehaviour() { return make_tree(false, {WALK, ITEM_PICKUP, WALK, ITEM_DROP}); }
BehaviourNode* make_exchange_withdraw_behaviour() { return make_tree(false, {WALK, ITEM_DROP}); }
BehaviourNode* make_walkbehaviour() { return make_tree(false, {WALK}); }
