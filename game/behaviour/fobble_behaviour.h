#pragma once

// A behaviour tree has one owner, the record of its creature: migration moves the record with the tree; the
// tree is freed when its task ends, when a pause stops the task (main thread), when the creature dies, and
// when the creature leaves its storage for good (its finalised destroy, the groups' reset at shutdown or world
// reset). A copy of a record (a default object made into a new creature) never takes the tree along: it forgets
// the pointer (`forget_copied_behaviour`, game/entity/creature_behaviour_slot.h).
//
// Threads: the thread that steps the creature, or the main thread while the groups are parked.

struct Entity;
struct Fobble;

// Frees the fobble's tree and clears `behaviour`; nothing for null or a fobble without a tree.
void free_fobble_behaviour(Fobble* fobble);

// The same for a creature of any kind, before it leaves its storage for good.
void free_creature_behaviour(Entity* creature);

// Puts `free_fobble_behaviour` into the tasks' release hooks (game/task/task_release.h), so that a task paused
// for a timetable change frees its fobble's tree: once at start-up.
void install_behaviour_release_hook();
