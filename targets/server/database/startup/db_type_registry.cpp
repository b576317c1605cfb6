/*
 * Keeps the database's numeric ids for kinds in step with the kinds compiled into the server.
 * Seeding inserts each kind's name into a registry table, reads the whole table back and fills two
 * maps in the back end's registry, name to id and id to type. The lookups further down only read
 * those maps and send no query, so seeding has to come first. A kind travels through its struct
 * name to an id, while an id leads straight back to its type.
 */
#include "targets/server/database/startup/db_type_registry.h"

#include "definitions/logger.h"
#include "game/object/empty.h"
#include "game/object/kinds.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_statement.h"

std::string_view type_struct_name(const TypeInfo* kind) {
    if (!kind || !kind->is_record || kind == type_of<Empty>()) return {};
    return kind->name;
}

// Seeding and id lookup for items both go through this function, as tasks do through the next one.
// If the two sides used different names, the lookup would miss and give 0.
std::string_view db_item_type_name(const TypeInfo* kind) { return type_struct_name(kind); }
std::string_view db_task_type_name(const TypeInfo* kind) { return type_struct_name(kind); }

DbResult db_seed_type_registry(PostgresBackend& backend, std::span<const TypeInfo* const> kinds,
                               std::string_view table, Db_Kind_Name_Proc name_of, DbTypeRegistry& registry) {
    // The table name is formatted into the text because SQL cannot bind an identifier as a
    // parameter; the kind's name is bound as $1. On a conflict the existing row stays, so a kind
    // keeps its id from one start to the next.
    std::string insert = sprint("INSERT INTO %(name) VALUES ($1) ON CONFLICT (name) DO NOTHING", table);
    for (const TypeInfo* kind : kinds) {
        // An owned copy, because the parameter array needs a null-terminated string and a
        // string_view does not promise one.
        std::string name(name_of(kind));
        if (name.empty()) continue;
        const char* values[] = {name.c_str()};
        DbResult check =
            db_exec_blocking(backend, insert.c_str(), 1, nullptr, values, nullptr, nullptr, 0, PGRES_COMMAND_OK, "seed", table)
                .check;
        if (!check.ok) return check;
    }

    // Reading after the inserts picks up both the rows of earlier starts and the new ones, with
    // the ids the database gave them.
    std::string select = sprint("SELECT id, name FROM %", table);
    f64 start = db_log_begin("read", table, select, "");
    DbBlockingResult reply = db_read_rows(backend, select.c_str(), 1, table);
    if (!reply.ok()) return reply.check;
    const PGresult* result = reply.get();
    int rows = PQntuples(result);
    for (int row = 0; row < rows; ++row) {
        s64 id = 0;
        if (!db_binary_int8_value(result, row, 0, id)) continue;
        std::string_view name = db_text_value(result, row, 1);
        // A row whose name matches no kind in the list stays in the table but enters neither map.
        // If row 7 names a kind the server no longer has, looking up id 7 gives `Empty`.
        for (const TypeInfo* kind : kinds) {
            std::string_view kind_name = name_of(kind);
            if (kind_name.empty() || kind_name != name) continue;
            registry.name_to_id[std::string(name)] = id;
            registry.id_to_type[id] = kind;
            break;
        }
    }
    // Set only once the rows have been read; a failed insert or select returns earlier and leaves
    // the flag as it was.
    registry.loaded = true;
    db_log_finish("read", table, start, rows, "");
    return {true, {}};
}

DbResult db_seed_entity_types(PostgresBackend& backend) {
    return db_seed_type_registry(backend, kind_table<Entity_Kinds>, "entity_types", type_struct_name, backend.entity_types);
}
DbResult db_seed_block_types(PostgresBackend& backend) {
    return db_seed_type_registry(backend, kind_table<Block_Kinds>, "block_types", type_struct_name, backend.block_types);
}
DbResult db_seed_item_types(PostgresBackend& backend) {
    return db_seed_type_registry(backend, kind_table<Item_Kinds>, "item_types", db_item_type_name, backend.item_types);
}
DbResult db_seed_task_types(PostgresBackend& backend) {
    return db_seed_type_registry(backend, kind_table<Task_Kinds>, "task_types", db_task_type_name, backend.task_types);
}

// Registries seeded before a failure stay filled, and the later ones are not touched.
DbResult db_seed_all_type_registries(PostgresBackend& backend) {
    DbResult result = db_seed_entity_types(backend);
    if (result.ok) result = db_seed_block_types(backend);
    if (result.ok) result = db_seed_item_types(backend);
    if (result.ok) result = db_seed_task_types(backend);
    return result;
}

s64 db_type_id_lookup(const DbTypeRegistry& registry, std::string_view name) {
    // find() leaves the map unchanged on a miss, where operator[] would add the name with id 0.
    auto found = registry.name_to_id.find(std::string(name));
    return found == registry.name_to_id.end() ? 0 : found->second;
}

const TypeInfo* db_type_from_id_lookup(const DbTypeRegistry& registry, s64 id) {
    auto found = registry.id_to_type.find(id);
    return found == registry.id_to_type.end() ? type_of<Empty>() : found->second;
}

// A null or `Empty` kind has an empty name, which seeding never stores, so it yields 0 just as an
// unregistered kind does.
s64 db_entity_type_id(const PostgresBackend& backend, const TypeInfo* kind) {
    return db_type_id_lookup(backend.entity_types, type_struct_name(kind));
}
s64 db_block_type_id(const PostgresBackend& backend, const TypeInfo* kind) {
    return db_type_id_lookup(backend.block_types, type_struct_name(kind));
}
s64 db_item_type_id(const PostgresBackend& backend, const TypeInfo* kind) {
    return db_type_id_lookup(backend.item_types, db_item_type_name(kind));
}
s64 db_task_type_id(const PostgresBackend& backend, const TypeInfo* kind) {
    return db_type_id_lookup(backend.task_types, db_task_type_name(kind));
}
// An unknown id comes back as `Empty`, not null, so a caller tells a miss by comparing with that
// type.
const TypeInfo* db_entity_type_from_id(const PostgresBackend& backend, s64 id) {
    return db_type_from_id_lookup(backend.entity_types, id);
}
const TypeInfo* db_block_type_from_id(const PostgresBackend& backend, s64 id) {
    return db_type_from_id_lookup(backend.block_types, id);
}
const TypeInfo* db_item_type_from_id(const PostgresBackend& backend, s64 id) {
    return db_type_from_id_lookup(backend.item_types, id);
}
const TypeInfo* db_task_type_from_id(const PostgresBackend& backend, s64 id) {
    return db_type_from_id_lookup(backend.task_types, id);
}
