#pragma once

// Sleep and beds: the search for a free bed of a fobble's owner and the start of sleep in it, whether a
// bed's claim still belongs to a sleeper, and the check the sleep step makes before its fobble sleeps on.
//
// A claim is live while its claimant exists and runs a `SleepTask` for that very bed and fobble; any other
// claim is stale, counts as free and is cleared by whoever finds it (nothing is recorded: the claim is
// neither replicated nor stored).
//
// Threads: the bed search and the start of sleep run on the main thread only, in the timetable pass with the
// groups parked (checked), outside the shared-state hold, since they search paths. The claim tests run on
// the main thread (groups parked) and on the chunk-group thread of the sleeping fobble. Beds, their
// claims and task storages are shared by every group, so both run inside the shared-state hold (taken here
// when the caller does not hold it). On a group thread a claimant registered in another group is read from
// the frame's creature view, never from that group's storage, which its own thread changes meanwhile.

#include "game/object/records/task_kinds.h"

struct Bed;
struct Fobble;

// Whether one of the bed's four sides ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)) can be walked on: a
// bed reached only from a corner is no bed to sleep in. False for null.
bool sleep_bed_has_access_tile(const Bed* bed);

// The nearest bed of the fobble's owner that is finished and standing, free (a stale claim met on the way
// is cleared), has a side to walk on, lies in a chunk group and is reached by a path from the fobble's tile;
// the distance is from the fobble's position to the corner of the bed's tile, and the lower id wins a tie.
// Only READY chunks are looked at. Null for a null fobble or when there is none.
Bed* find_available_sleep_bed(Fobble* fobble);

// Finds a bed for a fobble of a player that has no task, claims it and assigns the fobble a new SleepTask
// for it (its tree recorded). False, with no claim left behind, for null, an unowned fobble, one with a
// task, an owner not in the players table, no bed, or no task made.
bool fobble_start_sleep(Fobble* fobble);

// False for null and for a free bed; clears a stale claim and answers false.
bool sleep_bed_claim_is_live(Bed* bed);

// Whether the fobble may sleep in the task's bed: the task targets it, the bed (destroyed ones found too)
// exists, is neither DESTROYED nor BUILDING and has the fobble's owner, and either the fobble holds the
// claim already or the claim is not live, in which case the fobble takes it now. False for nulls.
bool sleep_task_ensure_bed_claim(SleepTask* task, Fobble* fobble);
