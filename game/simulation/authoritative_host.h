#pragma once

// The host's state as far as publication goes: the host journal, into which every change of an object
// outside any chunk group is recorded, and task trees, player contracts and timetables always; and the
// frame's commit, which gathers the eight group journals into it and hands the frame's changes on.

#include "game/simulation/committed_change_journal.h"

struct AuthoritativeHost {
    CommittedChangeJournal committed_changes;
};

extern AuthoritativeHost authoritative_host;

// Whoever consumes the frame's changes (replication, persistence marks, market projections) installs
// itself here at start-up; the consumer must not keep references to the entries, since the host journal
// is reset right after it returns. Null: nobody is listening and the frame's changes are dropped.
using Committed_World_Change_Consumer = void (*)(CommittedChangeJournal& host_journal);
extern Committed_World_Change_Consumer committed_world_change_consumer;

// On the main thread, right after the groups finished their step: merges each of the eight group journals
// in group order (active or not) into the host journal and resets it; hands a non-empty host journal to
// the consumer; resets the host journal. Returns the number of entries handed on.
s64 commit_authoritative_world_changes();

// Empties the host journal and every group journal without handing anything on (world reset, shutdown).
void reset_authoritative_host();
