#pragma once

// The creature a group thread is stepping, and the group whose storage holds it: the group step hands each
// live creature of its own storage to the kind's update and knows both. A creature records a change of
// itself in every step it walks or grazes in, and the recording must know the creature's group (to check
// that the thread may change it and to choose the journal); for the stepped creature itself that is this
// group, without a lookup of the id in the creature index.
//
// Threads: each thread's own; set only by the group step around one creature's update and restored after
// it, so it names nothing outside that update.

#include "game/object/ids.h"

struct Entity;

struct Stepped_Creature {
    const Entity* record = nullptr;
    chunk_group_id group = 0;
};

// The running thread's stepped creature; a null record outside a step.
const Stepped_Creature& stepped_creature();

// Names the creature as the stepped one for its scope, then restores what was named before.
class Stepped_Creature_Scope {
public:
    Stepped_Creature_Scope(const Entity* record, chunk_group_id group);
    ~Stepped_Creature_Scope();
    Stepped_Creature_Scope(const Stepped_Creature_Scope&) = delete;
    Stepped_Creature_Scope& operator=(const Stepped_Creature_Scope&) = delete;

private:
    Stepped_Creature before_;
};
