#pragma once

// Creatures that walked into a chunk of another group move to that group's storage, on the main thread
// before the groups step.
//
// A creature belongs to the group whose storage holds it, even while it stands in another group's chunk,
// until this move; only that group's thread steps it. The record moves whole (its tree, path, name, carried
// slots and task link go with it) and its carried stacks move into the new group's pool first, so each
// stack still lies where its holder's group can find it. Nothing is journaled: the creature's next change is
// recorded by its own step in the new group's journal, which the entity-to-group table now names.
//
// Threads: the main thread, with the groups parked (checked), so it needs no hold. Records move, so code
// keeps creature ids across frames, never pointers.

#include "engine/math/vec2.h"

struct ChunkGroup;
struct Entity;
struct TypeInfo;

// Looks at the group's noted creatures (entity_storage.h: added, stepped into another chunk, or left to wait)
// in the order of a walk over its cows, then fobbles, then pigs in storage order, and moves each live one whose
// position lies in a chunk of another active group into that group. A creature stays, to be tried again in
// the next frame, when its chunk is not loaded or in no group, when a carried slot lacks a stack, a locator,
// a pool or a way back to the slot through its holder, when moving a stack fails (stacks already moved stay
// in the new pool), when it carries stacks and the new group still holds a destroyed record of its id
// (through which its stacks would find the wrong holder), and when the new group holds a live creature of
// its id (warned every frame).
// The creatures that wait stay noted; the others are forgotten until noted again.
void migrate_entities_out(ChunkGroup* group);

// A step of a stored creature of that kind from `before` to where it stands now: when it crossed a chunk edge,
// its group's next search for crossers looks at it. Called by the thread that steps it; on a group's thread
// the note goes into that group's storage, written by no other thread while the groups run.
void note_creature_step(const Entity& body, const TypeInfo* kind, world_pos before);
