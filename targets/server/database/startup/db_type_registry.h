#pragma once

// The kind registries: each kind column of the database holds the row id of the kind's name in its
// registry table. Every start inserts the names of the kinds the server knows and reads the tables back.

#include "definitions/types.h"
#include "game/object/type_info.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <span>
#include <string_view>

using Db_Kind_Name_Proc = std::string_view (*)(const TypeInfo* kind);

// The struct name of a kind, the name under which it is stored; empty for no kind (null or `Empty`) or a
// type that is not a record.
std::string_view type_struct_name(const TypeInfo* kind);
std::string_view db_item_type_name(const TypeInfo* kind);
std::string_view db_task_type_name(const TypeInfo* kind);

DbResult db_seed_type_registry(PostgresBackend& backend, std::span<const TypeInfo* const> kinds,
                               std::string_view table, Db_Kind_Name_Proc name_of, DbTypeRegistry& registry);
DbResult db_seed_entity_types(PostgresBackend& backend);
DbResult db_seed_block_types(PostgresBackend& backend);
DbResult db_seed_item_types(PostgresBackend& backend);
DbResult db_seed_task_types(PostgresBackend& backend);
// The four registries in turn (creatures, blocks, items, tasks), stopping at the first failure.
DbResult db_seed_all_type_registries(PostgresBackend& backend);

// 0 for a name that is not in the map.
s64 db_type_id_lookup(const DbTypeRegistry& registry, std::string_view name);
// `Empty` for a row id that is not in the map.
const TypeInfo* db_type_from_id_lookup(const DbTypeRegistry& registry, s64 id);

s64 db_entity_type_id(const PostgresBackend& backend, const TypeInfo* kind);
s64 db_block_type_id(const PostgresBackend& backend, const TypeInfo* kind);
s64 db_item_type_id(const PostgresBackend& backend, const TypeInfo* kind);
s64 db_task_type_id(const PostgresBackend& backend, const TypeInfo* kind);
const TypeInfo* db_entity_type_from_id(const PostgresBackend& backend, s64 id);
const TypeInfo* db_block_type_from_id(const PostgresBackend& backend, s64 id);
const TypeInfo* db_item_type_from_id(const PostgresBackend& backend, s64 id);
const TypeInfo* db_task_type_from_id(const PostgresBackend& backend, s64 id);
