#include "game/simulation/committed_change_journal.h"

#include <algorithm>

namespace {

bool same_identity(const CommittedWorldChange& a, const CommittedWorldChange& b) {
    return a.kind == b.kind && a.id == b.id && a.scope_id == b.scope_id;
}

bool recordable(const CommittedWorldChange& change) {
    return change.kind != CommittedWorldObjectKind::NONE && change.operation != CommittedWorldOperation::NONE &&
           change.id != 0;
}

// The recording rule on a journal whose lock the caller holds.
void record_locked(CommittedChangeJournal* journal, CommittedWorldChange change) {
    if (change.revision == 0) change.revision = 1;
    for (CommittedWorldChange& entry : journal->changes) {
        if (!same_identity(entry, change)) continue;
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

CommittedWorldOperation merge_committed_world_operation(CommittedWorldOperation older, CommittedWorldOperation newer) {
    using enum CommittedWorldOperation;
    if (older == DESTROY || newer == DESTROY) return DESTROY;
    if (older == CREATE || newer == CREATE) return CREATE;
    if (older == MOVE || newer == MOVE) return MOVE;
    return newer == NONE ? older : newer;
}

void merge_committed_change_journal(CommittedChangeJournal* destination, CommittedChangeJournal* source) {
    if (!destination || !source) return;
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
}
