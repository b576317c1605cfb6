#pragma once

// The node record every behaviour-tree node begins with. A fobble carries out its task through a small
// tree built when it picks the task up; the root is owned by the fobble's `behaviour`, each node owns its
// children, and every node is a separate allocation freed by `destroy_behaviour`.

#include "definitions/types.h"

#include <vector>

enum class BehaviourReturnType : u8 { SUCCESS = 0, FAILURE = 1, RUNNING = 2 };

// Which node record a node is; a plain `BehaviourNode` is the root.
enum class BEHAVIOUR_NODE_TYPE : u8 { ROOT = 0, SEQUENCE = 1, SELECTOR = 2 };

struct BehaviourNode {
    BEHAVIOUR_NODE_TYPE type = BEHAVIOUR_NODE_TYPE::ROOT;
    std::vector<BehaviourNode*> children{};  // owned, in tick order
    bool hasresolved = false;  // the parent composite stored this child's final result
    BehaviourReturnType result = BehaviourReturnType::SUCCESS;
};

// Allocation and release of nodes go through these, so that a tree is freed by the same means that made
// it (and tests can count both).
using Behaviour_Node_Free = void (*)(BehaviourNode* node);
extern Behaviour_Node_Free behaviour_node_free;

// A new root node with no children.
BehaviourNode* make_behaviour_node(BEHAVIOUR_NODE_TYPE type);

// Frees the node and every node under it, children first in child order. Nothing for null.
void destroy_behaviour(BehaviourNode* node);
