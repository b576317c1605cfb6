#pragma once

// A bed's sleep claim: the fobble sleeping in it, written into the bed's `sleeping_fobble_id`. Neither
// replicated nor stored, so no change of it is recorded.
//
// Threads: a fobble may finish or abandon its sleep on its group's thread while the bed lies in another
// group's chunk, so on a group thread the claim is read and changed inside the shared-state hold (taken
// here when the caller does not hold it already).

#include "game/object/ids.h"

// Frees the bed with that id (destroyed beds included) when the fobble id is 0 or the fobble holds the
// claim; nothing for an id of no bed or a claim another fobble holds.
void release_bed_sleep_claim(block_id bed, entity_id fobble);
