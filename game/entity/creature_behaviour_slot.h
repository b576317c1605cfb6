#pragma once

// Where a creature's record keeps its behaviour tree, found by the creature's kind. The record only points
// at the tree; building, ticking and freeing trees is the behaviour code's, so nothing here needs the tree's
// type. A copy of a record (a default object made into a new creature) never takes the tree along.
//
// Threads: the thread that owns the record: the creature's group thread, or the main thread while the groups
// are parked.

struct BehaviourNode;
struct Entity;

// The `behaviour` member of the creature's own record; null for null or a kind without one.
BehaviourNode** creature_behaviour_slot(Entity* creature);

// Clears a copied record's tree pointer without freeing it: the tree belongs to the record copied from.
void forget_copied_behaviour(Entity* copy);
