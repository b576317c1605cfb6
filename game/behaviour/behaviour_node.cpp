/*
 * Makes and frees behaviour nodes as their full records. Both paths turn the runtime kind into a
 * template argument through with_node_kind, which gives the record's size and alignment to the
 * replaceable allocator.
 */
#include "game/behaviour/behaviour_node.h"

#include "definitions/logger.h"

#include <memory>
#include <new>
#include <utility>

namespace {

void* heap_allocate(std::size_t size, std::size_t align) { return ::operator new(size, std::align_val_t(align)); }

void heap_release(void* memory, std::size_t size, std::size_t align) {
    ::operator delete(memory, size, std::align_val_t(align));
}

// Calls `visit` with the kind as a template argument for a node type, so that a node is made and freed as
// its own record.
template <class Visit, std::size_t... Codes>
void with_node_kind(BEHAVIOUR_NODE_TYPE type, Visit&& visit, std::index_sequence<Codes...>) {
    // The fold tries the codes in order and stops at the first match: for WALK (3), codes 0 to 2
    // give false, then 3 calls the visitor and the comma yields true.
    const bool known = ((static_cast<std::size_t>(type) == Codes
                             ? (visit.template operator()<static_cast<BEHAVIOUR_NODE_TYPE>(Codes)>(), true)
                             : false) ||
                        ...);
    // Reached for a code of 19 or more, which matches no record.
    if (!known) fatal_assertion("behaviour node of unknown kind %", static_cast<u32>(type));
}

template <class Visit>
void with_node_kind(BEHAVIOUR_NODE_TYPE type, Visit&& visit) {
    with_node_kind(type, std::forward<Visit>(visit), std::make_index_sequence<BEHAVIOUR_NODE_TYPE_COUNT>{});
}

}  // namespace

BehaviourNodeAllocator behaviour_node_allocator{heap_allocate, heap_release};

// Nodes still alive are released through whichever allocator is set at that time, so switch only
// when none are left.
void reset_behaviour_node_allocator() { behaviour_node_allocator = {heap_allocate, heap_release}; }

BehaviourNode* make_behaviour_node(BEHAVIOUR_NODE_TYPE type) {
    BehaviourNode* made = nullptr;
    with_node_kind(type, [&]<BEHAVIOUR_NODE_TYPE Kind>() {
        using Record = behaviour_node_record_t<Kind>;
        void* memory = behaviour_node_allocator.allocate(sizeof(Record), alignof(Record));
        // The record's default initializers set its kind in `type`, which destroy_behaviour later
        // relies on to pick the same record.
        made = reinterpret_cast<BehaviourNode*>(std::construct_at(static_cast<Record*>(memory)));
    });
    return made;
}

void destroy_behaviour(BehaviourNode* node) {
    if (!node) return;
    // Children go first because the list naming them dies with the node.
    for (BehaviourNode* child : node->children) destroy_behaviour(child);
    with_node_kind(node->type, [&]<BEHAVIOUR_NODE_TYPE Kind>() {
        using Record = behaviour_node_record_t<Kind>;
        Record* record = behaviour_node_as<Kind>(node);
        std::destroy_at(record);
        behaviour_node_allocator.release(record, sizeof(Record), alignof(Record));
    });
}
