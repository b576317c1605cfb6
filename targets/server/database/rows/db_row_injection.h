#pragma once

// Stored rows becoming live objects again. The readers run the statements and decode the columns; the
// procedures here build the object of the row's kind, place it and keep the id counters and persistence
// marks right. One generic rule per family over its kind list: every object starts from the kind's
// declared initial values (`Kind{}`, never its default object, which an operator may have edited), the
// row's specialization text replaces the whole record when it reads, and the row's own columns then
// overwrite the header. They write no log line, record no committed change and mark nothing dirty.
//
// Main thread only: blocks and creatures during a chunk's hydration while the chunk groups wait at their
// barrier, tasks during the start-up load.

#include "game/object/records/block.h"
#include "game/chunk/chunk.h"
#include "game/chunk/chunk_group.h"
#include "game/object/block_storage.h"
#include "game/object/records/task.h"

#include <array>
#include <string_view>

struct TaskManager;

// The decoded columns of one block row. `data` is the kind's specialization text, possibly empty.
struct DbBlockRowValues {
    const TypeInfo* block_type = nullptr;
    block_id id = 0;
    player_id owner_id = 0;
    world_tile pos{};
    s32 health = 0;
    BLOCK_STATE state = BLOCK_STATE::NONE;
    f32 build_progress = 0;
    std::array<NeededMaterial, BLOCK_NEEDED_MATERIAL_ROWS> needed_materials{};
    std::string_view data;
};

struct DbEntityRowValues {
    const TypeInfo* entity_type = nullptr;
    entity_id id = 0;
    player_id owner_id = 0;
    world_pos p{};
    s32 health = 0;
    std::string_view data;
};

struct DbTaskRowValues {
    const TypeInfo* task_type = nullptr;
    task_id id = 0;
    player_id owner_id = 0;
    task_id parent_id = 0;
    entity_id assigned_fobble_id = 0;
    TASK_STATE state = TASK_STATE::NONE;
    world_tile location{};
    std::string_view data;
};

// Puts the row's block into the chunk. Nothing happens for a kind without a branch, a tile that is taken
// or lies outside the chunk, or an id the world already holds; the id counter rises only when the block
// went in. The caller marks the loaded block saved.
void db_inject_block(Chunk* chunk, const DbBlockRowValues& row);

// Patches the block of the row's kind and id that the chunk holds (a regenerated block) with the row:
// only the members that replication carries are written, never `revision`, and nothing unless the row's
// id and tile are the block's. False when nothing was patched.
bool db_apply_block_to_existing(Chunk* chunk, const DbBlockRowValues& row);

// The patch of one block already found (hydration finds blocks through its own index). False for a block
// of another kind than the row's, and under the same rules as above.
bool db_apply_block_row_to(Block* existing, const DbBlockRowValues& row);

// Adds the row's creature to the group's storage, live, registered in the entity-to-group table and
// saved; the id counter rises past a counter id. Nothing for a kind without a branch or a null group.
// Whether the creature was stored.
bool db_inject_entity(ChunkGroup* group, const DbEntityRowValues& row);

// Adds the row's task to the manager's storage, saved, with its transient state reset; the stored task,
// or null (nothing added, no counter raised) for a kind without a branch, a text that does not read, or an
// id that a stored task already has (the storage's refusal line names both owners).
// Neither the owner's queue nor the parent's children are touched.
Task* db_inject_task(TaskManager* manager, const DbTaskRowValues& row);

// Patches the live task of the row's id (found with `get_task`) from the row; false, with the task
// unchanged, when there is none, it is of another kind, or the text does not read.
bool db_apply_task_to_existing(const DbTaskRowValues& row);

// What a task does not keep across a restart: its claimed tool, and a haul's progress (its state, whether
// it found its item and, where the text does not keep it, the item). Nothing for null.
void reset_task_transient_state(Task* task);

