#include "targets/server/database/rows/db_row_injection.h"

#include "game/chunk/block_occupancy.h"
#include "game/block/workshop_json_apply.h"
#include "game/chunk/tilemap.h"
#include "game/object/entity_storage.h"
#include "game/object/kinds.h"
#include "game/object/records.h"
#include "game/object/replicated_block_fields.h"
#include "game/object/specialization_json.h"
#include "game/task/task_storage.h"
#include "game/task/task_lookup.h"
#include "game/task/task_ids.h"
#include "game/task/task_manager.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/runtime_state.h"

#include <type_traits>

namespace {

void write_block_header(Block& block, const DbBlockRowValues& row) {
    block.block_type = row.block_type;
    block.id = row.id;
    block.owner_id = row.owner_id;
    block.pos = row.pos;
    block.health = row.health;
    block.state = row.state;
    block.build_progress = row.build_progress;
    for (int i = 0; i < BLOCK_NEEDED_MATERIAL_ROWS; ++i) block.needed_materials[i] = row.needed_materials[i];
}

// The row over a record of its kind: the text replaces the record when it reads (a workshop's text is its
// own, applied after the header), then the header columns. A text that does not read leaves the record.
template <Block_Kind Kind>
void apply_block_row(Kind& record, const DbBlockRowValues& row) {
    if constexpr (!std::is_same_v<Kind, Workshop>) {
        if (!row.data.empty()) specialization_from_json(row.data, record);
    }
    write_block_header(family_base<Block>(record), row);
    if constexpr (std::is_same_v<Kind, Workshop>) {
        // A refused workshop text still loads the block: its header is worth more than its orders.
        if (!row.data.empty()) workshop_apply_specialization_from_json(&record, row.data);
    }
}

// Runs `branch.template operator()<Kind>()` for the kind the type names; false for a type without one.
template <class List, class Branch>
bool with_kind(const TypeInfo* type, Branch&& branch) {
    bool result = false;
    bool branched = for_each_type_until(List{}, [&]<class Kind>() {
        if (type != type_of<Kind>()) return false;
        result = branch.template operator()<Kind>();
        return true;
    });
    return branched && result;
}

template <Block_Kind Kind>
bool patch_block(Kind* existing, const DbBlockRowValues& row) {
    Kind copy = *existing;
    apply_block_row(copy, row);
    return copy_replicated_block_fields(existing, &copy);
}

template <class Kind>
void reset_kind_transient_state(Kind& task) {
    family_base<Task>(task).claimed_tool_id = 0;
    if constexpr (requires { task.haul_state; }) {
        task.haul_state = HAUL_STATE::START;
        if constexpr (requires { task.has_found_item; }) task.has_found_item = false;
        // A deposit and a stockpile haul keep the stack they carry in their text; the hauls that search
        // for a stack of a kind pick theirs again.
        if constexpr (requires { task.has_found_item; }) task.itemid = 0;
    }
}

// The text over a record of the kind: the craft tasks through their companion readers, every other kind as
// a whole record. False when it does not read; an empty text reads as nothing.
template <Task_Kind Kind>
bool read_task_text(Kind& record, std::string_view data) {
    if (data.empty()) return true;
    if constexpr (std::is_same_v<Kind, CraftTask>) {
        return _crafttask_apply_specialization_from_json(&record, data);
    } else if constexpr (std::is_same_v<Kind, CraftHaulTask>) {
        return _crafthaultask_apply_specialization_from_json(&record, data);
    } else {
        return specialization_from_json(data, record);
    }
}

void write_task_header(Task& task, const DbTaskRowValues& row) {
    task.task_type = row.task_type;
    task.id = row.id;
    task.owner_id = row.owner_id;
    task.parent_id = row.parent_id;
    task.assigned_fobble_id = row.assigned_fobble_id;
    task.state = row.state;
    task.location = row.location;
}

}  // namespace

