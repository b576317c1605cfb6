/*
 * Moves player contracts between memory and Postgres as parameterized statements. A write sends
 * the contract's row first, then the removal of its stored terms, then one insert per current
 * term, and stops at the first statement that fails. A deletion sends a single statement for the
 * contract's row. Reading runs two blocking queries, one for contracts and one for terms, and
 * joins them in memory by walking both id-ordered lists together. The parameter struct holds the
 * encoded integers that its pointer array refers to, so it has to stay in place until its
 * statement has been handed over.
 */
#include "targets/server/database/rows/db_player_contract_rows.h"

#include "definitions/format.h"
#include "definitions/logger.h"
#include "targets/server/database/rows/db_chunk_reads.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_statement.h"

#include <algorithm>
#include <string>

namespace {

// Up to seven parameters: int8 in binary, and a text one (type left to the server) where `text` is given.
struct Contract_Params {
    // `values` points into these buffers, so a copied struct would still refer to the bytes of the
    // one it was copied from.
    DbInt8 ints[7];
    Oid types[7] = {};
    const char* values[7] = {};
    int lengths[7] = {};
    int formats[7] = {};

    // `i` counts from zero while the SQL counts from one: index 0 fills $1. Format 1 tells libpq
    // the value is binary, which is why the length must be given as exactly 8 bytes.
    void int8(int i, s64 value) {
        ints[i].set(value);
        types[i] = DB_INT8_OID;
        values[i] = ints[i].bytes;
        lengths[i] = 8;
        formats[i] = 1;
    }
    // Keeps a pointer to the caller's characters, not a copy, so `value` must outlive the send and
    // a temporary must not be passed. libpq ignores the length of a text-format parameter and
    // reads up to the terminator.
    void text(int i, const std::string& value) {
        types[i] = 0;
        values[i] = value.c_str();
        lengths[i] = static_cast<int>(value.size());
        formats[i] = 0;
    }
};

}  // namespace

// Sends two statements plus one per term: a contract with three terms takes five.
DbResult db_upsert_player_contract(PostgresBackend& backend, const PlayerContract* contract, u64 end_order) {
    if (!contract) return {false, "upsert.player_contracts null contract"};
    const s64 id = static_cast<s64>(contract->id);
    f64 start = db_log_begin("upsert", "player_contracts", DB_UPSERT_PLAYER_CONTRACT_SQL,
                             sprint("id=% liege=% vassal=% status=%", contract->id, contract->liege_id, contract->vassal_id,
                                    static_cast<s64>(contract->status)));
    Contract_Params row;
    // The indexes must follow the placeholder order of the SQL. $1 is used twice there, for the
    // high-water mark and for the row's id.
    row.int8(0, id);
    row.int8(1, static_cast<s64>(contract->liege_id));
    row.int8(2, static_cast<s64>(contract->vassal_id));
    row.int8(3, static_cast<s64>(contract->proposed_by));
    row.int8(4, static_cast<s64>(contract->status));
    row.int8(5, static_cast<s64>(contract->supersedes_contract_id));
    row.int8(6, static_cast<s64>(end_order));
    DbResult sent = db_send_or_exec_params(backend, DB_UPSERT_PLAYER_CONTRACT_SQL, 7, row.types, row.values, row.lengths,
                                           row.formats, "upsert", "player_contracts", id);
    if (!sent.ok) return sent;

    Contract_Params key;
    key.int8(0, id);
    // Runs before the inserts because they have no ON CONFLICT clause. Going from three terms to
    // two, this removes indexes 0 to 2 and the loop writes 0 and 1 again.
    sent = db_send_or_exec_params(backend, DB_DELETE_PLAYER_CONTRACT_TERMS_SQL, 1, key.types, key.values, key.lengths,
                                  key.formats, "delete", "player_contract_terms", id);
    if (!sent.ok) return sent;

    // The array holds sixteen terms: a larger count never reads past it.
    const s64 terms = std::min<s64>(contract->term_count, CONTRACT_TERM_SLOTS);
    for (s64 i = 0; i < terms; ++i) {
        const PlayerContractTerm& term = contract->terms[i];
        // A text parameter goes as a C string: the array is not terminated when its 256 bytes are all used.
        const std::string text(player_contract_term_text(term));
        Contract_Params params;
        params.int8(0, id);
        // The array position is stored as `term_index`, and the read uses it to put the term back
        // into the same slot.
        params.int8(1, i);
        params.int8(2, static_cast<s64>(term.kind));
        params.int8(3, term.value_a);
        params.int8(4, term.value_b);
        params.text(5, text);
        sent = db_send_or_exec_params(backend, DB_INSERT_PLAYER_CONTRACT_TERM_SQL, 6, params.types, params.values,
                                      params.lengths, params.formats, "insert", "player_contract_terms", id);
        if (!sent.ok) return sent;
    }
    db_log_finish("upsert", "player_contracts", start, -1, sprint("id=% terms=%", contract->id, contract->term_count));
    return {true, {}};
}

DbResult db_delete_player_contract(PostgresBackend& backend, player_contract_id id) {
    f64 start = db_log_begin("delete", "player_contracts", DB_DELETE_PLAYER_CONTRACT_SQL, sprint("id=%", id));
    Contract_Params key;
    key.int8(0, static_cast<s64>(id));
    DbResult sent = db_send_or_exec_params(backend, DB_DELETE_PLAYER_CONTRACT_SQL, 1, key.types, key.values, key.lengths, key.formats,
                                           "delete", "player_contracts", static_cast<s64>(id));
    if (!sent.ok) return sent;
    db_log_finish("delete", "player_contracts", start, -1, sprint("id=%", id));
    return {true, {}};
}

