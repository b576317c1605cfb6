#include "targets/server/database/chunk_rows/db_chunk_prefetch.h"

#include "definitions/logger.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/rows/db_chunk_reads.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/connection/db_statement.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

void release_chunk_hydration_results(ChunkHydrationResults* results) {
    if (!results) return;
    for (PGresult* result : {results->generated_block_overrides, results->persisted_generated_entities,
                             results->blocks, results->entities, results->items}) {
        if (result) PQclear(result);
    }
    *results = ChunkHydrationResults{};
}

namespace {

// Logs the statement, checks the result and logs its rows; the result goes back as it is.
template <class Params>
PGresult* prefetch(PostgresBackend& backend, chunk_key key, std::string_view label, std::string_view sql,
                   const Params& params) {
    std::string context = sprint("chunk=%", key);
    f64 start = db_log_begin("prefetch", label, sql, context);
    PGresult* result = db_exec_chunk_statement(backend, sql, params);
    if (db_result_ok(result, PGRES_TUPLES_OK, "prefetch", label).ok)
        db_log_finish("prefetch", label, start, PQntuples(result), context);
    return result;
}

// Calls `visit(kind record, bucket, slot)` on every occupied slot of every kind, in kind-code order.
template <class Visit>
void for_each_candidate(EntityStorage* storage, Visit&& visit) {
    for_each_type(Entity_Kinds{}, [&]<class Kind>() {
        Bucket_Array<Kind>& array = kind_array<Kind>(storage);
        for (u32 b = 0; b < array.buckets.size(); ++b) {
            for (u32 slot = 0; slot < BUCKET_SLOT_COUNT; ++slot) {
                if (array.buckets[b]->occupied[slot]) visit(*array.buckets[b]->record(slot), b, slot);
            }
        }
    });
}

bool connection_broken(const PostgresBackend& backend) {
    return backend.conn && PQstatus(backend.conn) == CONNECTION_BAD;
}

// The worker's connection opened again in place of a broken one; false while the server cannot be reached.
bool reconnect(PostgresBackend& backend) {
    Db_Connect_Outcome connected = db_connect_waiting(backend.conninfo);
    if (!connected.conn) return false;
    PQfinish(backend.conn);
    backend.conn = connected.conn;
    backend.prepared_statements.clear();
    db_install_notice_processor(backend.conn);
    return true;
}

}  // namespace

PGresult* db_prefetch_tile_chunk_query(PostgresBackend& backend, chunk_key key, std::string_view label,
                                       std::string_view sql) {
    return prefetch(backend, key, label, sql, DbTileBoundsParams(key));
}

PGresult* db_prefetch_generated_block_overrides_for_chunk(PostgresBackend& backend, chunk_key key) {
    return db_prefetch_tile_chunk_query(backend, key, "blocks.generated", DB_READ_GENERATED_BLOCK_OVERRIDES_SQL);
}

PGresult* db_prefetch_blocks_for_chunk(PostgresBackend& backend, chunk_key key) {
    return db_prefetch_tile_chunk_query(backend, key, "blocks", DB_READ_BLOCKS_FOR_CHUNK_SQL);
}

PGresult* db_prefetch_items_for_chunk(PostgresBackend& backend, chunk_key key) {
    return db_prefetch_tile_chunk_query(backend, key, "items", DB_READ_ITEMS_FOR_CHUNK_SQL);
}

PGresult* db_prefetch_entities_for_chunk(PostgresBackend& backend, chunk_key key) {
    return prefetch(backend, key, "entities", DB_READ_ENTITIES_FOR_CHUNK_SQL, DbWorldBoundsParams(key));
}

PGresult* db_prefetch_generated_entities_for_storage(PostgresBackend& backend, EntityStorage* storage) {
    if (!storage || storage->count < 1) return nullptr;
    std::vector<std::string> ids;
    for_each_candidate(storage, [&](auto& creature, u32, u32) {
        const Entity& entity = family_base<Entity>(creature);
        if (!entity_is_destroyed(entity) && entity.id != 0 && is_generated_entity_id(entity.id))
            ids.push_back(std::to_string(entity.id));
    });
    if (ids.empty()) return nullptr;

    std::string sql = "SELECT id, entity_type, owner_id, x, y, health, data::text AS data, deleted::text AS deleted "
                      "FROM entities WHERE id IN (";
    std::vector<Oid> types(ids.size(), DB_INT8_OID);
    std::vector<const char*> values(ids.size());
    std::vector<int> lengths(ids.size());
    std::vector<int> formats(ids.size(), 0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += "$" + std::to_string(i + 1);
        values[i] = ids[i].c_str();
        lengths[i] = static_cast<int>(ids[i].size());
    }
    sql += ")";

    std::string context = sprint("count=%", ids.size());
    f64 start = db_log_begin("prefetch", "entities.generated", sql, context);
    PGresult* result = backend.conn ? db_exec_params_waiting(backend.conn, sql.c_str(), static_cast<int>(ids.size()),
                                                             types.data(), values.data(), lengths.data(),
                                                             formats.data(), 1)
                                    : nullptr;
    if (!db_result_ok(result, PGRES_TUPLES_OK, "prefetch", "entities.generated").ok) {
        if (result) PQclear(result);
        return nullptr;
    }
    db_log_finish("prefetch", "entities.generated", start, PQntuples(result), context);
    return result;
}

