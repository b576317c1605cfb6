#include "targets/server/database/connection/db_pipeline.h"

#include "definitions/logger.h"
#include "engine/metrics.h"
#include "targets/server/database/connection/db_economy_retries.h"
#include "targets/server/database/connection/db_resend_order.h"
#include "targets/server/database/connection/db_starting_bundle_markers.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/db_timetable_retries.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"

#include <algorithm>

namespace {

const DbLabel& label_of(const PostgresBackend& backend, u32 label) { return backend.labels[label]; }

bool shares_place(const PostgresBackend& backend, const DbHeldWrite& write) {
    return write.row_id != 0 && write.label != 0 && !write.isolated && !label_of(backend, write.label).one_of_many;
}

// A write's row track is kept in the write itself (the index's nodes never move), so that the index is
// searched once when a write is made and once when its row's last write is done.
void release_row(PostgresBackend& backend, DbRowTrack* track, bool held) {
    if (!track) return;
    track->writes -= 1;
    if (held) track->held -= 1;
    if (track->writes <= 0) backend.row_index.erase(track->key);
}

// A suspect key is remembered with its row, so that a later write or delete of the row forgets it.
s32 count_failure(PostgresBackend& backend, const DbPendingResult& entry) {
    std::string key = db_write_key(entry.operation, entry.table, entry.row_id);
    auto [found, inserted] = backend.suspect_writes.try_emplace(key, 0);
    if (inserted && entry.row_id != 0) {
        backend.suspect_keys_by_row[db_row_key(backend, entry.label, entry.row_id)].push_back(key);
    }
    return ++found->second;
}

void forget_suspect_key(PostgresBackend& backend, const DbPendingResult& entry) {
    if (backend.suspect_writes.empty()) return;
    DbRowKey row = db_row_key(backend, entry.label, entry.row_id);
    auto keys = backend.suspect_keys_by_row.find(row);
    if (label_of(backend, entry.label).deletes_row) {
        // A deleted row takes its set-aside writes with it.
        if (keys != backend.suspect_keys_by_row.end()) {
            for (const std::string& key : keys->second) backend.suspect_writes.erase(key);
            backend.suspect_keys_by_row.erase(keys);
        }
        backend.suspect_writes.erase(db_write_key(entry.operation, entry.table, entry.row_id));
        return;
    }
    std::string key = db_write_key(entry.operation, entry.table, entry.row_id);
    if (backend.suspect_writes.erase(key) == 0) return;
    if (keys == backend.suspect_keys_by_row.end()) return;
    std::erase(keys->second, key);
    if (keys->second.empty()) backend.suspect_keys_by_row.erase(keys);
}

// The write is stored (or no longer needed): the row's bookkeeping lets go of it.
void complete_write(PostgresBackend& backend, DbPendingResult& entry) {
    const EconomyRetryHolders& economy = economy_retry_holders;
    if (!economy.event_pace.empty() || !economy.day_pace.empty() || economy.open_day_pace.failures > 0)
        economy_retry_stored(entry.table, static_cast<u64>(entry.row_id));
    release_row(backend, entry.track, false);
    entry.track = nullptr;
    forget_suspect_key(backend, entry);
    db_recycle_statement(backend, entry.statement);
}

void hold_entry(PostgresBackend& backend, DbPendingResult& entry, s64 group) {
    DbRowTrack* track = entry.track;
    DbHeldWrite write;
    write.operation = entry.operation;
    write.table = entry.table;
    write.row_id = entry.row_id;
    write.statement = std::move(entry.statement);
    write.serial = entry.serial;
    write.label = entry.label;
    write.tombstone = entry.tombstone;
    write.maybe_committed = entry.maybe_committed;
    write.group = group;
    if (group == 0 && !backend.suspect_writes.empty() &&
        backend.suspect_writes.contains(db_write_key(entry.operation, entry.table, entry.row_id))) {
        write.group = backend.next_group_id++;
    }
    // A create that may be stored already fails on its own row when it is: alone, it takes no other
    // write of the frame with it.
    if (write.group == 0 && write.maybe_committed && label_of(backend, entry.label).operation == "create") {
        write.group = backend.next_group_id++;
    }
    write.isolated = write.group != 0;
    write.track = track;
    entry.track = nullptr;
    if (track) track->held += 1;
    db_hold_write(backend, std::move(write));
}

// Newer writes of the row that libpq has already been handed ran before this one's second attempt; each
// of them is sent again after it when its own result comes in.
void reorder_row_behind(PostgresBackend& backend, const DbPendingResult& entry, DbRowTrack* track) {
    if (!track) return;
    if (track->reorder_after_serial == 0 || entry.serial < track->reorder_after_serial) {
        track->reorder_after_serial = entry.serial;
    }
    track->reorder_until_send = backend.next_send_number;
}

bool needs_reorder(const DbPendingResult& entry, const DbRowTrack* track) {
    return track && track->reorder_after_serial != 0 && entry.serial > track->reorder_after_serial &&
           entry.send_number < track->reorder_until_send;
}

// The current-state routes: the object's dirty mark, so that the next flush writes what it holds now.
// Answers whether the labels have such a route; `gone` tells that the object has no state any more. The
// slot rows of a stockpile or a stack (their delete included) are rewritten with their owner: a copy of
// them would write slots the owner may no longer have.
bool route_to_current_state(PostgresBackend& backend, const DbPendingResult& entry, s64 group, bool& handled) {
    handled = false;
    if (entry.tombstone) return false;
    const std::string& table = entry.table;
    bool slots = table == "stockpile_slots" || table == "item_slots";
    if (entry.operation != "upsert" && !(slots && entry.operation == "delete")) return false;
    u64 id = static_cast<u64>(entry.row_id);
    bool known = true;
    bool exists = false;
    if (table == "tasks") exists = task_persistence_state(id, false) != nullptr;
    else if (table == "stockpiles" || table == "stockpile_slots") exists = stockpile_persistence_state(id, false) != nullptr;
    else if (table == "entities") exists = entity_persistence_state(id, false) != nullptr;
    else if (table == "item_stacks" || table == "item_slots") exists = item_persistence_state(id, false) != nullptr;
    else if (table == "blocks") exists = block_persistence_state(id, false) != nullptr;
    else known = false;
    if (!known) return false;
    handled = true;
    // An object whose persistence state is gone was destroyed; its delete or tombstone follows.
    if (!exists) return true;
    if (group != 0) backend.write_groups[db_write_key(entry.operation, entry.table, entry.row_id)] = group;
    // The flush's pace compares with the last write; this one did not commit, so what it carried (a change
    // of state, say) must go out in the next flush rather than wait for the interval.
    if (table == "entities") entity_persistence_state(id, false)->written = {};
    else if (table == "blocks") block_persistence_state(id, false)->written = {};
    if (table == "tasks") task_mark_db_dirty_id(id);
    else if (table == "stockpiles" || table == "stockpile_slots") stockpile_mark_db_dirty_id(id);
    else if (table == "entities") entity_mark_persist_dirty_id(id);
    else if (table == "item_stacks" || table == "item_slots") item_mark_persist_dirty_id(id);
    else block_mark_persist_dirty_id(id);
    return true;
}

// The exchange rows go back to their persistence states: a create that did not commit leaves its order or
// transaction unsaved and dirty, so the next flush creates the row again from what the market holds then;
// a volume update leaves its order dirty. An order or transaction whose state is gone needs nothing more.
bool route_to_exchange_state(PostgresBackend& backend, const DbPendingResult& entry, s64 group) {
    const std::string& table = entry.table;
    bool create = entry.operation == "create";
    bool update = entry.operation == "update";
    if (!create && !update) return false;
    if (table != "transactions" && table != "ask_orders" && table != "bid_orders") return false;
    // A write that broke its batch goes alone next time, as the current-state routes do.
    if (group != 0) backend.write_groups[db_write_key(entry.operation, entry.table, entry.row_id)] = group;
    // A create of a batch whose outcome the loss hid may be stored: its next attempt keeps that mark.
    if (create && entry.maybe_committed) {
        backend.maybe_committed_creates[db_write_key(entry.operation, entry.table, entry.row_id)] = true;
    }
    u64 id = static_cast<u64>(entry.row_id);
    if (table == "transactions") {
        if (!create) return false;
        if (TransactionPersistenceState* state = transaction_persistence_state(id, 0, false)) {
            state->saved = false;
            exchange_row_mark_dirty(*state);
        }
        return true;
    }
    auto route = [&](auto* state) {
        if (!state) return;
        if (create) state->saved = false;
        exchange_row_mark_dirty(*state);
    };
    if (table == "ask_orders") route(ask_order_persistence_state(id, 0, false));
    else if (table == "bid_orders") route(bid_order_persistence_state(id, 0, false));
    else return false;
    return true;
}

// Sends a write of a rolled-back or lost batch back to its retry path; `group` > 0 puts it in a batch
// of its own with the other writes of that group. `failed`: the write itself made its batch fail.
void requeue(PostgresBackend& backend, DbPendingResult& entry, s64 group, bool failed = false) {
    backend.writes_requeued += 1;
    db_note_write_owed(backend);
    DbRowTrack* track = entry.track;
    auto release = [&] {
        release_row(backend, track, false);
        entry.track = nullptr;
    };
    if (db_track_supersedes(backend, track, entry.label, entry.serial)) return release();
    reorder_row_behind(backend, entry, track);
    bool handled = false;
    route_to_current_state(backend, entry, group, handled);
    if (handled) return release();
    if (route_to_exchange_state(backend, entry, group)) return release();
    if (entry.operation == "delete" && (entry.table == "tasks" || entry.table == "entities")) {
        u64 id = static_cast<u64>(entry.row_id);
        if (entry.table == "tasks") queue_task_persistence_delete_retry(id);
        else queue_entity_persistence_delete_retry(id);
        return release();
    }
    // A timetable is retried from the player's timetable of the moment, through its own list.
    if (entry.operation == "upsert" && entry.table == "users.timetable") {
        queue_player_timetable_persistence_retry(static_cast<u64>(entry.row_id));
        return release();
    }
    // A marker only ever sets the flag, so the retry list writes it again as it would any refused marker.
    if (entry.operation == "update" && entry.table == "users.starting_bundle") {
        queue_starting_bundle_marker_retry(static_cast<u64>(entry.row_id));
        return release();
    }
    // An economy write is written again from what the economy holds, through its own retry list; one
    // that failed keeps its batch of its own for the next attempt.
    if (db_table_is_economy(entry.table)) {
        if (group != 0) backend.write_groups[db_write_key(entry.operation, entry.table, entry.row_id)] = group;
        queue_economy_persistence_retry(entry.table, static_cast<u64>(entry.row_id), failed);
        return release();
    }
    // Every other write is sent again from its copy at the head of the next batch.
    hold_entry(backend, entry, group);
}

// A write that made its batch fail (or the last suspect of a commit failure) is tried again alone;
// after DB_WRITE_FAILURE_LIMIT failures it is set aside so the rest keeps flowing.
void retry_failing_write(PostgresBackend& backend, DbPendingResult& entry, std::string_view message) {
    s32 failures = count_failure(backend, entry);
    // An economy write is never set aside: its retry list waits longer and longer between attempts instead.
    const bool economy = db_table_is_economy(entry.table);
    if (failures >= DB_WRITE_FAILURE_LIMIT && !economy) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline write set aside after % failed attempts %.% id=%: %", failures,
            entry.operation, entry.table, entry.row_id, message);
        backend.writes_set_aside += 1;
        release_row(backend, entry.track, false);
        entry.track = nullptr;
        return;
    }
    if (db_track_supersedes(backend, entry.track, entry.label, entry.serial)) {
        release_row(backend, entry.track, false);
        entry.track = nullptr;
        return;
    }
    log(LOG_WARNING, LOG_TOPIC_DATABASE, "db pipeline retrying %.% id=% in a batch of its own failures=%",
        entry.operation, entry.table, entry.row_id, failures);
    requeue(backend, entry, backend.next_group_id++, true);
}

}  // namespace

