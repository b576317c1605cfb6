#pragma once

// When creatures are written: a creature is stored when it has an owner or a generated id (an unowned
// creature with a counter id is regenerated with its chunk and never stored), and it is written when it
// changed, or by a forced sweep whatever it did. The sweeps run from the publish stage (every 10 s and
// every 300 s) and, forced, from the shutdown; the integration of a generated chunk writes each creature
// it adds at once. Main thread, while the chunk groups wait.

#include "game/object/records/entity.h"
#include "game/object/entity_storage.h"
#include "targets/server/database/rows/db_frame_flush.h"

#include <type_traits>

// Hands the creature's row to the writer when it should be stored and, unless forced, is dirty. True when
// the writer took it; a row that went out (not only a dirty mark) leaves the creature saved. A refusal logs
// "entity.persist failed ..." and gives false. One rule for every creature kind and for the common header.
bool persist_entity_row_if_needed(Entity* entity, bool force);
template <class Record>
bool persist_entity_if_needed(Record* record, bool force) {
    if (!record) return false;
    if constexpr (std::is_same_v<Record, Entity>) return persist_entity_row_if_needed(record, force);
    else return persist_entity_row_if_needed(&family_base<Entity>(*record), force);
}

// Every live creature of every active group, kinds in code order, each in storage order; returns the rows
// handed over. Nothing without a connection. Logs "entity.persist flush force=% rows=%" when rows were
// handed over or the sweep was forced.
s64 persist_dirty_entities(bool force);
