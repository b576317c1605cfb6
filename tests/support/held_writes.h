#pragma once

#include "targets/server/database/connection/postgres_backend.h"

#include <string>
#include <vector>

// The writes a backend holds for resending, one label each ("upsert.widgets 3", "... alone" for one that
// goes in a batch of its own), in the order they would be sent again.
inline std::vector<std::string> held_labels(const PostgresBackend& backend) {
    std::vector<std::string> labels;
    for (const DbHeldWrite& write : backend.held_writes) {
        labels.push_back(write.operation + "." + write.table + " " + std::to_string(write.row_id) +
                         (write.isolated ? " alone" : ""));
    }
    return labels;
}
