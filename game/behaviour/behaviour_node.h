#pragma once

// The node records of behaviour trees. A fobble carries out its task through a small tree built when it
// picks the task up; the root is owned by the fobble's `behaviour`, each node owns its children, and every
// node is a separate allocation, made when the tree is built (never while it is ticked) and freed by
// `destroy_behaviour`.
//
// Every node record begins with a `BehaviourNode` (named `base`, in `SleepNode` `node`), whose `type` says
// which record the node is; a plain `BehaviourNode` is a root. Leaves keep their progress in their own
// members, in the fobble or in the world objects they change; a leaf's base members are written only by
// its parent composite.
//
// Threads: a tree belongs to one fobble and is built, ticked and freed only by the thread that steps that
// fobble (its group's), or by the main thread while the groups are parked; no lock guards it.

#include "definitions/types.h"
#include "engine/math/vec2l.h"

#include <cstddef>
#include <type_traits>
#include <vector>

enum class BehaviourReturnType : u8 { SUCCESS = 0, FAILURE = 1, RUNNING = 2 };

// Which node record a node is, in the order the tick dispatches on them. `HAUL` has no builder and no tick
// rule: it always ticks as FAILURE.
enum class BEHAVIOUR_NODE_TYPE : u8 {
    ROOT = 0,
    SEQUENCE = 1,
    SELECTOR = 2,
    WALK = 3,
    BUILD = 4,
    SOW = 5,
    REAP = 6,
    GATHER = 7,
    SET_RECIPE = 8,
    CRAFT = 9,
    WOOD_CUT = 10,
    MINE_ORE = 11,
    EQUIP_TOOL = 12,
    ITEM_PICKUP = 13,
    ITEM_DROP = 14,
    ATTACK = 15,
    EAT = 16,
    SLEEP = 17,
    HAUL = 18,
};
inline constexpr std::size_t BEHAVIOUR_NODE_TYPE_COUNT = 19;

struct BehaviourNode {
    BEHAVIOUR_NODE_TYPE type = BEHAVIOUR_NODE_TYPE::ROOT;
    std::vector<BehaviourNode*> children{};  // owned, in tick order
    bool hasresolved = false;  // the parent composite stored this child's final result
    BehaviourReturnType result = BehaviourReturnType::SUCCESS;  // meaningful only once `hasresolved`
};

#define FOBBLES_BEHAVIOUR_PLAIN_NODE(Record, Kind)                      \
    struct Record {                                                    \
        BehaviourNode base{.type = BEHAVIOUR_NODE_TYPE::Kind};         \
    }

FOBBLES_BEHAVIOUR_PLAIN_NODE(SequenceNode, SEQUENCE);
FOBBLES_BEHAVIOUR_PLAIN_NODE(SelectorNode, SELECTOR);
FOBBLES_BEHAVIOUR_PLAIN_NODE(BuildNode, BUILD);
FOBBLES_BEHAVIOUR_PLAIN_NODE(SowNode, SOW);
FOBBLES_BEHAVIOUR_PLAIN_NODE(ReapNode, REAP);
FOBBLES_BEHAVIOUR_PLAIN_NODE(GatherNode, GATHER);
FOBBLES_BEHAVIOUR_PLAIN_NODE(SetRecipeNode, SET_RECIPE);
FOBBLES_BEHAVIOUR_PLAIN_NODE(CraftNode, CRAFT);
FOBBLES_BEHAVIOUR_PLAIN_NODE(WoodCutNode, WOOD_CUT);
FOBBLES_BEHAVIOUR_PLAIN_NODE(MineOreNode, MINE_ORE);
FOBBLES_BEHAVIOUR_PLAIN_NODE(EquipToolNode, EQUIP_TOOL);
FOBBLES_BEHAVIOUR_PLAIN_NODE(ItemPickupNode, ITEM_PICKUP);
FOBBLES_BEHAVIOUR_PLAIN_NODE(ItemDropNode, ITEM_DROP);
FOBBLES_BEHAVIOUR_PLAIN_NODE(EatNode, EAT);
FOBBLES_BEHAVIOUR_PLAIN_NODE(HaulNode, HAUL);
#undef FOBBLES_BEHAVIOUR_PLAIN_NODE

// The root remembers the leaf its last tick left RUNNING under a composite: nothing
// but the leaf's own tick can change what the next tick would do before it reaches that leaf again, so the
// next tick goes to it directly instead of reading every node and child list on the way down (a working
// fobble's tree is ticked every step, each node a miss of its own).
struct RootNode {
    BehaviourNode base{.type = BEHAVIOUR_NODE_TYPE::ROOT};
    BehaviourNode* running_leaf = nullptr;
};

