#include "targets/server/database/rows/db_player_contract_rows.h"

#include "definitions/format.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_statement.h"

#include <algorithm>
#include <string>

namespace {

// Up to six parameters: int8 in binary, and a text one (type left to the server) where `text` is given.
struct Contract_Params {
    DbInt8 ints[6];
    Oid types[6] = {};
    const char* values[6] = {};
    int lengths[6] = {};
    int formats[6] = {};

    void int8(int i, s64 value) {
        ints[i].set(value);
        types[i] = DB_INT8_OID;
        values[i] = ints[i].bytes;
        lengths[i] = 8;
        formats[i] = 1;
    }
    void text(int i, const std::string& value) {
        types[i] = 0;
        values[i] = value.c_str();
        lengths[i] = static_cast<int>(value.size());
        formats[i] = 0;
    }
};

}  // namespace

DbResult db_upsert_player_contract(PostgresBackend& backend, const PlayerContract* contract) {
    if (!contract) return {false, "upsert.player_contracts null contract"};
    const s64 id = static_cast<s64>(contract->id);
    f64 start = db_log_begin("upsert", "player_contracts", DB_UPSERT_PLAYER_CONTRACT_SQL,
                             sprint("id=% liege=% vassal=% status=%", contract->id, contract->liege_id, contract->vassal_id,
                                    static_cast<s64>(contract->status)));
    Contract_Params row;
    row.int8(0, id);
    row.int8(1, static_cast<s64>(contract->liege_id));
    row.int8(2, static_cast<s64>(contract->vassal_id));
    row.int8(3, static_cast<s64>(contract->proposed_by));
    row.int8(4, static_cast<s64>(contract->status));
    row.int8(5, static_cast<s64>(contract->supersedes_contract_id));
    DbResult sent = db_send_or_exec_params(backend, DB_UPSERT_PLAYER_CONTRACT_SQL, 6, row.types, row.values, row.lengths,
                                           row.formats, "upsert", "player_contracts", id);
    if (!sent.ok) return sent;

    Contract_Params key;
    key.int8(0, id);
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