s64 prune_persisted_generated_entities(EntityStorage* storage, const PGresult* persisted) {
    if (!storage || !persisted) return 0;
    struct Place {
        const TypeInfo* kind;
        u32 bucket;
        u32 slot;
    };
    std::vector<Place> pruned;
    for_each_candidate(storage, [&]<class Kind>(Kind& creature, u32 bucket, u32 slot) {
        const Entity& entity = family_base<Entity>(creature);
        if (!entity_is_destroyed(entity) && entity.owner_id == 0 && db_entity_result_contains_id(persisted, entity.id))
            pruned.push_back({type_of<Kind>(), bucket, slot});
    });
    for (const Place& place : pruned) {
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            if (place.kind != type_of<Kind>()) return;
            bucket_array_remove(&kind_array<Kind>(storage), place.bucket, place.slot);
            if (storage->count > 0) storage->count -= 1;
        });
    }
    if (!pruned.empty()) reindex_entity_storage(storage);
    return static_cast<s64>(pruned.size());
}

namespace {

// Whether the storage holds a candidate whose stored row the prefetch asks for: without one, a null
// result of that read is no failure.
bool has_generated_candidate(EntityStorage* storage) {
    bool found = false;
    for_each_candidate(storage, [&](auto& creature, u32, u32) {
        const Entity& entity = family_base<Entity>(creature);
        if (!entity_is_destroyed(entity) && entity.id != 0 && is_generated_entity_id(entity.id)) found = true;
    });
    return found;
}

// One read with its retries: a statement the server refused (a lock it gave up waiting for, a cancelled
// query, a moment of trouble) is read again after a pause, since a chunk handed over without one of its
// tables comes up without those rows for the whole run (a felled tree stands again). A broken connection
// is left to the caller, which reads the whole chunk again. `failed` says whether the result is a failure.
// `stopped` is set when `keep_waiting` ended the retries (a stop): the job's later reads are not made.
template <class Read, class Failed>
PGresult* read_with_retries(PostgresBackend& backend, chunk_key key, std::string_view table,
                            const std::function<bool()>& keep_waiting, bool& stopped, Read&& read, Failed&& failed) {
    if (stopped) return nullptr;
    f64 delay = DB_PREFETCH_RETRY_FIRST_DELAY;
    for (s32 attempt = 1;; ++attempt) {
        PGresult* result = read();
        if (!failed(result) || connection_broken(backend)) return result;
        if (keep_waiting && !keep_waiting()) stopped = true;
        if (attempt >= DB_PREFETCH_READ_ATTEMPTS || stopped) {
            // A read the stop abandoned hands nothing over: the job is dropped with the stop.
            if (db_blocking_wait_is_abandoned()) return result;
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "chunk.prefetch handing chunk=% over without table=% after % attempts", key,
                table, attempt);
            return result;
        }
        if (result) PQclear(result);
        std::this_thread::sleep_for(std::chrono::duration<f64>(delay));
        delay *= 2;
    }
}

bool read_failed(const PGresult* result) { return !result || PQresultStatus(result) != PGRES_TUPLES_OK; }

// One pass of the prefetch; false when the connection broke during it.
bool prefetch_once(PostgresBackend& backend, chunk_key key, EntityStorage* candidates, ChunkHydrationResults* results,
                   const std::function<bool()>& keep_waiting) {
    bool stopped = false;
    auto area_read = [&](std::string_view table, PGresult* (*read)(PostgresBackend&, chunk_key)) {
        return read_with_retries(backend, key, table, keep_waiting, stopped, [&] { return read(backend, key); },
                                 read_failed);
    };
    results->generated_block_overrides = area_read("blocks.generated", db_prefetch_generated_block_overrides_for_chunk);
    if (candidates && candidates->count > 0) {
        const bool asks = has_generated_candidate(candidates);
        results->persisted_generated_entities = read_with_retries(
            backend, key, "entities.generated", keep_waiting, stopped,
            [&] { return db_prefetch_generated_entities_for_storage(backend, candidates); },
            [&](const PGresult* result) { return asks && !result; });
        if (results->persisted_generated_entities) {
            s64 pruned = prune_persisted_generated_entities(candidates, results->persisted_generated_entities);
            if (pruned > 0) {
                log(LOG_VERBOSE_ONLY, LOG_TOPIC_CONTENT,
                    "generated.entities pruned persisted candidates chunk=% pruned=% remaining=%", key, pruned,
                    candidates->count);
            }
        } else {
            results->persisted_id_prefetch_failed = true;
        }
    }
    results->blocks = area_read("blocks", db_prefetch_blocks_for_chunk);
    results->entities = area_read("entities", db_prefetch_entities_for_chunk);
    results->items = area_read("items", db_prefetch_items_for_chunk);
    return !connection_broken(backend);
}

}  // namespace

void db_prefetch_chunk_hydration(PostgresBackend& backend, chunk_key key, EntityStorage* candidates,
                                 ChunkHydrationResults* results, const std::function<bool()>& keep_waiting) {
    if (!results) return;
    release_chunk_hydration_results(results);
    if (!backend.conn) return;
    f64 delay = 0.05;
    while (!prefetch_once(backend, key, candidates, results, keep_waiting)) {
        // A statement the server refused is the reader's to report; a connection that broke mid-way leaves
        // a partial read, which must never become the chunk's state.
        release_chunk_hydration_results(results);
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "chunk.prefetch connection lost chunk=%; reading the chunk again.", key);
        while (!reconnect(backend)) {
            if (!keep_waiting || !keep_waiting()) {
                log(LOG_WARNING, LOG_TOPIC_DATABASE, "chunk.prefetch gave up waiting for the database chunk=%", key);
                return;
            }
            std::this_thread::sleep_for(std::chrono::duration<f64>(delay));
            delay = std::min(delay * 2, 1.0);
        }
        log(LOG_NONE, LOG_TOPIC_DATABASE, "chunk.prefetch connection restored chunk=%", key);
    }
}
