/*
 * Writes item stacks with their slots to Postgres, deletes them, and loads a chunk's stored items
 * back into the world. An upsert only marks the stack dirty while the pipeline runs outside a
 * frame flush, queues two statements inside one, and runs them blocking without a pipeline. A
 * chunk read goes the other way: each row is decoded, its type and holder are resolved, and the
 * stack enters the chunk group's pool. The first such read of a chunk also clears stale
 * reservations, tracked in a set of chunk keys shared across calls. Holders and tasks have to be
 * loaded before the read, or their stacks are skipped or lose their reservation.
 */
#include "targets/server/database/rows/db_item_rows.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/rows/db_chunk_reads.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"

#include <optional>
#include <string>
#include <unordered_set>

namespace {

// The shared exit for an upsert that fails before anything is sent. The text is logged first
// because the return moves it into the result.
DbWriteResult refuse(std::string error) {
    log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
    return {false, false, std::move(error)};
}

// Runs one statement to its end, outside the pipeline. Without a connection no statement runs and
// the null result goes to the same check as a real one, so callers have a single failure path.
DbResult exec_blocking(PostgresBackend& backend, std::string_view sql, const Oid* types, const char* const* values,
                       const int* lengths, const int* formats, int count, std::string_view operation,
                       std::string_view table) {
    // libpq takes a C string, and a string_view need not end in a zero byte, so the text is
    // copied.
    std::string text(sql);
    PGresult* result =
        backend.conn ? db_exec_params_waiting(backend.conn, text.c_str(), count, types, values, lengths, formats, 0)
                     : nullptr;
    // The check reads the result, so it has to come before PQclear frees it.
    DbResult check = db_result_ok(result, PGRES_COMMAND_OK, operation, table);
    if (result) PQclear(result);
    return check;
}

// Kind and key as numbers, for the statement trace; the kind is cast because a bare u8 enum has no
// text of its own.
std::string owner_text(ItemOwner owner) { return sprint("%:%", static_cast<u8>(owner.kind), owner.key); }

}  // namespace

// The second field of the returned result is true when the write was marked or queued, false when
// it has finished or failed. A true first field therefore doesn't prove that the row is in the
// database yet.
DbWriteResult db_upsert_item(PostgresBackend& backend, ItemStack* stack) {
    if (!stack) return refuse("upsert.item_stacks: null stack");
    // Callers during a frame land here: several changes to one stack become one write, made when
    // flush_item calls again with frame_flush_active raised.
    if (backend.pipeline_active && !backend.frame_flush_active) {
        item_mark_persist_dirty(stack);
        return {true, true, {}};
    }
    // A stack is written with its slot or not at all, so a missing slot ends the write before the
    // first statement.
    const ItemSlot* found = get_item_slot(stack->id);
    if (!found) return refuse(sprint("upsert.item_stacks: missing slot stack=%", stack->id));
    // The slot storage may move when other stacks come and go: the statement takes a copy.
    const ItemSlot slot = *found;
    s64 type_id = db_item_type_id(backend, stack->item_type);
    // Id 0 stands for a type the registry doesn't know. Stopping here keeps a row from being
    // stored that no later read could turn back into an item.
    if (type_id == 0)
        return refuse(sprint("upsert.item_stacks: unknown item_type % (not seeded)", db_item_type_name(stack->item_type)));

    // Postgres integers are signed, so the unsigned ids are cast. An id above the s64 maximum
    // would be stored as a negative number, which decode_item_row rejects.
    const s64 id = static_cast<s64>(stack->id);
    // Parameters are bound by position: the order here and in slot_params has to follow $1, $2 and
    // so on in the statements, and the template count has to equal the count passed when sending.
    DbInt8Params<5> stack_params({id, static_cast<s64>(stack->owner_id), type_id, stack->count,
                                 static_cast<s64>(static_cast<u8>(stack->state))});
    DbInt8Params<7> slot_params({id, static_cast<s64>(static_cast<u8>(slot.owner.kind)), static_cast<s64>(slot.owner.key),
                                slot.pos.x, slot.pos.y, slot.index, static_cast<s64>(static_cast<u8>(slot.state))});

    // Only the statement trace prints these, from the frame's temporary storage.
    f64 start = db_log_begin("upsert", "item_stacks", DB_UPSERT_ITEM_STACK_SQL,
                             db_statement_trace_wanted()
                                 ? tprint("stack=% type=% count=% state=%", stack->id, db_item_type_name(stack->item_type),
                                          stack->count, static_cast<u8>(stack->state))
                                 : std::string_view());
    if (backend.pipeline_active) {
        bool stack_queued = db_async_send_params(backend, "upsert", "item_stacks", id, DB_UPSERT_ITEM_STACK_SQL, 5,
                                                 stack_params.types, stack_params.values, stack_params.lengths,
                                                 stack_params.formats, 0, PGRES_COMMAND_OK);
        // The slot goes even when the stack could not: a requeued stack is written again with its slot.
        bool slot_queued = db_async_send_params(backend, "upsert", "item_slots", id, DB_UPSERT_ITEM_SLOT_SQL, 7,
                                                slot_params.types, slot_params.values, slot_params.lengths,
                                                slot_params.formats, 0, PGRES_COMMAND_OK);
        // One failed half fails the whole write. flush_item then puts the stack back on its queue,
        // and the next flush sends both rows again, including a half that had been queued.
        if (!stack_queued) return {false, false, "upsert.item_stacks.async_send failed"};
        if (!slot_queued) return {false, false, "upsert.item_slots.async_send failed"};
        return {true, true, {}};
    }

    // The blocking path keeps the pipeline's order, stack before slot, and leaves at the first
    // failure, so no slot is sent after its stack was refused.
    DbResult written = exec_blocking(backend, DB_UPSERT_ITEM_STACK_SQL, stack_params.types, stack_params.values,
                                     stack_params.lengths, stack_params.formats, 5, "upsert", "item_stacks");
    if (!written.ok) return {false, false, written.error};
    db_log_finish("upsert", "item_stacks", start, 1, "");
    start = db_log_begin("upsert", "item_slots", DB_UPSERT_ITEM_SLOT_SQL,
                         db_statement_trace_wanted() ? tprint("stack=% owner=% pos=% state=%", stack->id, owner_text(slot.owner),
                                                              slot.pos, static_cast<u8>(slot.state))
                                                     : std::string_view());
    written = exec_blocking(backend, DB_UPSERT_ITEM_SLOT_SQL, slot_params.types, slot_params.values,
                            slot_params.lengths, slot_params.formats, 7, "upsert", "item_slots");
    if (!written.ok) return {false, false, written.error};
    db_log_finish("upsert", "item_slots", start, 1, "");
    return {true, false, {}};
}