std::string db_write_key(std::string_view operation, std::string_view table, s64 row_id) {
    std::string key;
    key.reserve(operation.size() + table.size() + 22);
    key.append(operation);
    key.push_back('\x1f');
    key.append(table);
    key.push_back('\x1f');
    key.append(std::to_string(row_id));
    return key;
}

std::string_view db_row_family_name(std::string_view table) {
    std::string_view base = table.substr(0, table.find('.'));
    // A slot row is tied to its owner's row: one order covers both.
    if (base == "stockpile_slots") return "stockpiles";
    if (base == "item_slots") return "item_stacks";
    return base;
}

u32 db_intern_label(PostgresBackend& backend, std::string_view operation, std::string_view table) {
    std::string key;
    key.reserve(operation.size() + table.size() + 1);
    key.append(operation);
    key.push_back('\x1f');
    key.append(table);
    auto found = backend.label_ids.find(key);
    if (found != backend.label_ids.end()) return found->second;
    if (backend.labels.empty()) backend.labels.emplace_back();
    DbLabel label;
    label.operation.assign(operation);
    label.table.assign(table);
    std::string family(db_row_family_name(table));
    auto [family_entry, added] = backend.family_ids.try_emplace(family, static_cast<u32>(backend.family_ids.size() + 1));
    (void)added;
    label.family = family_entry->second;
    label.is_delete = operation == "delete";
    label.deletes_row = label.is_delete && table == family;
    label.one_of_many = !label.is_delete && db_table_has_many_rows_per_id(table);
    u32 id = static_cast<u32>(backend.labels.size());
    backend.labels.push_back(std::move(label));
    backend.label_ids.emplace(std::move(key), id);
    return id;
}

