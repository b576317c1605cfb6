#include "game/behaviour/behaviour_tick.h"

#include "definitions/logger.h"
#include "game/object/records/fobble.h"
#include "game/task/task_lookup.h"

namespace {

using enum BehaviourReturnType;

// The leaf a tick left RUNNING, noted by the innermost composite that met the RUNNING answer: a tree is
// ticked by one thread at a time, from its root.
thread_local BehaviourNode* running_leaf = nullptr;

template <BehaviourReturnType Settles, BehaviourReturnType Exhausted>
BehaviourReturnType tick_composite(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);

// Whether the composites are the ones of this file, whose walk down to a RUNNING leaf changes nothing: a
// test's own composite rule gets every tick walked through it.
bool composites_are_the_rules_here() {
    const auto& table = behaviour_tick_table.by_kind;
    return table[static_cast<std::size_t>(BEHAVIOUR_NODE_TYPE::SEQUENCE)] == tick_composite<FAILURE, SUCCESS> &&
           table[static_cast<std::size_t>(BEHAVIOUR_NODE_TYPE::SELECTOR)] == tick_composite<SUCCESS, FAILURE>;
}

BehaviourReturnType tick_root(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt) {
    if (node->children.empty()) return FAILURE;
    RootNode* root = behaviour_node_as<BEHAVIOUR_NODE_TYPE::ROOT>(node);
    const bool resumable = composites_are_the_rules_here();
    if (root->running_leaf && resumable) {
        // The walk from the root would pass over resolved children that passed and reach this leaf first.
        BehaviourNode* leaf = root->running_leaf;
        const BehaviourReturnType result = tick_behaviour_node(fobble, leaf, task, dt);
        if (result == RUNNING) return RUNNING;
        // What its composite does with the answer; the walk below then goes on from there as that composite
        // and those above it would, passing over the leaf now resolved.
        leaf->hasresolved = true;
        leaf->result = result;
    }
    root->running_leaf = nullptr;
    BehaviourNode* first = node->children.front();
    if (first->hasresolved) return first->result;
    running_leaf = nullptr;
    const BehaviourReturnType result = tick_behaviour_node(fobble, first, task, dt);
    if (result == RUNNING && resumable) root->running_leaf = running_leaf;
    running_leaf = nullptr;
    return result;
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
        if (result == RUNNING) {
            if (!running_leaf) running_leaf = child;
            return RUNNING;
        }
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
    // Every kind but the haul node has its rule installed at start-up: a tree that reaches an empty entry
    // would fail its task for want of wiring, so it stops instead.
    if (!tick) fatal_assertion("behaviour node kind % has no tick installed", static_cast<u32>(node->type));
    return tick(fobble, node, task, dt);
}

BehaviourReturnType update_node(Fobble* fobble, BehaviourNode* node, f32 dt) {
    Task* task = fobble ? get_task(fobble->taskid) : nullptr;
    return tick_behaviour_node(fobble, node, task, dt);
}
