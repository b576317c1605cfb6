#pragma once

#include "definitions/types.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <span>
#include <string_view>

// One built-in schema migration: its number and its script (statements separated by semicolons, without
// transaction statements of its own).
struct DbMigration {
    s64 version;
    std::string_view sql;
};

// The twelve migrations, versions 1 to 12 in order.
std::span<const DbMigration> db_builtin_migrations();

// Applies every built-in migration the database has not recorded yet, each in one transaction with its
// history row. Blocking; runs outside pipeline mode.
DbResult run_migrations(PostgresBackend& backend);
// The same runner over another migration list.
DbResult run_migrations(PostgresBackend& backend, std::span<const DbMigration> migrations);
