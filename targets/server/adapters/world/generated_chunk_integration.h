#pragma once

// The integrate stage's intake of generated chunks (`pre_update`, one of the frame hooks that
// server_hooks.h gathers): every completed generation job is checked against its chunk, the chunk joins
// a group, its generated creatures are attached, it is finalised, made READY, and each of its waiting
// players has the chunk's snapshot queued, in the order they asked; the waiter list is then dropped.
//
// Threads: main thread, in the integrate stage, while the chunk-group threads wait at their barrier.

#include "definitions/logger.h"
#include "game/simulation/generated_ids.h"
#include "game/entity/entity_spawn.h"
#include "game/object/type_info.h"
#include "game/entity/entity_lookups.h"
#include "targets/server/adapters/world/entity_persistence.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/connection/postgres_backend.h"

// The intake of the completed generation jobs, as above, in the order the workers completed them. A frame
// takes in jobs until `generated_chunk_intake_budget_seconds` of it are spent (always at least one), and the
// rest wait for the next frames: a burst of completions (a thousand chunks at once while a full store comes
// in) would otherwise hold one frame for as long as all of them take, and with it every client's replies.
void pre_update();

// The part of a frame that the intake may spend; 0 takes in one job a frame. Each chunk taken in costs
// about three times as much again later in the frame, when the generated-block checkpoint first looks at
// its blocks, so a budget of 5 ms holds such a frame to about 20 ms: about 25 chunks, 600 or more a second,
// well ahead of the two snapshots a frame that the chunks' players then wait for.
constexpr f64 GENERATED_CHUNK_INTAKE_BUDGET_SECONDS = 0.005;
extern f64 generated_chunk_intake_budget_seconds;

// One generated creature into the group: its generated id when it has none yet, then attached (a refusal
// is logged "Failed to attach generated <Kind>: <error>" and the creature dropped with the job's storage).
// An unowned creature whose stored row the prefetch found (`persisted`) is passed over: it lives on where
// its row puts it, or is gone for good. One that enters and is to be stored (owned, or with a generated id)
// has its row written at once, forced, while the main connection is open.
template <Entity_Kind Kind>
void integrate_generated_entity(ChunkGroup* group, Kind* creature, const PGresult* persisted) {
    Entity& entity = family_base<Entity>(*creature);
    if (entity.id == 0) assign_generated_entity_id(&entity);
    if (entity.owner_id == 0 && db_entity_result_contains_id(persisted, entity.id)) return;
    EntitySpawnResult attached = attach_entity_to_group(group, *creature);
    if (!attached.ok) {
        log(LOG_ERROR, LOG_TOPIC_CONTENT, "Failed to attach generated %: %", type_of<Kind>()->name, attached.error);
        return;
    }
    // Its row now: a generated creature that roams off before the next sweep must still be found where it
    // went when its chunk is generated again. The copy in the group is the one written; a failed write is
    // logged by the writer and the creature stays in the world.
    if (!main_db_backend.conn || !entity_should_persist(&entity)) return;
    if (Entity* stored = get_entity(attached.id)) persist_entity_if_needed(stored, true);
}
