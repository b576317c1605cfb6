#pragma once

// One tick of a behaviour tree: `update_node` looks the fobble's task up once and hands it, with the fobble
// and the step, to the node's tick procedure, found by the node's kind in `behaviour_tick_table`. The
// composites (root, Sequence, Selector) are here and tick their children through the same table; the leaves'
// procedures are filled in by the code that does their work (`install_game_rules`, game/behaviour/game_rules.h,
// installs them all). A `HaulNode` ticks as FAILURE whatever its entry; a node of any other kind whose entry
// is empty stops the process ("behaviour node kind % has no tick installed"): its task would otherwise fail
// for want of wiring.
//
// Root: with no children FAILURE; else the first child's stored result once it is resolved, or its tick's
// result unchanged (the root never marks its child). Sequence: children in order; a resolved child's stored
// FAILURE fails, its SUCCESS passes without a tick; an unresolved child is ticked: FAILURE is stored and
// returned, SUCCESS is stored and the next child runs in the same tick, RUNNING is returned with nothing
// stored; all passed (or none): SUCCESS. Selector: the same with FAILURE and SUCCESS swapped, and FAILURE
// when all failed (or none). A stored result is never cleared: a tree is never restarted. So a tick after one
// that left a leaf under a composite RUNNING goes to that leaf at once (the root keeps it), as the walk down
// would: unless a composite's entry is not this file's own.
//
// Threads: the thread that steps the fobble; the table is filled at start-up before any group steps and is
// read-only afterwards (tests fill it with scripted leaves of their own).

#include "game/behaviour/behaviour_node.h"

#include <array>

struct Fobble;
struct Task;

// A node's tick for the fobble, its task (null when it names none) and the step in seconds.
using Behaviour_Tick_Procedure = BehaviourReturnType (*)(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);

struct BehaviourTickTable {
    std::array<Behaviour_Tick_Procedure, BEHAVIOUR_NODE_TYPE_COUNT> by_kind{};  // index = BEHAVIOUR_NODE_TYPE code
};

extern BehaviourTickTable behaviour_tick_table;

// The composites' entries put back and every leaf's emptied.
void reset_behaviour_tick_table();

// Sets the entry of one kind.
void set_behaviour_tick(BEHAVIOUR_NODE_TYPE kind, Behaviour_Tick_Procedure tick);

// Ticks the node for the fobble with its task already looked up: what a composite does for its children and
// the fobble step does for the root. The node must not be null.
BehaviourReturnType tick_behaviour_node(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt);

// Looks the fobble's task up by `taskid` and ticks the node with it.
BehaviourReturnType update_node(Fobble* fobble, BehaviourNode* node, f32 dt);