DbRowKey db_row_key(const PostgresBackend& backend, u32 label, s64 row_id) {
    return {backend.labels[label].family, row_id};
}

DbRowTrack* db_track_write(PostgresBackend& backend, u32 label, s64 row_id, s64 serial, bool held) {
    if (row_id == 0 || label == 0) return nullptr;
    DbRowKey key = db_row_key(backend, label, row_id);
    DbRowTrack& track = backend.row_index[key];
    track.key = key;
    track.writes += 1;
    if (held) track.held += 1;
    if (label_of(backend, label).deletes_row) track.latest_row_delete = std::max(track.latest_row_delete, serial);
    for (DbRowLabelSerial& latest : track.latest) {
        if (latest.label == label) {
            latest.serial = std::max(latest.serial, serial);
            return &track;
        }
    }
    track.latest.push_back({label, serial});
    return &track;
}

void db_release_row_track(PostgresBackend& backend, DbRowTrack* track, bool held) { release_row(backend, track, held); }

bool db_write_superseded(const PostgresBackend& backend, u32 label, s64 row_id, s64 serial) {
    if (row_id == 0 || label == 0) return false;
    auto found = backend.row_index.find(db_row_key(backend, label, row_id));
    return found != backend.row_index.end() && db_track_supersedes(backend, &found->second, label, serial);
}

