#pragma once

// The rows of the exchanges: resting orders in `ask_orders` and `bid_orders` (created, their volume
// updated, deleted) and fills in `transactions` (created once, never changed). Every write keeps the
// start-up row caches in step while they are loaded. Main thread, main connection.

#include "game/economy/exchange_ids.h"
#include "game/object/ids.h"
#include "game/object/type_info.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string>


struct DbCreateResult {
    bool ok = false;
    u64 id = 0;
    std::string error;
};

// An id of 0 takes the side's next id. While the pipeline runs outside a frame flush nothing is written:
// the flush writes the order when its persistence state says so.
DbCreateResult db_create_ask_order(PostgresBackend& backend, player_id owner, block_id exchange, const TypeInfo* item_type,
                                   s64 price, s64 volume, u64 id);
DbCreateResult db_create_bid_order(PostgresBackend& backend, player_id owner, block_id exchange, const TypeInfo* item_type,
                                   s64 price, s64 volume, u64 id);
// Sent at once, queued on the pipeline when it runs.
DbWriteResult db_update_ask_order_volume(PostgresBackend& backend, u64 id, s64 volume);
DbWriteResult db_update_bid_order_volume(PostgresBackend& backend, u64 id, s64 volume);
DbWriteResult db_delete_ask_order(PostgresBackend& backend, u64 id);
DbWriteResult db_delete_bid_order(PostgresBackend& backend, u64 id);

// An id of 0 takes the next id; deferred like the order creates.
DbCreateResult db_create_transaction(PostgresBackend& backend, s64 price, s64 volume, block_id exchange,
                                     const TypeInfo* item_type, player_id buyer, player_id seller, f64 game_created, u64 id);

// `game_created` as its parameter text: rounded to six decimals, trailing zeros and a bare point dropped.
std::string db_game_seconds_text(f64 seconds);
