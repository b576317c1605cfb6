#include "targets/server/adapters/network/persistent_state_load.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_claims.h"
#include "game/player/authoritative_players.h"
#include "game/player_contract/player_contract_operations.h"
#include "game/player_contract/player_contract_table.h"
#include "game/simulation/player_creature_limit.h"
#include "game/stockpile/stockpile_table.h"
#include "game/stockpile/stockpile_world.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/world/player_timetable_port.h"
#include "targets/server/database/connection/main_database.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_accounts.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "targets/server/database/rows/db_player_contract_rows.h"
#include "targets/server/database/rows/db_startup_caches.h"
#include "targets/server/database/rows/db_stockpile_rows.h"
#include "targets/server/database/rows/db_task_rows.h"
#include "targets/server/database/rows/db_world_clock.h"
#include "targets/server/runtime_state.h"

#include <algorithm>
#include <vector>

namespace {

// Whether this run read the world clock from the database. A start-up that failed before that holds only
// the clock's initial value, which must not overwrite the stored one at shutdown.
bool world_clock_loaded = false;

}  // namespace

bool server_world_clock_loaded() { return world_clock_loaded; }

void forget_loaded_server_world_clock() { world_clock_loaded = false; }

// What the server keeps from one run to the next apart from the chunks: the world clock, the kind
// registries and the exchange caches, one player per account, the home-chunk claims, the contracts, the
// stockpiles and the tasks. Blocking reads; the pipeline is not running yet (or holds a barrier).
bool load_persistent_server_state(bool reset) {
    if (reset) {
        db_reset_runtime_caches(main_db_backend);
        reset_server_player_sessions();
        reset_server_persistence_state();
        reset_player_timetable_persistence_retries();
        reset_server_chunk_waiters();
        logged_in_player_count = 0;
        // The task managers go with their players.
        deinit_authoritative_players();
        reset_player_contracts();
        reset_authoritative_stockpiles();
        reset_home_chunk_claims();
        std::vector<PendingStarterState>().swap(server_runtime_state.pending_starter_states);
    }
    // The stored reservations of every chunk hydrated from here on belong to an earlier run.
    reset_item_reservation_release();

    DbWorldClockRead clock = db_read_world_clock(main_db_backend);
    if (!clock.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load world clock: %", clock.error);
        return false;
    }
    server_runtime_state.clock.elapsed_game_seconds = std::max(clock.elapsed_game_seconds, 0.0);
    server_runtime_state.clock.rate = 1.0;
    world_clock_loaded = true;

    DbResult caches = db_load_startup_caches(main_db_backend);
    if (!caches.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load database caches: %", caches.error);
        return false;
    }

    DbAccountsRead accounts = db_read_accounts(main_db_backend);
    if (!accounts.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load account records from the database: %", accounts.error);
        return false;
    }
    log("Loaded % account records from the database.", accounts.accounts.size());
    for (const Account& account : accounts.accounts) load_account_player(account);

    DbChunkClaimsRead claims = db_read_chunk_claims(main_db_backend);
    if (!claims.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load chunk claims from the database: %", claims.error);
        return false;
    }
    reset_home_chunk_claims();
    log("Loaded % chunk claims from the database.", claims.claims.size());
    for (const ChunkClaim& claim : claims.claims) remember_chunk_claim(claim);

    DbPlayerContractsRead contracts = db_read_player_contracts(main_db_backend);
    if (!contracts.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load player contracts from the database: %", contracts.error);
        return false;
    }
    log("Loaded % player contract records from the database.", contracts.contracts.size());
    for (std::size_t i = 0; i < contracts.contracts.size(); ++i)
        insert_player_contract(contracts.contracts[i], contracts.end_orders[i]);

    DbResult stockpiles = db_read_stockpiles(main_db_backend);
    if (!stockpiles.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load stockpiles from the database: %", stockpiles.error);
        return false;
    }
    // The creature budgets count what the world keeps, loaded or not: the chunks come up one by one.
    DbOwnedCreaturesRead creatures = db_read_owned_creatures(main_db_backend);
    if (!creatures.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load the owned creatures from the database: %", creatures.error);
        return false;
    }
    set_unloaded_owned_creatures(creatures.creatures);
    DbTasksRead tasks = db_read_tasks(main_db_backend);
    if (!tasks.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load tasks from the database: %", tasks.error);
        return false;
    }
    // A reserved empty slot waits for its haul; the hauls are known only now.
    db_release_unclaimed_stockpile_reservations(main_db_backend);
    return true;
}

