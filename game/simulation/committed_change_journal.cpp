/*
 * Keeps a journal of world changes with one entry for each object. The first change to a kind, id
 * and scope is appended to `changes`; later ones fold into that entry, found through `index`,
 * which maps the key to its position. Direct recording and merging both end in `record_locked`, so
 * they follow the same rule. List and index must change together under the journal's lock.
 */
#include "game/simulation/committed_change_journal.h"

#include <algorithm>

namespace {

CommittedChangeKey key_of(const CommittedWorldChange& change) { return {change.kind, change.id, change.scope_id}; }

bool recordable(const CommittedWorldChange& change) {
    return change.kind != CommittedWorldObjectKind::NONE && change.operation != CommittedWorldOperation::NONE &&
           change.id != 0;
}

// The recording rule on a journal whose lock the caller holds.
void record_locked(CommittedChangeJournal* journal, CommittedWorldChange change) {
    if (change.revision == 0) change.revision = 1;
    // The size before the append is the position the new entry will get: with 3 entries stored, a
    // new key maps to 3 and `push_back` lands there.
    auto [found, added] = journal->index.try_emplace(key_of(change), journal->changes.size());
    if (!added) {
        CommittedWorldChange& entry = journal->changes[found->second];
        // The entry keeps its place in the list. CREATE at revision 1 followed by MOVE at revision
        // 4 leaves one CREATE at revision 4.
        entry.operation = merge_committed_world_operation(entry.operation, change.operation);
        entry.revision = std::max(entry.revision, change.revision);
        return;
    }
    journal->changes.push_back(change);
}

}  // namespace

bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change) {
    if (!journal || !recordable(change)) return false;
    std::lock_guard lock(journal->mutex);
    record_locked(journal, change);
    return true;
}

// Ranks DESTROY over CREATE over MOVE over the rest, whichever came first, so CREATE after DESTROY
// stays DESTROY. Among the rest the newer wins, unless it is NONE.
CommittedWorldOperation merge_committed_world_operation(CommittedWorldOperation older, CommittedWorldOperation newer) {
    using enum CommittedWorldOperation;
    if (older == DESTROY || newer == DESTROY) return DESTROY;
    if (older == CREATE || newer == CREATE) return CREATE;
    if (older == MOVE || newer == MOVE) return MOVE;
    return newer == NONE ? older : newer;
}

void merge_committed_change_journal(CommittedChangeJournal* destination, CommittedChangeJournal* source) {
    if (!destination || !source) return;
    // Only the destination is locked, so nothing may record into the source meanwhile. Locking
    // both would take the same mutex twice when a journal is merged into itself.
    std::lock_guard lock(destination->mutex);
    // By index and with the count read once: merging a journal into itself appends nothing, and entries
    // appended to the destination are never read back as source entries.
    std::size_t count = source->changes.size();
    for (std::size_t i = 0; i < count; ++i) {
        CommittedWorldChange change = source->changes[i];
        if (recordable(change)) record_locked(destination, change);
    }
}

void reset_committed_change_journal(CommittedChangeJournal* journal) {
    if (!journal) return;
    std::lock_guard lock(journal->mutex);
    std::vector<CommittedWorldChange>().swap(journal->changes);
    // Emptied along with the list; a leftover position would send the next change of that object
    // to an entry that is gone.
    decltype(journal->index)().swap(journal->index);
}

// The caller holds the journal's lock.
void rebuild_committed_change_index(CommittedChangeJournal* journal) {
    journal->index.clear();
    // `emplace` keeps the first position of a repeated key, so later changes fold into the
    // earliest such entry.
    for (std::size_t i = 0; i < journal->changes.size(); ++i) journal->index.emplace(key_of(journal->changes[i]), i);
}