bool db_track_supersedes(const PostgresBackend& backend, const DbRowTrack* track, u32 label, s64 serial) {
    if (!track) return false;
    if (track->latest_row_delete > serial) return true;
    const DbLabel& mine = label_of(backend, label);
    for (const DbRowLabelSerial& latest : track->latest) {
        if (latest.serial <= serial) continue;
        if (latest.label == label && !mine.one_of_many) return true;
        const DbLabel& later = label_of(backend, latest.label);
        if (later.is_delete && later.table == mine.table) return true;
    }
    return false;
}

void db_hold_write(PostgresBackend& backend, DbHeldWrite&& write) {
    // Only plain writes of one row share a place: a grouped write goes with its group, and a write without
    // a row, or of one of the many rows of its id, cannot be told apart from another of its label.
    if (!shares_place(backend, write)) {
        backend.held_writes.push_back(std::move(write));
        return;
    }
    DbRowLabelKey key{write.label, write.row_id};
    auto [found, added] = backend.held_index.try_emplace(key, backend.held_writes.size());
    if (!added && found->second < backend.held_writes.size()) {
        DbHeldWrite& older = backend.held_writes[found->second];
        if (older.label == write.label && older.row_id == write.row_id && !older.isolated && older.serial < write.serial) {
            // The newer write makes the older one stale (it would be dropped when its turn came): it takes
            // its place, and the row's track lets go of the older one.
            if (older.track) db_release_row_track(backend, older.track, true);
            write.maybe_committed = write.maybe_committed || older.maybe_committed;
            older = std::move(write);
            return;
        }
    }
    found->second = backend.held_writes.size();
    backend.held_writes.push_back(std::move(write));
}

void db_rebuild_held_index(PostgresBackend& backend) {
    backend.held_index.clear();
    for (std::size_t i = 0; i < backend.held_writes.size(); ++i) {
        const DbHeldWrite& write = backend.held_writes[i];
        if (!shares_place(backend, write)) continue;
        backend.held_index[DbRowLabelKey{write.label, write.row_id}] = i;
    }
}

