#include "game/behaviour/behaviour_node.h"

namespace {

void delete_node(BehaviourNode* node) { delete node; }

}  // namespace

Behaviour_Node_Free behaviour_node_free = delete_node;

BehaviourNode* make_behaviour_node(BEHAVIOUR_NODE_TYPE type) {
    BehaviourNode* node = new BehaviourNode;
    node->type = type;
    return node;
}

void destroy_behaviour(BehaviourNode* node) {
    if (!node) return;
    for (BehaviourNode* child : node->children) destroy_behaviour(child);
    node->children.clear();
    behaviour_node_free(node);
}
