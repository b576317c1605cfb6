#pragma once

// The rows of an item stack: an `item_stacks` row (what the stack is) and an `item_slots` row (who holds it
// and where), written and deleted from the main connection and read back by chunk when a chunk is
// hydrated. The slot row goes with its stack by cascade.

#include "game/chunk/chunk_geometry.h"
#include "game/object/records/item_stack.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string_view>

inline constexpr std::string_view DB_UPSERT_ITEM_STACK_SQL =
    "INSERT INTO item_stacks(id, owner_id, item_type, count, state) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id) "
    "DO UPDATE SET owner_id = EXCLUDED.owner_id, item_type = EXCLUDED.item_type, count = EXCLUDED.count, state = "
    "EXCLUDED.state";

inline constexpr std::string_view DB_UPSERT_ITEM_SLOT_SQL =
    "INSERT INTO item_slots(stack_id, owner_kind, owner_key, x, y, slot_index, state) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7) ON CONFLICT (stack_id) DO UPDATE SET owner_kind = EXCLUDED.owner_kind, owner_key = "
    "EXCLUDED.owner_key, x = EXCLUDED.x, y = EXCLUDED.y, slot_index = EXCLUDED.slot_index, state = EXCLUDED.state";

// A null stack is refused at once. While the pipeline runs outside a frame flush the stack is only marked
// dirty. Otherwise a stack without a live slot or of an unseeded kind is refused with nothing sent; else
// both rows are written: queued (success only when both were queued) or run in turn (the slot only after
// the stack succeeded).
DbWriteResult db_upsert_item(PostgresBackend& backend, ItemStack* stack);

// Deletes the stack's row, and its slot row with it. Sent at once, never deferred to a flush.
DbWriteResult db_delete_item(PostgresBackend& backend, item_id id);

// The stacks whose slot lies in the chunk go back into the pool of the group that now holds the chunk,
// saved and clean, each in its holder's slot storage. Takes over `prefetched` (see db_chunk_reads.h).
// The first read of a chunk in a run also lets go of the reservations its stored stacks carry (kept: exchange
// custody and the stacks of active deposits), marking each such stack dirty so its row is rewritten.
void db_read_items_for_chunk(PostgresBackend& backend, chunk_key key, PGresult* prefetched, bool run_query);
// Forgets which chunks had their stored reservations let go of: a new run (or a world reset) begins.
void reset_item_reservation_release();
