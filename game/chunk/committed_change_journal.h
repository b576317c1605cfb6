#pragma once

// A journal of committed changes: at most one entry per object identity, in the order in which the
// identities were first recorded since the last reset. A later change of an object already in the journal
// merges into its entry (strongest operation, larger revision), so each object reaches the consumers at
// most once per frame. There is one journal per chunk group, one host journal, and the consumers' own
// replication journal.

#include "definitions/types.h"
#include "game/object/records/committed_world_change.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

// The identity of a journal entry.
struct CommittedChangeKey {
    CommittedWorldObjectKind kind = CommittedWorldObjectKind::NONE;
    u64 id = 0;
    u64 scope_id = 0;
    bool operator==(const CommittedChangeKey&) const = default;
};

struct CommittedChangeKeyHash {
    std::size_t operator()(const CommittedChangeKey& key) const {
        u64 mixed = key.id * 0x9E3779B97F4A7C15ull ^ (key.scope_id * 0xC2B2AE3D27D4EB4Full) ^ static_cast<u64>(key.kind);
        return static_cast<std::size_t>(mixed ^ (mixed >> 31));
    }
};

// Entries with their identity index. A journal between two publishes can hold every creature of the
// world, and recording looks for the entry of the same object: the index keeps that one lookup however
// many entries there are. It is an open-addressed table of entry positions (position + 1, 0 for a free
// cell, each beside a tag of its identity's hash, so that a probe reads no entry of another identity) in
// one flat array, so a lookup touches one or two cache lines and no node of its own: a table of
// separately allocated nodes made a commit of 30 000 objects cost five times one of 20 000 once the nodes
// no longer fitted the caches.
struct CommittedChangeEntries {
    std::vector<CommittedWorldChange> changes;
    std::vector<u64> cells;  // a power of two in size, at most half full; empty until the first entry
};

// How many chunk groups can record into a journal besides its owner; one part for each.
inline constexpr std::size_t COMMITTED_CHANGE_WRITER_GROUPS = 8;

struct CommittedChangeJournal {
    // Taken on the first recording into an empty journal; released at a reset, kept by the frame's commit
    // (see `clear_committed_change_journal`); it outlives the frame, so it is ordinary heap storage and not
    // the frame's temporary storage.
    std::vector<CommittedWorldChange> changes;
    std::vector<u64> cells;  // the identity index of `changes` (see CommittedChangeEntries)

    // The journal follows the object (its chunk, item pool or assigned worker), not the recording thread,
    // so during the parallel step several chunk-group threads can record into one journal at once. A group
    // journal's owning group thread records into `changes` without any lock; each other group thread
    // records into a part of its own below, which no other thread writes, so no group thread ever waits for
    // another. The main thread folds the parts into `changes` after the groups' step (and before any read
    // of the journal), by the recording rule: the merge of operations and revisions is the same whichever
    // of two records comes first, and the order of entries that different groups record is not defined.
    // `owner` is 0 for the host and replication journals: every recording into them takes `mutex`, which
    // the main thread then takes uncontended, since it records only while the groups are parked.
    u64 owner = 0;  // the id of the chunk group that owns the journal; 0 for none
    std::mutex mutex;
    std::array<CommittedChangeEntries, COMMITTED_CHANGE_WRITER_GROUPS> from_other_groups;
};

// Records one change. Refuses (false, nothing changed) a null journal and a change whose kind or operation
// is NONE or whose id is 0. A revision of 0 is stored as 1. The first entry with the same kind, id and
// scope takes the merged operation and the larger revision and keeps its place; without one the change is
// appended.
bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change);

// The same, for a caller that records one object several times a frame (a walking creature records each
// step, its carried stacks' moves and its task changes): `entry_hint` keeps the position + 1 of the
// object's entry in the entries it was last recorded into (0 for none), and is set to it here. A later
// record of the object finds its entry there without the identity index. The hint is only a guess: it
// is used only where that position holds an entry of the change's identity, which, with one entry per
// identity, is the object's own; a hint from an earlier frame, another journal, a copy of the record or
// before a removal lands on another entry or none, and the index finds the entry instead.
bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change, u32* entry_hint);

// Records `count` changes in order, each as `record_committed_world_change` records it with its hint
// (`hints[i]`, or none for a null one), under one hold of the journal's lock: the main thread records a
// frame's worth of changes into the replication journal this way rather than locking once per change.
// On a chunk-group thread each change goes through `record_committed_world_change` instead.
void record_committed_world_changes(CommittedChangeJournal* journal, const CommittedWorldChange* changes,
                                    u32* const* hints, std::size_t count);

// The operation of an entry after a newer change of the same object: DESTROY if either is DESTROY, else
// CREATE if either is CREATE, else MOVE if either is MOVE, else the newer one (the older when the newer is
// NONE).
CommittedWorldOperation merge_committed_world_operation(CommittedWorldOperation older, CommittedWorldOperation newer);

// Records every entry of `source`, first to last, into `destination` by the recording rule. Nothing for a
// null journal. Runs on the main thread while the groups are parked: `source` is read without its lock.
void merge_committed_change_journal(CommittedChangeJournal* destination, CommittedChangeJournal* source);

// Folds what other groups recorded into the journal's own entries, so that `changes` holds every entry.
// Main thread, while the groups are parked; the frame does it right after the groups' step.
void settle_committed_change_journal(CommittedChangeJournal* journal);

// Empties the journal and releases its storage; nothing for null.
void reset_committed_change_journal(CommittedChangeJournal* journal);

// Empties the journal for the next frame and keeps its storage (the index's too, unless it is far larger
// than the entries it held), as the frame's commit does. A journal of tens of thousands of entries given
// back every frame came back as fresh pages every frame, and those page faults, not the recording, made a
// commit of 30 000 objects cost several times one of 20 000. Nothing for null.
void clear_committed_change_journal(CommittedChangeJournal* journal);

// Removes every entry for which `drop` holds, keeping the order of the others; returns how many went.
// Nothing for null. Main thread, while no group records.
template <class Drop>
std::size_t remove_committed_world_changes_if(CommittedChangeJournal* journal, Drop&& drop);

void rebuild_committed_change_index(CommittedChangeJournal* journal);

template <class Drop>
std::size_t remove_committed_world_changes_if(CommittedChangeJournal* journal, Drop&& drop) {
    if (!journal) return 0;
    settle_committed_change_journal(journal);
    std::lock_guard lock(journal->mutex);
    std::size_t before = journal->changes.size();
    std::erase_if(journal->changes, [&](const CommittedWorldChange& change) { return drop(change); });
    std::size_t removed = before - journal->changes.size();
    if (removed > 0) rebuild_committed_change_index(journal);
    return removed;
}