void db_inject_block(Chunk* chunk, const DbBlockRowValues& row) {
    if (!can_place_block(chunk, row.pos)) return;
    with_kind<Block_Kinds>(row.block_type, [&]<class Kind>() {
        Kind record{};
        apply_block_row(record, row);
        if (!insert_block_into_world_storage(chunk, record)) return false;
        remember_block_id(row.id);
        return true;
    });
}

bool db_apply_block_to_existing(Chunk* chunk, const DbBlockRowValues& row) {
    if (!chunk) return false;
    return with_kind<Block_Kinds>(row.block_type, [&]<class Kind>() {
        Kind* existing = find_in_storage_by_id<Kind>(&chunk->blocks, row.id);
        return existing && patch_block(existing, row);
    });
}

bool db_apply_block_row_to(Block* existing, const DbBlockRowValues& row) {
    if (!existing || existing->block_type != row.block_type) return false;
    return with_kind<Block_Kinds>(row.block_type,
                                  [&]<class Kind>() { return patch_block(block_as<Kind>(existing), row); });
}

bool db_inject_entity(ChunkGroup* group, const DbEntityRowValues& row) {
    if (!group) return false;
    bool stored = false;
    with_kind<Entity_Kinds>(row.entity_type, [&]<class Kind>() {
        Kind record{};
        if (!row.data.empty()) specialization_from_json(row.data, record);
        Entity& entity = family_base<Entity>(record);
        entity.entity_type = row.entity_type;
        entity.id = row.id;
        entity.owner_id = row.owner_id;
        entity.p = row.p;
        entity.health = row.health;
        entity.lifecycle_state = ENTITY_STATE::NONE;
        if (!entity_storage_add(&group->entities, record)) return true;
        register_entity_in_group(row.id, group);
        remember_entity_id(row.id);
        entity_persistence_mark_saved(entity_storage_find(&group->entities, row.id));
        stored = true;
        return true;
    });
    return stored;
}

Task* db_inject_task(TaskManager* manager, const DbTaskRowValues& row) {
    if (!manager || !manager->tasks) return nullptr;
    Task* stored = nullptr;
    with_kind<Task_Kinds>(row.task_type, [&]<class Kind>() {
        Kind record{};
        if (!read_task_text(record, row.data)) return false;
        write_task_header(family_base<Task>(record), row);
        reset_kind_transient_state(record);
        // A second task with a stored id would hide one of the two from every lookup: the storage refuses
        // it with a line naming both owners, and the row is skipped.
        if (!task_storage_add(manager->tasks, record)) return true;
        remember_task_id(row.id);
        stored = task_storage_find(manager->tasks, row.id);
        task_persistence_mark_saved(stored);
        return true;
    });
    return stored;
}

bool db_apply_task_to_existing(const DbTaskRowValues& row) {
    Task* live = get_task(row.id);
    if (!live || live->task_type != row.task_type) return false;
    return with_kind<Task_Kinds>(row.task_type, [&]<class Kind>() {
        Kind* record = reinterpret_cast<Kind*>(live);
        Kind copy = *record;
        block_id old_block = 0;
        if constexpr (Block_Indexed_Task_Kind<Kind>) old_block = task_indexed_block(copy);
        // A whole-record text brings the kind's members only: the live task's header (its children, its
        // revision, its tool) is not in the row and must not fall back to the initial values.
        Task header = family_base<Task>(copy);
        if (!read_task_text(copy, row.data)) return false;
        family_base<Task>(copy) = std::move(header);
        write_task_header(family_base<Task>(copy), row);
        reset_kind_transient_state(copy);
        *record = std::move(copy);
        if constexpr (Block_Indexed_Task_Kind<Kind>) {
            if (TaskManager* manager = task_manager_for_task(live)) task_storage_reindex_block(manager->tasks, live, old_block);
        }
        task_persistence_mark_saved(live);
        return true;
    });
}

void reset_task_transient_state(Task* task) {
    if (!task) return;
    task->claimed_tool_id = 0;
    with_kind<Task_Kinds>(task->task_type, [&]<class Kind>() {
        reset_kind_transient_state(*reinterpret_cast<Kind*>(task));
        return true;
    });
}
