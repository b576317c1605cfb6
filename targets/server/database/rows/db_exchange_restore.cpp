/*
 * Reads an exchange's bids, asks and fills in turn and offers each row to the exchange. A row's
 * persistence state is marked saved only if the exchange accepted the row, so a refused one leaves
 * no saved mark behind.
 */
#include "targets/server/database/rows/db_exchange_restore.h"

#include "definitions/logger.h"
#include "game/economy/exchange_orders.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/rows/db_exchange_reads.h"

void restore_exchange_market(Exchange* exchange) {
    if (!exchange) return;
    PostgresBackend& backend = main_db_backend;
    // The block's id is also the exchange_id under which the rows are stored.
    const block_id id = exchange->block.id;

    DbReadOrders bids = db_read_bid_orders(backend, id);
    if (bids.ok) {
        // Row order matters: of bids 7 and 9 at one price, 7 is added first and so stands ahead in
        // that level.
        for (const BidOrder& row : bids.bids)
            if (add_persisted_bid_to_exchange(exchange, row)) bid_order_persistence_state(row.id, id, true)->saved = true;
    } else {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to read bid orders for exchange %: %", id, bids.error);
    }

    DbReadOrders asks = db_read_ask_orders(backend, id);
    if (asks.ok) {
        for (const AskOrder& row : asks.asks)
            if (add_persisted_ask_to_exchange(exchange, row)) ask_order_persistence_state(row.id, id, true)->saved = true;
    } else {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to read ask orders for exchange %: %", id, asks.error);
    }

    DbReadTransactions fills = db_read_transactions(backend, id);
    if (fills.ok) {
        for (const Transaction& row : fills.transactions)
            if (add_persisted_transaction_to_exchange(exchange, row)) transaction_persistence_state(row.id, id, true)->saved = true;
    } else {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to read transactions for exchange %: %", id, fills.error);
    }
}
