#pragma once

// The server's own row writers on the main back end of a test process, connected to a database that a
// server run has migrated, with every kind registry seeded: rows as the server itself would have written
// them, for the tests that store what play would have stored between two runs.

#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/startup/db_type_registry.h"

#include <string>

class Row_Writers {
public:
    explicit Row_Writers(const std::string& url) {
        reset_server_persistence_state();
        DbResult result = db_connect(backend, url);
        if (result.ok) result = db_seed_all_type_registries(backend);
        ok = result.ok;
        error = result.error;
    }
    ~Row_Writers() {
        db_disconnect(backend);
        db_reset_runtime_caches(backend);
        reset_server_persistence_state();
    }
    Row_Writers(const Row_Writers&) = delete;
    Row_Writers& operator=(const Row_Writers&) = delete;

    PostgresBackend& backend = main_db_backend;
    bool ok = false;
    std::string error;
};

// A write that reached its table, not one deferred or skipped.
inline bool written(const DbWriteResult& result) { return result.ok && !result.deferred; }
