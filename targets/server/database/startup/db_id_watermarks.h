#pragma once

// Counters of ids that live only in the database continue after the largest stored id; one query at
// start-up primes them. The block, entity, item and task counters are raised past the stored rows as well, so
// a new object can never take the id of a row whose chunk is not loaded yet (or, for tasks, that is not read
// back).

#include "definitions/types.h"
#include "game/economy/exchange_ids.h"
#include "game/player_contract/player_contract_ids.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <atomic>

struct Server_Runtime_State;
#include <string_view>

struct DbNextId {
    bool ok = false;
    s64 next = 0;
};

// Row 0 of the named column plus 1; fails for a missing column, text that is no base-10 s64, a negative
// value or the largest s64.
DbNextId parse_next(const PGresult* result, std::string_view column);

// Primes the player and subscription counters of `state` and the four counters above, and raises the
// block, entity, item and task counters of `state` past the stored rows.
DbResult db_initialize_application_ids(PostgresBackend& backend, Server_Runtime_State& state);
