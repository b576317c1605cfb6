#pragma once

// A contract's row in `player_contracts` and its terms in `player_contract_terms`. A contract is written
// whole after each of its changes: the row upserted, the old terms deleted, the current ones inserted in
// order, so a term count that shrank leaves no stale rows. Main thread.

#include "game/player_contract/player_contract.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string>
#include <string_view>
#include <vector>

struct DbPlayerContractsRead {
    bool ok = false;
    std::vector<PlayerContract> contracts;  // in id order
    std::vector<u64> end_orders;            // beside `contracts`: each one's end order, 0 for none
    std::string error;
};

// Queued on the pipeline when it runs (ok means every statement was taken), else run statement by
// statement; the first failure ends the write with its text. A null contract fails with
// "upsert.player_contracts null contract" and sends nothing. `end_order` is stored with the row (when the
// contract ended among the others, 0 while in play; the game keeps it beside the contract).
//
// The row's statement also raises `player_contract_id_high_water` to the contract's id, in the same
// statement, so that no write (a retry, a resend, the journal's replay) can store the one without the
// other: the id counter starts above it at the next start, even when the contract with the highest id
// has been forgotten and its row deleted.
DbResult db_upsert_player_contract(PostgresBackend& backend, const PlayerContract* contract, u64 end_order = 0);

// Deletes a contract's row, and with it its terms (the schema cascades), the way an upsert is sent. A
// contract that has no row deletes nothing.
DbResult db_delete_player_contract(PostgresBackend& backend, player_contract_id id);

// Every stored contract with its terms, blocking, in id order. A term row fills the term at its index (0 to
// 15; other indexes are skipped) and raises the contract's `term_count` to index + 1; a term whose contract
// was not read is skipped. Rows with a negative id or end order are outside what the server writes:
// skipped with a warning. A failure of either query fails the whole read.
DbPlayerContractsRead db_read_player_contracts(PostgresBackend& backend);

inline constexpr std::string_view DB_UPSERT_PLAYER_CONTRACT_SQL =
    "WITH high_water AS (INSERT INTO player_contract_id_high_water(singleton, high_water) VALUES (TRUE, $1) ON "
    "CONFLICT (singleton) DO UPDATE SET high_water = GREATEST(player_contract_id_high_water.high_water, "
    "EXCLUDED.high_water)) "
    "INSERT INTO player_contracts(id, liege_id, vassal_id, proposed_by, status, supersedes_contract_id, end_order) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (id) DO UPDATE SET liege_id = EXCLUDED.liege_id, vassal_id = "
    "EXCLUDED.vassal_id, proposed_by = EXCLUDED.proposed_by, status = EXCLUDED.status, supersedes_contract_id = "
    "EXCLUDED.supersedes_contract_id, end_order = EXCLUDED.end_order, updated = now()";
inline constexpr std::string_view DB_DELETE_PLAYER_CONTRACT_TERMS_SQL =
    "DELETE FROM player_contract_terms WHERE contract_id = $1";
inline constexpr std::string_view DB_INSERT_PLAYER_CONTRACT_TERM_SQL =
    "INSERT INTO player_contract_terms(contract_id, term_index, kind, value_a, value_b, text) VALUES ($1, $2, $3, $4, "
    "$5, $6)";
inline constexpr std::string_view DB_DELETE_PLAYER_CONTRACT_SQL = "DELETE FROM player_contracts WHERE id = $1";
inline constexpr std::string_view DB_READ_PLAYER_CONTRACTS_SQL =
    "SELECT id, liege_id, vassal_id, proposed_by, status, supersedes_contract_id, end_order FROM player_contracts "
    "ORDER BY id";
inline constexpr std::string_view DB_READ_PLAYER_CONTRACT_TERMS_SQL =
    "SELECT contract_id, term_index, kind, value_a, value_b, text FROM player_contract_terms ORDER BY contract_id, "
    "term_index";