// Unlike the upsert, this has no marking step: with the pipeline active the delete is queued at
// once, whether or not a frame flush is running.
DbWriteResult db_delete_item(PostgresBackend& backend, item_id id) {
    const char* sql = "DELETE FROM item_stacks WHERE id = $1";
    DbInt8Params<1> params({static_cast<s64>(id)});
    f64 start = db_log_begin("delete", "item_stacks", sql,
                             db_statement_trace_wanted() ? tprint("stack=%", id) : std::string_view());
    if (backend.pipeline_active) {
        bool queued = db_async_send_params(backend, "delete", "item_stacks", static_cast<s64>(id), sql, 1, params.types,
                                           params.values, params.lengths, params.formats, 0, PGRES_COMMAND_OK);
        if (!queued) return {false, false, "delete.item_stacks.async_send failed"};
        return {true, true, {}};
    }
    DbResult deleted =
        exec_blocking(backend, sql, params.types, params.values, params.lengths, params.formats, 1, "delete", "item_stacks");
    if (!deleted.ok) return {false, false, deleted.error};
    db_log_finish("delete", "item_stacks", start, -1, "");
    return {true, false, {}};
}

namespace {

// Indexes into the array that db_find_result_columns fills. The order has to match the list of
// names passed there, so a new column goes into both at the same place; COLUMN_COUNT stays last
// because it sizes the array.
enum Column {
    COLUMN_ID, COLUMN_OWNER_ID, COLUMN_ITEM_TYPE, COLUMN_STACK_COUNT, COLUMN_STATE, COLUMN_OWNER_KIND, COLUMN_OWNER_KEY,
    COLUMN_X, COLUMN_Y, COLUMN_SLOT_INDEX, COLUMN_SLOT_STATE, COLUMN_COUNT
};

// One row as plain numbers. State and kinds stay u8 until the row has passed its range checks and
// are cast to their enums afterwards.
struct Stored_Item_Row {
    item_id id = 0;
    player_id owner_id = 0;
    s64 type_id = 0;
    s64 count = 0;
    u8 state = 0;
    u8 owner_kind = 0;
    u64 owner_key = 0;
    world_tile pos{};
    s64 slot_index = 0;
    u8 slot_state = 0;
};

// False for a row whose values do not fit the stack and slot: a negative or zero id (a stored stack
// always has one; id 0 would take a fresh one), a negative owner or key, a state or kind above 255, NULL.
bool decode_item_row(const PGresult* cells, int row, const int* columns, Stored_Item_Row& out) {
    // Each later line calls its reader before testing fits, so a bad cell doesn't stop the rest
    // from being read. A row with id 0 at x=12, y=7 is refused, yet the warning can still name its
    // position.
    bool fits = db_cell_u64(cells, row, columns[COLUMN_ID], out.id) && out.id != 0;
    fits = db_cell_u64(cells, row, columns[COLUMN_OWNER_ID], out.owner_id) && fits;
    fits = db_cell_s64(cells, row, columns[COLUMN_ITEM_TYPE], out.type_id) && fits;
    fits = db_cell_s64(cells, row, columns[COLUMN_STACK_COUNT], out.count) && fits;
    fits = db_cell_u8(cells, row, columns[COLUMN_STATE], out.state) && fits;
    fits = db_cell_u8(cells, row, columns[COLUMN_OWNER_KIND], out.owner_kind) && fits;
    fits = db_cell_u64(cells, row, columns[COLUMN_OWNER_KEY], out.owner_key) && fits;
    fits = db_cell_s64(cells, row, columns[COLUMN_X], out.pos.x) && fits;
    fits = db_cell_s64(cells, row, columns[COLUMN_Y], out.pos.y) && fits;
    fits = db_cell_s64(cells, row, columns[COLUMN_SLOT_INDEX], out.slot_index) && fits;
    fits = db_cell_u8(cells, row, columns[COLUMN_SLOT_STATE], out.slot_state) && fits;
    return fits;
}

// The holder of a stored slot, when it is in the world. Ground stacks belong to the group that now holds
// the chunk, whatever group stored them. A missing stockpile is no news: stockpiles are removed with their
// contents' rows left for the stockpile code to clear.
bool resolve_owner(const Stored_Item_Row& row, chunk_group_id group, ItemOwner& owner) {
    // The stored kind is any number up to 255, so the cast can give a value outside the enum; the
    // default case catches it. Cases fill owner before they look the holder up, so it may be used
    // only when the function returns true.
    switch (OWNER_KIND(row.owner_kind)) {
        case OWNER_KIND::CHUNK_GROUP:
            owner = make_chunk_group_item_owner(group);
            return true;
        case OWNER_KIND::WORKSHOP:
            owner = make_workshop_item_owner(row.owner_key);
            if (get_kind_globally<Workshop>(row.owner_key)) return true;
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.items: stack % references missing workshop owner=% at %; skipping.",
                row.id, row.owner_key, row.pos);
            return false;
        case OWNER_KIND::ENTITY:
            owner = make_entity_item_owner(row.owner_key);
            if (get_entity(row.owner_key)) return true;
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.items: stack % references missing entity owner=% at %; skipping.",
                row.id, row.owner_key, row.pos);
            return false;
        case OWNER_KIND::STOCKPILE:
            owner = make_stockpile_item_owner(row.owner_key);
            return get_stockpile(row.owner_key) != nullptr;
        case OWNER_KIND::EXCHANGE:
            owner = make_exchange_item_owner(row.owner_key);
            if (get_kind_globally<Exchange>(row.owner_key)) return true;
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.items: stack % references missing exchange owner=% at %; skipping.",
                row.id, row.owner_key, row.pos);
            return false;
        default:
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.items: stack % has unsupported owner kind=% key=% at %; skipping.",
                row.id, row.owner_kind, row.owner_key, row.pos);
            return false;
    }
}

}  // namespace

