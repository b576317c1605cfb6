#pragma once

// The rows of the `stockpiles` table and of its `stockpile_slots`: one row per stockpile, one per slot
// that is not free. The items lying in the slots are stored by their own rows; a slot row names the stack.
// Main thread.

#include "game/object/records/stockpile.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <vector>

// While the pipeline runs outside a frame flush, only marks the stockpile dirty.
DbWriteResult db_upsert_stockpile(PostgresBackend& backend, Stockpile* stockpile);
// The same rule; outside a flush it fails, with no text, for a stockpile that is not in the table.
DbWriteResult db_upsert_stockpile_slot(PostgresBackend& backend, stockpile_id id, const ItemSlot& slot);
// Deletes the stockpile's slot rows, then writes every slot that is reserved or occupied, in slot order.
// The first failure ends it; pipelined, a delete that cannot be queued fails with "could not queue
// stockpile slot replacement".
DbWriteResult db_replace_stockpile_slots(PostgresBackend& backend, Stockpile* stockpile);

// Writes the stockpile's row as `db_upsert_stockpile` does (a dirty mark while the pipeline runs outside a
// flush); the stockpile's id with the success, 0 with a failure.
struct DbStockpileCreated {
    bool ok = false;
    stockpile_id id = 0;
    std::string error;
};
DbStockpileCreated db_create_stockpile(PostgresBackend& backend, Stockpile* stockpile);

// Deletes the stockpile's row, its slot rows going with it by the foreign key's cascade: queued at once
// while the pipeline runs, executed at once otherwise.
DbWriteResult db_delete_stockpile(PostgresBackend& backend, stockpile_id id);

// Loads every stockpile into the stockpile table, each with its full grid of free slots, then fills the
// grid from the stored slot rows: rows of a stockpile not read are skipped with a warning, rows outside
// their rectangle (the `end` row and column too) are dropped. A slot keeps the id of its stack, which is
// not in memory yet: stacks come back with their chunk, where `db_check_stockpile_slots_for_chunk` looks
// for them. Each stockpile's `current` is recounted in memory, and the rows whose stored count differs are
// written back in one statement (a start reads tens of thousands of rows, nearly all of them right). Loaded
// stockpiles count as saved and the id counter rises past them. A failed query fails the read (the stockpiles
// of the first query stay loaded). Blocking, before the pipeline runs.
DbResult db_read_stockpiles(PostgresBackend& backend);

// Writes the `current` of each stockpile into its row: one blocking statement for all of them outside the
// pipeline, each row's upsert inside it. True for none; false when the statement failed (logged).
bool db_write_stockpile_currents(PostgresBackend& backend, const std::vector<Stockpile*>& stockpiles);

// Once a chunk's stacks are back (its hydration), every stockpile slot on the chunk's tiles that names a
// stack must find it: each that does not is named in one warning. The number of such slots. Reads only the
// stockpiles whose rectangle covers the chunk.
s64 db_check_stockpile_slots_for_chunk(chunk_key key);

// A reservation of an empty slot is held by the haul that is to fill it. After the tasks are loaded, a
// reserved slot without a stack that no loaded `StockpileHaulTask` targets (its stockpile and tile) would
// stay reserved for ever: it becomes free, the stockpile is recounted and its rows are rewritten. The
// number of slots freed.
s64 db_release_unclaimed_stockpile_reservations(PostgresBackend& backend);

inline constexpr std::string_view DB_READ_STOCKPILES_SQL =
    "SELECT id, owner_id, start_x, start_y, end_x, end_y, \"current\", capacity FROM stockpiles ORDER BY id";
inline constexpr std::string_view DB_READ_STOCKPILE_SLOTS_SQL =
    "SELECT stockpile_id, x, y, item_id, state FROM stockpile_slots ORDER BY stockpile_id, y, x";

inline constexpr std::string_view DB_UPSERT_STOCKPILE_SQL =
    "INSERT INTO stockpiles(id, owner_id, start_x, start_y, end_x, end_y, \"current\", capacity) VALUES ($1, $2, "
    "$3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO UPDATE SET owner_id = EXCLUDED.owner_id, start_x = "
    "EXCLUDED.start_x, start_y = EXCLUDED.start_y, end_x = EXCLUDED.end_x, end_y = EXCLUDED.end_y, \"current\" = "
    "EXCLUDED.\"current\", capacity = EXCLUDED.capacity";
inline constexpr std::string_view DB_UPSERT_STOCKPILE_SLOT_SQL =
    "INSERT INTO stockpile_slots(stockpile_id, x, y, item_id, state) VALUES ($1, $2, $3, $4, $5) ON CONFLICT "
    "(stockpile_id, x, y) DO UPDATE SET item_id = EXCLUDED.item_id, state = EXCLUDED.state";
// The recounted `current` of many stockpiles at once: $1 their ids, $2 their counts, as int8 arrays.
inline constexpr std::string_view DB_UPDATE_STOCKPILE_CURRENTS_SQL =
    "UPDATE stockpiles SET \"current\" = recounted.current FROM unnest($1::int8[], $2::int8[]) AS recounted(id, "
    "current) WHERE stockpiles.id = recounted.id";
inline constexpr std::string_view DB_DELETE_STOCKPILE_SQL = "DELETE FROM stockpiles WHERE id = $1";
inline constexpr std::string_view DB_DELETE_STOCKPILE_SLOTS_SQL = "DELETE FROM stockpile_slots WHERE stockpile_id = $1";