// `ok` stays false until both result sets have been processed, so each early return reports a
// failure along with its error text.
DbPlayerContractsRead db_read_player_contracts(PostgresBackend& backend) {
    DbPlayerContractsRead read;
    f64 start = db_log_begin("read", "player_contracts", DB_READ_PLAYER_CONTRACTS_SQL, "");
    {
        // The constant is a string_view, which does not promise a terminator, so it is copied into
        // a string before being passed as a C string.
        const std::string sql(DB_READ_PLAYER_CONTRACTS_SQL);
        DbBlockingResult reply = db_read_rows(backend, sql.c_str(), 1, "player_contracts");
        if (!reply.ok()) {
            read.error = reply.check.error;
            return read;
        }
        const PGresult* result = reply.get();
        int column[7];
        // Fills `column` in the order of the names listed here, so the subscripts used below
        // depend on that order.
        if (!db_find_result_columns(result, {"id", "liege_id", "vassal_id", "proposed_by", "status", "supersedes_contract_id", "end_order"},
                                    column, "read", "player_contracts")) {
            read.error = "read.player_contracts failed: missing column";
            return read;
        }
        const int rows = PQntuples(result);
        read.contracts.reserve(static_cast<std::size_t>(rows));
        read.end_orders.reserve(static_cast<std::size_t>(rows));
        for (int row = 0; row < rows; ++row) {
            PlayerContract contract;
            s64 status = 0;
            bool fits = db_cell_u64(result, row, column[0], contract.id);
            // The call stands to the left of `&&`, so the cell is still read after an earlier one
            // has failed, and one failure keeps `fits` false for the whole row.
            fits = db_cell_u64(result, row, column[1], contract.liege_id) && fits;
            fits = db_cell_u64(result, row, column[2], contract.vassal_id) && fits;
            fits = db_cell_u64(result, row, column[3], contract.proposed_by) && fits;
            fits = db_cell_s64(result, row, column[4], status) && fits;
            fits = db_cell_u64(result, row, column[5], contract.supersedes_contract_id) && fits;
            u64 end_order = 0;
            fits = db_cell_u64(result, row, column[6], end_order) && fits;
            if (!fits) {
                // The id is read again as a signed value so that the warning can show a negative
                // one, which the unsigned field cannot hold.
                s64 raw_id = 0;
                db_cell_s64(result, row, column[0], raw_id);
                log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.player_contracts: contract % has out-of-range values; skipping.",
                    raw_id);
                continue;
            }
            // The status is kept as stored: a code this server does not know is still the contract's.
            contract.status = static_cast<CONTRACT_STATUS>(status);
            // Both lists grow together, and a skipped row adds to neither, so one index means the
            // same contract in each.
            read.contracts.push_back(contract);
            read.end_orders.push_back(end_order);
        }
    }

    const std::string sql(DB_READ_PLAYER_CONTRACT_TERMS_SQL);
    DbBlockingResult reply = db_read_rows(backend, sql.c_str(), 1, "player_contract_terms");
    if (!reply.ok()) {
        // Contracts without their terms would look complete, so the ones already read are dropped
        // when the second query fails.
        read.contracts.clear();
        read.end_orders.clear();
        read.error = reply.check.error;
        return read;
    }
    const PGresult* result = reply.get();
    int column[6];
    if (!db_find_result_columns(result, {"contract_id", "term_index", "kind", "value_a", "value_b", "text"}, column,
                                "read", "player_contract_terms")) {
        read.contracts.clear();
        read.end_orders.clear();
        read.error = "read.player_contract_terms failed: missing column";
        return read;
    }
    // Both lists are in id order and contract ids are unique, so one walk along the contracts finds each
    // term's contract: the contract a scan from the front would find, without a scan per term.
    std::size_t next = 0;
    const int rows = PQntuples(result);
    for (int row = 0; row < rows; ++row) {
        s64 contract_id = 0;
        s64 index = -1;
        s64 kind = 0;
        PlayerContractTerm term;
        if (!db_cell_s64(result, row, column[0], contract_id) || !db_cell_s64(result, row, column[1], index)) continue;
        // The index check guards the array access below. A negative id must be stopped before the
        // unsigned cast: -1 would become 18446744073709551615, the walk would run past every
        // contract, and all later terms would be skipped.
        if (index < 0 || index >= CONTRACT_TERM_SLOTS || contract_id < 0) continue;
        while (next < read.contracts.size() && read.contracts[next].id < static_cast<u64>(contract_id)) next += 1;
        // With contracts 3 and 7 loaded, a term of contract 5 stops the walk at 7 and is skipped.
        // `next` stays there, ready for the terms of 7.
        if (next == read.contracts.size() || read.contracts[next].id != static_cast<u64>(contract_id)) continue;
        db_cell_s64(result, row, column[2], kind);
        db_cell_s64(result, row, column[3], term.value_a);
        db_cell_s64(result, row, column[4], term.value_b);
        term.kind = static_cast<CONTRACT_TERM_KIND>(kind);
        player_contract_set_term_text(&term, db_text_value(result, row, column[5]));
        PlayerContract& contract = read.contracts[next];
        contract.terms[index] = term;
        // The count follows the highest index, not the number of rows: terms at 0 and 2 give a
        // count of 3, and slot 1 keeps its initial value.
        contract.term_count = std::max(contract.term_count, index + 1);
    }
    read.ok = true;
    // `terms` logs the rows the query returned, including those skipped above.
    db_log_finish("read", "player_contracts", start, static_cast<s32>(read.contracts.size()), sprint("terms=%", rows));
    return read;
}