void db_async_finish_batch(PostgresBackend& backend, s64 sync_index) {
    DbPendingResult& sync = backend.pending_results[static_cast<std::size_t>(sync_index)];
    s64 first = sync_index - sync.entry_count;
    s64 batch_id = sync.batch_id;
    s64 statement_count = sync.statement_count;
    bool commit_failed = sync.commit_failed;
    std::string commit_error = sync.error_message;
    f64 elapsed = perf_elapsed_ms(sync.batch_start_time);
    auto statement = [&](s64 i) -> DbPendingResult* {
        DbPendingResult& entry = backend.pending_results[static_cast<std::size_t>(i)];
        return entry.kind == DB_PENDING_STATEMENT ? &entry : nullptr;
    };

    if (!backend.batch_aborted && !commit_failed) {
        DbBatchTally& tally = backend.batch_tally;
        tally.batches += 1;
        tally.statements += statement_count;
        if (elapsed > tally.slowest_ms) tally.slowest_ms = elapsed;
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE,
            "db pipeline batch committed id=% statements=% elapsed_ms=% pending_results=%", batch_id, statement_count,
            elapsed, db_async_awaited_count(backend));
        for (s64 i = first; i < sync_index; ++i) {
            DbPendingResult* entry = statement(i);
            if (!entry) continue;
            // A newer write of a row whose older write goes again ran too early: it follows the resend.
            if (needs_reorder(*entry, entry->track)) {
                requeue(backend, *entry, 0);
                continue;
            }
            complete_write(backend, *entry);
        }
        backend.batch_aborted = false;
        db_note_batch_stored(backend, batch_id);
        return;
    }

    // One line for the batch: the cause has its own error line (the write that failed, or the commit's), and
    // every write of the batch goes again.
    s64 skipped = 0;
    for (s64 i = first; i < sync_index; ++i) {
        const DbPendingResult* entry = statement(i);
        if (entry && entry->outcome == DB_STATEMENT_SKIPPED) skipped += 1;
    }
    if (skipped > 0) {
        log(LOG_WARNING, LOG_TOPIC_DATABASE,
            "db pipeline batch rolled back id=% statements=% elapsed_ms=%; writes skipped because its frame batch was aborted: %",
            batch_id, statement_count, elapsed, skipped);
    } else {
        // A commit that failed after every write went through skipped none.
        log(LOG_WARNING, LOG_TOPIC_DATABASE, "db pipeline batch rolled back id=% statements=% elapsed_ms=%", batch_id,
            statement_count, elapsed);
    }
    backend.batch_aborted = false;

    if (commit_failed) {
        // Which write broke the commit is unknown: the batch is halved, each half in a batch of its own,
        // until the culprit stands alone; the other writes commit on the way.
        std::vector<s64> writes;
        for (s64 i = first; i < sync_index; ++i) {
            if (statement(i)) writes.push_back(i);
        }
        if (writes.size() == 1) {
            retry_failing_write(backend, *statement(writes[0]), commit_error);
            return;
        }
        std::size_t half = (writes.size() + 1) / 2;
        s64 groups[2] = {backend.next_group_id++, backend.next_group_id++};
        for (std::size_t k = 0; k < writes.size(); ++k) requeue(backend, *statement(writes[k]), groups[k < half ? 0 : 1]);
        return;
    }

    // The server rolled back every statement of the batch, the ones it had answered with success too, so
    // every one of them goes back to its retry path.
    db_reserve_more(backend.held_writes, static_cast<std::size_t>(statement_count));
    for (s64 i = first; i < sync_index; ++i) {
        DbPendingResult* entry = statement(i);
        if (!entry) continue;
        if (entry->outcome == DB_STATEMENT_FAILED) {
            if (entry->maybe_committed && entry->own_row_exists) {
                // Its first attempt committed before the connection was lost: the row is there.
                log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline %.% id=% was stored before the connection was lost",
                    entry->operation, entry->table, entry->row_id);
                complete_write(backend, *entry);
                continue;
            }
            retry_failing_write(backend, *entry, entry->error_message);
        } else {
            requeue(backend, *entry, 0);
        }
    }
}

void db_requeue_pending_write(PostgresBackend& backend, DbPendingResult& entry) { requeue(backend, entry, 0); }
