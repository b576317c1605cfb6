#pragma once

// A journal of committed changes: at most one entry per object identity, in the order in which the
// identities were first recorded since the last reset. A later change of an object already in the journal
// merges into its entry (strongest operation, larger revision), so each object reaches the consumers at
// most once per frame. There is one journal per chunk group, one host journal, and the consumers' own
// replication journal.

#include "game/simulation/committed_world_change.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <unordered_map>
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

struct CommittedChangeJournal {
    // Taken on the first recording into an empty journal and released at every reset; it outlives the
    // frame, so it is ordinary heap storage and not the frame's temporary storage.
    std::vector<CommittedWorldChange> changes;
    // Each entry's position in `changes` by its identity. A journal between two publishes can hold every
    // creature of the world, and recording scans for the entry of the same object: the index keeps that one
    // lookup however many entries there are. It changes nothing the journal's users see.
    std::unordered_map<CommittedChangeKey, std::size_t, CommittedChangeKeyHash> index;

    // The journal follows the object (its chunk, item pool or assigned worker), not the recording thread,
    // so during the parallel step several chunk-group threads can record into the same group journal or
    // into the host journal at once. Each recording scans and then appends or merges, which must happen as
    // one step; a lock per journal held for one recording serialises exactly that, and groups recording
    // into different journals never wait for each other. The main thread merges and resets only while the
    // groups are parked, so the lock is then uncontended.
    std::mutex mutex;
};

// Records one change. Refuses (false, nothing changed) a null journal and a change whose kind or operation
// is NONE or whose id is 0. A revision of 0 is stored as 1. The first entry with the same kind, id and
// scope takes the merged operation and the larger revision and keeps its place; without one the change is
// appended.
bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change);

// The operation of an entry after a newer change of the same object: DESTROY if either is DESTROY, else
// CREATE if either is CREATE, else MOVE if either is MOVE, else the newer one (the older when the newer is
// NONE).
CommittedWorldOperation merge_committed_world_operation(CommittedWorldOperation older, CommittedWorldOperation newer);

// Records every entry of `source`, first to last, into `destination` by the recording rule. Nothing for a
// null journal. Runs on the main thread while the groups are parked: `source` is read without its lock.
void merge_committed_change_journal(CommittedChangeJournal* destination, CommittedChangeJournal* source);

// Empties the journal and releases its storage; nothing for null.
void reset_committed_change_journal(CommittedChangeJournal* journal);

// Removes every entry for which `drop` holds, keeping the order of the others; returns how many went.
// Nothing for null. Main thread, while no group records.
template <class Drop>
std::size_t remove_committed_world_changes_if(CommittedChangeJournal* journal, Drop&& drop);

void rebuild_committed_change_index(CommittedChangeJournal* journal);

template <class Drop>
std::size_t remove_committed_world_changes_if(CommittedChangeJournal* journal, Drop&& drop) {
    if (!journal) return 0;
    std::lock_guard lock(journal->mutex);
    std::size_t before = journal->changes.size();
    std::erase_if(journal->changes, [&](const CommittedWorldChange& change) { return drop(change); });
    std::size_t removed = before - journal->changes.size();
    if (removed > 0) rebuild_committed_change_index(journal);
    return removed;
}