namespace {

// The chunks whose stored reservations this run has already let go of.
std::unordered_set<chunk_key, Chunk_Key_Hash> chunks_with_reservations_released;

// The stacks that loaded tasks still name: a deposit, a stockpile haul and a meal keep their stack across
// a restart, and with it the stack's reservation.
std::unordered_set<item_id> stacks_of_active_tasks() {
    // Collected over all players, since a stack in one chunk can be named by anyone's task. An
    // itemid of 0 names no stack, and a task that is no longer active has no claim to keep.
    std::unordered_set<item_id> stacks;
    for (auto& [player_key, player] : authoritative_players) {
        (void)player_key;
        if (!player.task_manager || !player.task_manager->tasks) continue;
        // Generic, because the three task kinds are separate types that share only the itemid and
        // task fields used here.
        auto keep = [&](const auto& task) {
            if (task.itemid != 0 && task_is_active(&task.task)) stacks.insert(task.itemid);
        };
        bucket_array_for_each(&kind_array<ExchangeDepositTask>(player.task_manager->tasks), keep);
        bucket_array_for_each(&kind_array<StockpileHaulTask>(player.task_manager->tasks), keep);
        bucket_array_for_each(&kind_array<EatTask>(player.task_manager->tasks), keep);
    }
    return stacks;
}

}  // namespace

// Swapping with a temporary also frees the set's storage, which clear() need not do. Afterwards
// the next read of each chunk counts as its first again and releases reservations.
void reset_item_reservation_release() { std::unordered_set<chunk_key, Chunk_Key_Hash>().swap(chunks_with_reservations_released); }

