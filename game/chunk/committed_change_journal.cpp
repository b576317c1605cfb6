#include "game/chunk/committed_change_journal.h"
#include "game/chunk/committed_change_lookup.h"

#include "game/chunk/thread_roles.h"

#include <algorithm>

namespace {

CommittedChangeKey key_of(const CommittedWorldChange& change) { return {change.kind, change.id, change.scope_id}; }

bool recordable(const CommittedWorldChange& change) {
    return change.kind != CommittedWorldObjectKind::NONE && change.operation != CommittedWorldOperation::NONE &&
           change.id != 0;
}

std::size_t hash_of(const CommittedWorldChange& change) { return CommittedChangeKeyHash{}(key_of(change)); }

bool same_identity(const CommittedWorldChange& a, const CommittedWorldChange& b) {
    return a.kind == b.kind && a.id == b.id && a.scope_id == b.scope_id;
}

// A cell holds an entry's position + 1 in its low half and the high half of the entry's identity hash in
// its high half: a probe passes over a cell of another identity by its tag, without reading that entry, so
// a lookup in a journal far larger than the caches touches the entry only when it is the one looked for.
u64 cell_of(std::size_t position, std::size_t hash) {
    return (static_cast<u64>(hash) & 0xFFFF'FFFF'0000'0000ull) | static_cast<u64>(position + 1);
}
bool cell_tag_matches(u64 cell, std::size_t hash) {
    return ((cell ^ static_cast<u64>(hash)) & 0xFFFF'FFFF'0000'0000ull) == 0;
}
std::size_t cell_position(u64 cell) { return static_cast<std::size_t>(static_cast<u32>(cell)) - 1; }

// Rebuilds the index for at least `entries` entries: a power of two at least twice as large, so probes
// stay short.
void rebuild_cells(const std::vector<CommittedWorldChange>& changes, std::vector<u64>& cells, std::size_t entries) {
    std::size_t size = 16;
    while (size < entries * 2) size *= 2;
    cells.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::size_t hash = hash_of(changes[i]);
        std::size_t cell = hash & mask;
        while (cells[cell] != 0) cell = (cell + 1) & mask;
        cells[cell] = cell_of(i, hash);
    }
}

// Folds a newer change of the same object into its entry.
void merge_into(CommittedWorldChange& entry, const CommittedWorldChange& change) {
    entry.operation = merge_committed_world_operation(entry.operation, change.operation);
    entry.revision = std::max(entry.revision, change.revision);
    if (change.place != 0) entry.place = change.place;
    entry.continuous_only = entry.continuous_only && change.continuous_only;
}

// The recording rule on entries that only the calling thread writes (or whose lock it holds). `hash` is
// the change's identity hash, computed by the caller so that a merge can look ahead. Returns the position
// of the change's entry.
std::size_t record_entry(std::vector<CommittedWorldChange>& changes, std::vector<u64>& cells,
                         CommittedWorldChange change, std::size_t hash) {
    if (change.revision == 0) change.revision = 1;
    if ((changes.size() + 1) * 2 > cells.size()) rebuild_cells(changes, cells, changes.size() + 1);
    const std::size_t mask = cells.size() - 1;
    std::size_t cell = hash & mask;
    while (cells[cell] != 0) {
        if (cell_tag_matches(cells[cell], hash)) {
            const std::size_t position = cell_position(cells[cell]);
            CommittedWorldChange& entry = changes[position];
            if (same_identity(entry, change)) {
                merge_into(entry, change);
                return position;
            }
        }
        cell = (cell + 1) & mask;
    }
    cells[cell] = cell_of(changes.size(), hash);
    changes.push_back(change);
    return changes.size() - 1;
}

// The recording rule with the caller's hint of where the object's entry is (see the declaration of
// `record_committed_world_change`). The entries hold one entry per identity, so an entry of the change's
// identity at the hinted position is the object's own, whatever frame, journal or copy the hint came
// from; any other hint falls back to the index.
void record_hinted_entry(std::vector<CommittedWorldChange>& changes, std::vector<u64>& cells,
                         CommittedWorldChange change, u32* entry_hint) {
    const std::size_t hinted = *entry_hint;
    if (hinted != 0 && hinted <= changes.size() && same_identity(changes[hinted - 1], change)) {
        if (change.revision == 0) change.revision = 1;
        merge_into(changes[hinted - 1], change);
        return;
    }
    const std::size_t position = record_entry(changes, cells, change, hash_of(change));
    // An index position always fits: a cell keeps it in 32 bits.
    *entry_hint = static_cast<u32>(position + 1);
}

// Records `count` changes into the entries. A merge of a large journal meets each destination cell once,
// far apart: the cells of the changes ahead are fetched while the current one is recorded, so the wait
// for memory overlaps the work and the cost per change stays the same at any journal size. Sixteen ahead
// cover a fetch from memory on a busy machine; eight left half of it waiting at 100 000 changes.
void record_entries(std::vector<CommittedWorldChange>& changes, std::vector<u64>& cells, const CommittedWorldChange* source,
                    std::size_t count) {
    constexpr std::size_t AHEAD = 16;
    if (count == 0) return;
    // Room for every change at once: the index is not rebuilt part-way through.
    if ((changes.size() + count) * 2 > cells.size()) rebuild_cells(changes, cells, changes.size() + count);
    changes.reserve(changes.size() + count);
    const std::size_t mask = cells.size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + AHEAD < count) __builtin_prefetch(&cells[hash_of(source[i + AHEAD]) & mask]);
        if (recordable(source[i])) record_entry(changes, cells, source[i], hash_of(source[i]));
    }
}

