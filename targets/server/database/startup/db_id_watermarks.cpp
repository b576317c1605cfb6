#include "targets/server/database/startup/db_id_watermarks.h"

#include "definitions/logger.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/runtime_state.h"

#include <charconv>
#include <limits>
#include <string>

namespace {

struct Watermark {
    std::string_view column;
    std::atomic<s64>* counter;
    std::string_view error;
};

// Only ids taken from a counter count: ids generated from the world seed carry bit 62 and live in a space
// of their own, above every counter id. A range of the primary key finds the largest counter id with one
// index probe, where a test of the bit would read every row.
constexpr const char* OBJECT_MAXIMA_SQL =
    "SELECT COALESCE((SELECT MAX(id) FROM blocks WHERE id < 4611686018427387904), 0)::text AS block_max, "
    "COALESCE((SELECT MAX(id) FROM entities WHERE id < 4611686018427387904), 0)::text AS entity_max, "
    "COALESCE((SELECT MAX(id) FROM item_stacks WHERE id < 4611686018427387904), 0)::text AS item_max, "
    "COALESCE((SELECT MAX(id) FROM tasks), 0)::text AS task_max";

DbResult raise_object_id_counters(PostgresBackend& backend, Server_Runtime_State& state) {
    DbBlockingResult reply = db_read_rows(backend, OBJECT_MAXIMA_SQL, 0, "object_id_watermarks");
    if (!reply.ok()) return reply.check;
    struct Raise {
        std::string_view column;
        Id_Counter& counter;
    };
    Raise raises[] = {
        {"block_max", state.next_block_id},
        {"entity_max", state.next_entity_id},
        {"item_max", state.next_item_id},
        // Until stored tasks are read back, a restarted server would otherwise count task ids from 1 again
        // and the next task's upsert would overwrite a stored row.
        {"task_max", state.next_task_id},
    };
    for (Raise& raise : raises) {
        DbNextId next = parse_next(reply.get(), raise.column);
        if (!next.ok) {
            return {false, sprint("invalid % id watermark", raise.column.substr(0, raise.column.size() - 4))};
        }
        if (next.next > 1) raise.counter.raise_past(static_cast<u64>(next.next - 1));
    }
    return {true, {}};
}

}  // namespace

DbNextId parse_next(const PGresult* result, std::string_view column) {
    std::string name(column);
    int index = PQfnumber(result, name.c_str());
    if (index < 0 || PQntuples(result) < 1) return {};
    std::string_view text = db_text_value(result, 0, index);
    s64 value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
    if (value < 0 || value == std::numeric_limits<s64>::max()) return {};
    return {true, value + 1};
}

DbResult db_initialize_application_ids(PostgresBackend& backend, Server_Runtime_State& state) {
    const char* sql =
        "SELECT COALESCE((SELECT MAX(id) FROM users), 0)::text AS player_max, "
        "COALESCE((SELECT MAX(id) FROM subscriptions), 0)::text AS subscription_max, "
        "COALESCE((SELECT MAX(id) FROM ask_orders), 0)::text AS ask_max, "
        "COALESCE((SELECT MAX(id) FROM bid_orders), 0)::text AS bid_max, "
        "COALESCE((SELECT MAX(id) FROM transactions), 0)::text AS transaction_max, "
        // A forgotten contract's row is gone, its id not free: the high-water mark keeps the highest written.
        "COALESCE(GREATEST((SELECT MAX(id) FROM player_contracts), (SELECT MAX(high_water) FROM "
        "player_contract_id_high_water)), 0)::text AS player_contract_max";
    DbBlockingResult reply = db_read_rows(backend, sql, 0, "id_watermarks");
    if (!reply.ok()) return reply.check;
    if (PQntuples(reply.get()) != 1) {
        return {false, "read.id_watermarks expected exactly one row"};
    }
    const Watermark watermarks[] = {
        {"player_max", &state.next_player_id, "invalid player id watermark"},
        {"subscription_max", &state.next_subscription_id, "invalid subscription id watermark"},
        {"ask_max", &next_ask_order_id, "invalid ask-order id watermark"},
        {"bid_max", &next_bid_order_id, "invalid bid-order id watermark"},
        {"transaction_max", &next_transaction_id, "invalid transaction id watermark"},
        {"player_contract_max", &next_player_contract_id, "invalid player-contract id watermark"},
    };
    for (const Watermark& watermark : watermarks) {
        DbNextId next = parse_next(reply.get(), watermark.column);
        if (!next.ok) {
            return {false, std::string(watermark.error)};
        }
        watermark.counter->store(next.next);
    }

    if (DbResult raised = raise_object_id_counters(backend, state); !raised.ok) return raised;

    log(LOG_NONE, LOG_TOPIC_DATABASE,
        "db application IDs initialized next_player=% next_subscription=% next_ask=% next_bid=% next_transaction=% "
        "next_contract=%",
        state.next_player_id.load(), state.next_subscription_id.load(),
        next_ask_order_id.load(), next_bid_order_id.load(), next_transaction_id.load(), next_player_contract_id.load());
    return {true, {}};
}