// Stacks are added to the group of a loaded chunk, so without a chunk or group the call does
// nothing. Rows can come from prefetched or, if run_query allows, from a query made here.
void db_read_items_for_chunk(PostgresBackend& backend, chunk_key key, PGresult* prefetched, bool run_query) {
    // Wrapped before the early returns, so that prefetched has an owner on each of them.
    Db_Owned_Result result(prefetched);
    Chunk* chunk = get_chunk(key);
    if (!chunk || !chunk->group) return;
    const chunk_group_id group = chunk->group->id;

    f64 start = 0;
    // Leaving here, or at the column lookup below, happens before the key enters the released set,
    // so a failed read doesn't use up the chunk's one release.
    if (!db_take_chunk_rows<DbTileBoundsParams>(backend, result, run_query, DB_READ_ITEMS_FOR_CHUNK_SQL, key, "read", "items", start)) return;

    int columns[COLUMN_COUNT];
    if (!db_find_result_columns(result.get(),
                                {"id", "owner_id", "item_type", "count", "state", "owner_kind", "owner_key", "x", "y",
                                 "slot_index", "slot_state"},
                                columns, "read", "items"))
        return;

    const PGresult* cells = result.get();
    const int rows = PQntuples(cells);
    s64 loaded = 0;
    s64 skipped = 0;
    // A stored reservation belonged to a task of an earlier run, whose claim did not survive the restart:
    // nothing would ever free the stack. The first hydration of the chunk in this run, before anything of
    // this run can have reserved its stacks, lets go of them, except exchange custody and the stacks that
    // loaded tasks still name.
    const bool release_reservations = chunks_with_reservations_released.insert(key).second;
    // Filled at the first reserved stack that needs it and reused for the remaining rows, so a
    // chunk without such stacks costs no walk over the players.
    std::optional<std::unordered_set<item_id>> task_stacks;
    s64 released = 0;
    for (int row = 0; row < rows; ++row) {
        Stored_Item_Row stored;
        if (!decode_item_row(cells, row, columns, stored)) {
            // Read again as a signed number for the warning: a stored id of -5 doesn't fit
            // stored.id, but can be shown this way.
            s64 raw_id = 0;
            db_cell_s64(cells, row, columns[COLUMN_ID], raw_id);
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.items: stack % at % has out-of-range values; skipping.", raw_id,
                stored.pos);
            skipped += 1;
            continue;
        }
        const TypeInfo* kind = db_item_type_from_id(backend, stored.type_id);
        if (kind == type_of<Empty>()) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.items: stack % at % has unknown item_type id=%; skipping.",
                stored.id, stored.pos, stored.type_id);
            skipped += 1;
            continue;
        }
        ItemStack stack = create_item_stack(kind, stored.count, stored.id, stored.owner_id);
        stack.state = ITEM_STATE(stored.state);
        // Saved before the holder is checked: the row is what the database holds either way, so the stack
        // must not be written back.
        item_persistence_mark_saved(&stack);
        bool reservation_released = false;
        const u8 reserved = static_cast<u8>(ITEM_STATE::RESERVED);
        if (release_reservations && (stored.state & reserved) != 0 &&
            OWNER_KIND(stored.owner_kind) != OWNER_KIND::EXCHANGE) {
            if (!task_stacks) task_stacks = stacks_of_active_tasks();
            if (!task_stacks->contains(stored.id)) {
                // Clears the RESERVED bit alone; the other state bits stay as stored.
                stack.state = ITEM_STATE(stored.state & ~reserved);
                reservation_released = true;
            }
        }

        // The slot is built from the row except for its pool fields, which the row doesn't carry
        // and which start at fixed values.
        ItemSlot slot;
        slot.pos = stored.pos;
        slot.index = stored.slot_index;
        slot.stack_id = stored.id;
        slot.state = ITEM_SLOT_STATE(stored.slot_state);
        slot.pool_id = 0;
        slot.pool_index = -1;
        if (!resolve_owner(stored, group, slot.owner)) {
            skipped += 1;
            continue;
        }
        if (item_pool_add(group, stack, slot)) {
            loaded += 1;
            if (reservation_released) {
                // The row still says RESERVED: the next flush rewrites it.
                item_mark_persist_dirty_id(stored.id);
                // The mark above comes after item_persistence_mark_saved, which would otherwise
                // undo it, and only once the pool has the stack, since flush_item looks it up by
                // id and passes over one it can't find.
                released += 1;
            }
        } else {
            skipped += 1;
        }
    }
    // Each row ends as either loaded or skipped, and released is a part of loaded. Ten rows with
    // one out of range and two without a holder give loaded=7 skipped=3, and reservations_released
    // is at most 7.
    result.reset();
    db_log_finish("read", "items", start, rows,
                  sprint("chunk=% loaded=% skipped=% reservations_released=%", key, loaded, skipped, released));
}