// Empties entries for the next frame and keeps their storage (see `clear_committed_change_journal`);
// the index is zeroed in place while it is not much larger than what it indexed, so that clearing costs
// what filling did.
void empty_keeping_storage(std::vector<CommittedWorldChange>& changes, std::vector<u64>& cells) {
    if (cells.size() > 8 * changes.size() + 64) std::vector<u64>().swap(cells);
    else std::fill(cells.begin(), cells.end(), u64(0));
    changes.clear();
}

void release(std::vector<CommittedWorldChange>& changes, std::vector<u64>& cells) {
    std::vector<CommittedWorldChange>().swap(changes);
    std::vector<u64>().swap(cells);
}

void fold_parts_locked(CommittedChangeJournal* journal) {
    for (CommittedChangeEntries& part : journal->from_other_groups) {
        if (part.changes.empty()) continue;
        record_entries(journal->changes, journal->cells, part.changes.data(), part.changes.size());
        empty_keeping_storage(part.changes, part.cells);
    }
}

}  // namespace

bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change) {
    u32 no_hint = 0;
    return record_committed_world_change(journal, change, &no_hint);
}

bool record_committed_world_change(CommittedChangeJournal* journal, CommittedWorldChange change, u32* entry_hint) {
    if (!journal || !recordable(change)) return false;
    const chunk_group_id writer = current_group_thread();
    if (journal->owner != 0 && writer != 0) {
        if (writer == journal->owner) {
            record_hinted_entry(journal->changes, journal->cells, change, entry_hint);
        } else {
            CommittedChangeEntries& part = journal->from_other_groups[(writer - 1) % COMMITTED_CHANGE_WRITER_GROUPS];
            record_hinted_entry(part.changes, part.cells, change, entry_hint);
        }
        return true;
    }
    std::lock_guard lock(journal->mutex);
    record_hinted_entry(journal->changes, journal->cells, change, entry_hint);
    return true;
}

void record_committed_world_changes(CommittedChangeJournal* journal, const CommittedWorldChange* changes,
                                    u32* const* hints, std::size_t count) {
    if (!journal || count == 0) return;
    if (current_group_thread() != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            if (hints && hints[i]) record_committed_world_change(journal, changes[i], hints[i]);
            else record_committed_world_change(journal, changes[i]);
        }
        return;
    }
    std::lock_guard lock(journal->mutex);
    for (std::size_t i = 0; i < count; ++i) {
        if (!recordable(changes[i])) continue;
        u32 no_hint = 0;
        record_hinted_entry(journal->changes, journal->cells, changes[i], hints && hints[i] ? hints[i] : &no_hint);
    }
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
    settle_committed_change_journal(source);
    if (destination == source) return;  // every entry is already there
    std::lock_guard lock(destination->mutex);
    fold_parts_locked(destination);
    record_entries(destination->changes, destination->cells, source->changes.data(), source->changes.size());
}

bool committed_change_journal_holds(CommittedChangeJournal* journal, const CommittedChangeKey& key) {
    if (!journal) return false;
    settle_committed_change_journal(journal);
    std::lock_guard lock(journal->mutex);
    if (journal->cells.empty()) return false;
    const std::size_t hash = CommittedChangeKeyHash{}(key);
    const std::size_t mask = journal->cells.size() - 1;
    for (std::size_t cell = hash & mask; journal->cells[cell] != 0; cell = (cell + 1) & mask) {
        if (!cell_tag_matches(journal->cells[cell], hash)) continue;
        if (key_of(journal->changes[cell_position(journal->cells[cell])]) == key) return true;
    }
    return false;
}

void settle_committed_change_journal(CommittedChangeJournal* journal) {
    if (!journal) return;
    std::lock_guard lock(journal->mutex);
    fold_parts_locked(journal);
}

void reset_committed_change_journal(CommittedChangeJournal* journal) {
    if (!journal) return;
    std::lock_guard lock(journal->mutex);
    release(journal->changes, journal->cells);
    for (CommittedChangeEntries& part : journal->from_other_groups) release(part.changes, part.cells);
}

void clear_committed_change_journal(CommittedChangeJournal* journal) {
    if (!journal) return;
    std::lock_guard lock(journal->mutex);
    empty_keeping_storage(journal->changes, journal->cells);
    for (CommittedChangeEntries& part : journal->from_other_groups) empty_keeping_storage(part.changes, part.cells);
}

// The caller holds the journal's lock.
void rebuild_committed_change_index(CommittedChangeJournal* journal) {
    if (journal->changes.empty()) {
        std::vector<u64>().swap(journal->cells);
        return;
    }
    rebuild_cells(journal->changes, journal->cells, journal->changes.size());
}
