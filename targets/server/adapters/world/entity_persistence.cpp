/*
 * Passes creatures to the row writer, singly or in a sweep that puts each live creature of the
 * active groups through the same check. The saved mark is set only after the writer agreed, so a
 * refused row is not taken for a stored one.
 */
#include "targets/server/adapters/world/entity_persistence.h"

#include "definitions/logger.h"
#include "game/chunk/tilemap.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"

bool persist_entity_row_if_needed(Entity* entity, bool force) {
    if (!entity) return false;
    if (!entity_should_persist(entity)) return false;
    if (!force && !entity_persistence_is_dirty(entity)) return false;
    PostgresBackend& backend = main_db_backend;
    DbWriteResult written = db_upsert_entity(backend, entity);
    if (!written.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "entity.persist failed id=% type=% owner=% error=%", entity->id,
            type_display_name(entity->entity_type), entity->owner_id, written.error);
        return false;
    }
    // Outside a flush with the pipeline on, the writer only marked the creature; the flush writes it.
    if (!backend.pipeline_active || backend.frame_flush_active) entity_persistence_mark_saved(entity);
    // True also for a creature that was only marked for the flush, so a sweep's row count can
    // include rows not sent yet.
    return true;
}

s64 persist_dirty_entities(bool force) {
    if (!main_db_backend.conn) return 0;
    s64 rows = 0;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&group->entities), [&](Kind& creature) {
                const Entity& entity = family_base<Entity>(creature);
                // Skipped even in a forced sweep: an upsert would write back the row that the
                // creature's destroy removes.
                if (static_cast<u8>(entity.lifecycle_state) & static_cast<u8>(ENTITY_STATE::DESTROYED)) return;
                if (persist_entity_if_needed(&creature, force)) rows += 1;
            });
        });
    }
    if (rows > 0 || force) log(LOG_NONE, LOG_TOPIC_DATABASE, "entity.persist flush force=% rows=%", force, rows);
    return rows;
}