struct WalkNode {
    BehaviourNode base{.type = BEHAVIOUR_NODE_TYPE::WALK};
    bool hascalculatedpath = false;
    bool hastargetpos = false;
    world_tile target_tile{};
    // Set once coasting has left the fobble at rest short of its final point: from then on it steers to
    // the point as to a waypoint, since coasting alone would never bring it closer.
    bool steering_to_target = false;
};

struct AttackNode {
    BehaviourNode base{.type = BEHAVIOUR_NODE_TYPE::ATTACK};
    bool hascalculatedpath = false;
    f32 repath_timer = 0;
    f32 attack_timer = 0;
    world_tile last_target_tile{};
    world_tile path_endpoint{};
};

struct SleepNode {
    BehaviourNode node{.type = BEHAVIOUR_NODE_TYPE::SLEEP};
};

// The record of each node kind, so that a node is made, read and freed as what it is.
template <BEHAVIOUR_NODE_TYPE Kind> struct Behaviour_Node_Record;
#define FOBBLES_BEHAVIOUR_RECORD(Kind, Record) \
    template <> struct Behaviour_Node_Record<BEHAVIOUR_NODE_TYPE::Kind> { using type = Record; }
FOBBLES_BEHAVIOUR_RECORD(ROOT, RootNode);
FOBBLES_BEHAVIOUR_RECORD(SEQUENCE, SequenceNode);
FOBBLES_BEHAVIOUR_RECORD(SELECTOR, SelectorNode);
FOBBLES_BEHAVIOUR_RECORD(WALK, WalkNode);
FOBBLES_BEHAVIOUR_RECORD(BUILD, BuildNode);
FOBBLES_BEHAVIOUR_RECORD(SOW, SowNode);
FOBBLES_BEHAVIOUR_RECORD(REAP, ReapNode);
FOBBLES_BEHAVIOUR_RECORD(GATHER, GatherNode);
FOBBLES_BEHAVIOUR_RECORD(SET_RECIPE, SetRecipeNode);
FOBBLES_BEHAVIOUR_RECORD(CRAFT, CraftNode);
FOBBLES_BEHAVIOUR_RECORD(WOOD_CUT, WoodCutNode);
FOBBLES_BEHAVIOUR_RECORD(MINE_ORE, MineOreNode);
FOBBLES_BEHAVIOUR_RECORD(EQUIP_TOOL, EquipToolNode);
FOBBLES_BEHAVIOUR_RECORD(ITEM_PICKUP, ItemPickupNode);
FOBBLES_BEHAVIOUR_RECORD(ITEM_DROP, ItemDropNode);
FOBBLES_BEHAVIOUR_RECORD(ATTACK, AttackNode);
FOBBLES_BEHAVIOUR_RECORD(EAT, EatNode);
FOBBLES_BEHAVIOUR_RECORD(SLEEP, SleepNode);
FOBBLES_BEHAVIOUR_RECORD(HAUL, HaulNode);
#undef FOBBLES_BEHAVIOUR_RECORD

template <BEHAVIOUR_NODE_TYPE Kind>
using behaviour_node_record_t = typename Behaviour_Node_Record<Kind>::type;

// A node's record, for a node of that kind (the caller checked `type`). Every record is standard layout and
// begins with its `BehaviourNode`, so the node's address is the record's.
template <BEHAVIOUR_NODE_TYPE Kind>
behaviour_node_record_t<Kind>* behaviour_node_as(BehaviourNode* node) {
    static_assert(std::is_standard_layout_v<behaviour_node_record_t<Kind>>);
    return reinterpret_cast<behaviour_node_record_t<Kind>*>(node);
}

// Where nodes get their memory. Tests put in a counting allocator; the default is the global heap.
struct BehaviourNodeAllocator {
    void* (*allocate)(std::size_t size, std::size_t align) = nullptr;
    void (*release)(void* memory, std::size_t size, std::size_t align) = nullptr;
};
extern BehaviourNodeAllocator behaviour_node_allocator;
// The default allocator put back.
void reset_behaviour_node_allocator();

// A new node of the kind with the record's defaults: its own kind in `type`, no children, unresolved,
// `result` SUCCESS and every own member zero or false.
BehaviourNode* make_behaviour_node(BEHAVIOUR_NODE_TYPE type);

// Frees the node and every node under it: each child's subtree first, in child order, then the node with
// its list of children. Nothing for null.
void destroy_behaviour(BehaviourNode* node);
