#pragma once

// The `entities` rows: one per persisted creature, written from the main connection, tombstoned (never
// deleted) for a creature with a generated id, and read back by chunk when a chunk is hydrated.

#include "game/chunk/chunk_geometry.h"
#include "game/object/records/entity.h"
#include "game/simulation/player_creature_limit.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view DB_UPSERT_ENTITY_SQL =
    "INSERT INTO entities(id, entity_type, owner_id, x, y, health, data, deleted) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, false) ON CONFLICT (id) DO UPDATE SET entity_type = EXCLUDED.entity_type, owner_id = EXCLUDED.owner_id, "
    "x = EXCLUDED.x, y = EXCLUDED.y, health = EXCLUDED.health, data = EXCLUDED.data, deleted = false";

// While the pipeline runs outside a frame flush this only marks the creature dirty; otherwise the row is
// written (queued on the pipeline, or run at once). Any upsert clears a tombstone.
DbWriteResult db_upsert_entity(PostgresBackend& backend, Entity* entity);

// A generated id's row is tombstoned, any other deleted. Sent at once, never deferred to a flush.
DbWriteResult db_delete_entity(PostgresBackend& backend, entity_id id);

// The live rows whose position lies in the chunk (lower bounds included, upper excluded) become creatures
// of the group that now holds the chunk. Takes over `prefetched` (see db_chunk_reads.h). The owned
// creatures it brought into the group, summed by owner and kind: none when the read failed.
std::vector<Stored_Owned_Creatures> db_read_entities_for_chunk(PostgresBackend& backend, chunk_key key, PGresult* prefetched,
                                                               bool run_query);

// Whether a result with a binary "id" column holds the id; false for null, id 0 or no such column.
bool db_entity_result_contains_id(const PGresult* result, entity_id id);

// The live owned creatures of every stored chunk, summed by chunk, owner and kind: what the world keeps of
// the players' creatures before any chunk is loaded (start-up).
struct DbOwnedCreaturesRead {
    bool ok = false;
    std::string error;
    std::vector<Stored_Owned_Creatures> creatures;
};
inline constexpr std::string_view DB_READ_OWNED_CREATURES_SQL =
    "SELECT owner_id, entity_type, x, y FROM entities WHERE deleted = false AND owner_id IS NOT NULL AND owner_id <> 0";
DbOwnedCreaturesRead db_read_owned_creatures(PostgresBackend& backend);
