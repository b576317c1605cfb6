/*
 * Turns blocks, entities and tasks into the text kept in their rows, and reads the two craft tasks
 * back from it. The three family functions hand their header and its kind descriptor to one shared
 * walk over the family's kind list, which finds the concrete kind and writes it through the
 * family's filter. A callback may write the text itself instead, as for the workshop and the craft
 * tasks. Craft tasks pass through companion records in both directions, since a descriptor's
 * address means nothing outside the running process.
 */
#include "game/object/specialization_json.h"

#include "game/object/kind_storage.h"
#include "game/object/kinds.h"
#include "game/object/type_names.h"
#include "game/object/workshop_json.h"

namespace {

// The name a type descriptor is stored under: its struct name, or "" for none (null, `Empty`, a type that
// is not a record).
std::string_view stored_type_name(const TypeInfo* type) {
    // Null and `Empty` share the empty name, so a haul of workshop 7, amount 12 and a null item
    // kind comes back as 7, 12 and `Empty`.
    if (!type || !type->is_record || type == type_of<Empty>()) return {};
    return type->name;
}

// One branch per kind of the family's list, in kind-code order; the record behind the header is taken as
// the kind the header names.
template <class Base, class List, class Filter, class Special>
std::string family_specialization_to_json(const Base* header, const TypeInfo* kind, Special&& special) {
    std::string text;
    bool branched = for_each_type_until(List{}, [&]<class Kind>() {
        if (kind != type_of<Kind>()) return false;
        // Holds only while the family header is the kind's first member and the descriptor tells
        // the record's true kind.
        const Kind* record = reinterpret_cast<const Kind*>(header);
        if (!special(record, text)) text = json_write_document<Filter>(*record);
        return true;
    });
    // No branch is taken when the descriptor is null or names a kind outside the list.
    if (!branched) text = "{}";
    return text;
}

template <class Companion>
bool parse_companion(std::string_view text, Companion& companion) {
    return json_read_document(text, companion, type_name_of<Companion>());
}

// `Empty` for "", null for a name no kind has.
const TypeInfo* resolve_stored_type_name(const std::string& name) { return resolve_object_type_name(name).type; }

}  // namespace

std::string block_specialization_to_json(const Block* block) {
    if (!block) return "{}";
    return family_specialization_to_json<Block, Block_Kinds, Block_Specialization_Filter>(
        block, block->block_type, []<class Kind>(const Kind* record, std::string& text) {
            if constexpr (std::is_same_v<Kind, Workshop>) {
                text = workshop_specialization_to_json(record);
                return true;
            }
            return false;
        });
}

std::string entity_specialization_to_json(const Entity* entity) {
    if (!entity) return "{}";
    return family_specialization_to_json<Entity, Entity_Kinds, Entity_Specialization_Filter>(
        entity, entity->entity_type, []<class Kind>(const Kind*, std::string&) { return false; });
}

std::string task_specialization_to_json(const Task* task) {
    if (!task) return "{}";
    return family_specialization_to_json<Task, Task_Kinds, Task_Specialization_Filter>(
        task, task->task_type, []<class Kind>(const Kind* record, std::string& text) {
            // The callback is compiled for every kind in the list, so this test must be made at
            // compile time: a writer that takes a `CraftTask` does not accept another kind's
            // pointer.
            if constexpr (std::is_same_v<Kind, CraftTask>) {
                text = _crafttask_specialization_to_json(record);
                return true;
            } else if constexpr (std::is_same_v<Kind, CraftHaulTask>) {
                text = _crafthaultask_specialization_to_json(record);
                return true;
            }
            return false;
        });
}

std::string _crafttask_specialization_to_json(const CraftTask* task) {
    _CraftTaskData data;
    data.workshopid = task->workshopid;
    data.craftorderid = task->craftorderid;
    data.item_type = stored_type_name(task->item_type);
    return json_write_document(data);
}

std::string _crafthaultask_specialization_to_json(const CraftHaulTask* task) {
    _CraftHaulTaskData data;
    data.workshopid = task->workshopid;
    data.item_type = stored_type_name(task->item_type);
    data.itemamount = task->itemamount;
    return json_write_document(data);
}

bool _crafttask_apply_specialization_from_json(CraftTask* task, std::string_view text) {
    if (text.empty()) return true;
    // The companion starts from its own initial values, not the task's, and all three members are
    // taken from it, so a successful read keeps none of the task's former values.
    _CraftTaskData data;
    if (!parse_companion(text, data)) return false;
    task->workshopid = data.workshopid;
    task->craftorderid = data.craftorderid;
    task->item_type = resolve_stored_type_name(data.item_type);
    return true;
}

bool _crafthaultask_apply_specialization_from_json(CraftHaulTask* task, std::string_view text) {
    if (text.empty()) return true;
    _CraftHaulTaskData data;
    if (!parse_companion(text, data)) return false;
    task->workshopid = data.workshopid;
    task->itemamount = data.itemamount;
    task->item_type = resolve_stored_type_name(data.item_type);
    return true;
}
