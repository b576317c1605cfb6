#pragma once

// Sleep and beds: whether a bed's claim still belongs to a sleeper, and the check the sleep step makes
// before its fobble sleeps on.
//
// A claim is live while its claimant exists and runs a `SleepTask` for that very bed and fobble; any other
// claim is stale, counts as free and is cleared by whoever finds it (nothing is recorded: the claim is
// neither replicated nor stored).
//
// Threads: the main thread (groups parked) and the chunk-group thread of the sleeping fobble. Beds, their
// claims and task storages are shared by every group, so both run inside the shared-state hold (taken here
// when the caller does not hold it). On a group thread a claimant registered in another group is read from
// the frame's creature view, never from that group's storage, which its own thread changes meanwhile.

#include "game/task/task_kinds.h"

struct Bed;
struct Fobble;

// False for null and for a free bed; clears a stale claim and answers false.
bool sleep_bed_claim_is_live(Bed* bed);

// Whether the fobble may sleep in the task's bed: the task targets it, the bed (destroyed ones found too)
// exists, is neither DESTROYED nor BUILDING and has the fobble's owner, and either the fobble holds the
// claim already or the claim is not live, in which case the fobble takes it now. False for nulls.
bool sleep_task_ensure_bed_claim(SleepTask* task, Fobble* fobble);
