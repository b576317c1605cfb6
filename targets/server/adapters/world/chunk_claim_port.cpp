/*
 * Turns the result of a single claim insert into a yes or no, without retrying or changing the
 * claim.
 */
#include "targets/server/adapters/world/chunk_claim_port.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_claims.h"
#include "targets/server/database/rows/db_accounts.h"
#include "targets/server/database/connection/postgres_backend.h"

bool accept_home_chunk_claim_target(const ChunkClaim& claim) {
    DbResult inserted = db_insert_chunk_claim(main_db_backend, claim);
    if (inserted.ok) return true;
    // The returned bool cannot carry the database's error text, so it is logged here with the
    // claim's identity.
    log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to persist home chunk claim owner=% key=% spiral_index=%: %", claim.owner_id,
        claim.key, claim.spiral_index, inserted.error);
    return false;
}
