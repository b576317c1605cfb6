#pragma once

// The recorders of creatures: a creature's change, with the carried stacks that follow it to a new tile.
// The rules every recorder shares (journal choice, revisions, refusals) are in
// game/chunk/committed_change_recorders.h.

#include "game/chunk/committed_change_recorders.h"

struct Entity;

// Except for DESTROY, first moves the carried slots to the creature's tile and publishes the stacks it
// carries. Revision 0 becomes 1; UPDATE then adds 1. Journal: the creature's group. `continuous_only`: the
// change altered only the creature's motion, walk target or meal timer (see `CommittedWorldChange`).
bool record_entity_committed_change(Entity* entity, CommittedWorldOperation operation, bool continuous_only = false);

// Moves every carried slot that is not on the creature's tile to that tile, raises the revision of each
// stack so moved and publishes it as UPDATE; returns the number of stacks published.
s64 synchronize_authoritative_entity_item_positions(Entity* entity);
