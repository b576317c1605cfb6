/*
 * Carries a contract's current state to the database and to its parties' clients. The two row
 * functions write over the shared main connection and return true both for a finished write and
 * when there is no connection, so true alone does not prove that rows exist. The sender reads only
 * the contract it is given and does not depend on either result.
 */
#include "targets/server/adapters/projections/player_contract_projection.h"

#include "definitions/logger.h"
#include "game/player_contract/player_contract_table.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/database/rows/db_player_contract_rows.h"
#include "targets/server/database/connection/postgres_backend.h"

bool player_contract_persist(const PlayerContract* contract) {
    if (!contract) return false;
    if (!main_db_backend.conn) return true;
    // The end order is looked up by the contract's id, not taken from the record passed in.
    DbResult written = db_upsert_player_contract(main_db_backend, contract, player_contract_end_order_of(contract->id));
    if (!written.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Player contract persistence failed id=%: %", contract->id, written.error);
        return false;
    }
    return true;
}

bool player_contract_delete(player_contract_id id) {
    if (!main_db_backend.conn) return true;
    DbResult written = db_delete_player_contract(main_db_backend, id);
    if (!written.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Player contract deletion failed id=%: %", id, written.error);
        return false;
    }
    return true;
}

void send_player_contract_to_parties(const PlayerContract& contract) {
    Player_Contract_Upsert_Event::send(server_player_session_peer(contract.liege_id), contract);
    // With liege 7 and vassal 7, the first send has already served both roles; a second would
    // repeat the event.
    if (contract.vassal_id != contract.liege_id) {
        Player_Contract_Upsert_Event::send(server_player_session_peer(contract.vassal_id), contract);
    }
}
