#include "game/behaviour/behaviour_tick.h"

#include "game/object/records/fobble.h"
#include "game/task/task_lookup.h"

namespace {

using enum BehaviourReturnType;

BehaviourReturnType tick_root(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt) {
    if (node->children.empty()) return FAILURE;
    BehaviourNode* first = node->children.front();
    if (first->hasresolved) return first->result;
    return tick_behaviour_node(fobble, first, task, dt);
}

// Sequence and Selector are one rule: `settles` is the result that ends the walk (FAILURE for a sequence,
// SUCCESS for a selector) and the other one passes on to the next child.
template <BehaviourReturnType Settles, BehaviourReturnType Exhausted>
BehaviourReturnType tick_composite(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt) {
    for (BehaviourNode* child : node->children) {
        if (child->hasresolved) {
            if (child->result == Settles) return Settles;
            continue;
        }
        const BehaviourReturnType result = tick_behaviour_node(fobble, child, task, dt);
        if (result == RUNNING) return RUNNING;
        child->hasresolved = true;
        child->result = result;
        if (result == Settles) return Settles;
    }
    return Exhausted;
}

BehaviourTickTable default_tick_table() {
    BehaviourTickTable table;
    table.by_kind[static_cast<std::size_t>(BEHAVIOUR_NODE_TYPE::ROOT)] = tick_root;
    table.by_kind[static_cast<std::size_t>(BEHAVIOUR_NODE_TYPE::SEQUENCE)] = tick_composite<FAILURE, SUCCESS>;
    table.by_kind[static_cast<std::size_t>(BEHAVIOUR_NODE_TYPE::SELECTOR)] = tick_composite<SUCCESS, FAILURE>;
    return table;
}

}  // namespace

BehaviourTickTable behaviour_tick_table = default_tick_table();

void reset_behaviour_tick_table() { behaviour_tick_table = default_tick_table(); }

void set_behaviour_tick(BEHAVIOUR_NODE_TYPE kind, Behaviour_Tick_Procedure tick) {
    const std::size_t index = static_cast<std::size_t>(kind);
    if (index < behaviour_tick_table.by_kind.size()) behaviour_tick_table.by_kind[index] = tick;
}

BehaviourReturnType tick_behaviour_node(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt) {
    // A haul node has no rule of its own: nothing builds one, and one found in a tree fails it.
    if (node->type == BEHAVIOUR_NODE_TYPE::HAUL) return FAILURE;
    const std::size_t index = static_cast<std::size_t>(node->type);
    const Behaviour_Tick_Procedure tick =
        index < behaviour_tick_table.by_kind.size() ? behaviour_tick_table.by_kind[index] : nullptr;
    if (!tick) return FAILURE;
    return tick(fobble, node, task, dt);
}

BehaviourReturnType update_node(Fobble* fobble, BehaviourNode* node, f32 dt) {
    Task* task = fobble ? get_task(fobble->taskid) : nullptr;
    return tick_behaviour_node(fobble, node, task, dt);
}
