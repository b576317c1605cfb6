#pragma once

// The specialization text of a stored world object: the members of its concrete kind beyond the family
// header, as one JSON object in the `data` column of its row (blocks, entities, tasks). The header lives in
// the row's own columns.
//
// Which members go in is one filter per family, handed to the JSON rule for writing and reading alike: the
// family base member is left out (not flattened), then, but for the stacks that tasks carry on with, the
// member rule of the default-object files, then
// every member whose type is a pointer, a procedure or a type descriptor, directly or through a distinct
// type. Kinds that store a type descriptor (the two craft tasks) go through companion records that hold
// its struct name instead, and the workshop writes its own text (game/object/workshop_json.h).

#include "game/object/records/block_kinds.h"
#include "game/object/records/workshop.h"
#include "game/object/records/exchange.h"
#include "game/object/records/animals.h"
#include "game/object/records/fobble.h"
#include "game/object/json_rule.h"
#include "game/object/records/task_kinds.h"

#include <string>
#include <string_view>
#include <type_traits>

template <class T>
constexpr bool specialization_type_left_out() {
    using Stands_For = distinct_base_t<T>;
    return std::is_pointer_v<T> || std::is_function_v<T> || std::is_member_pointer_v<T> ||
           std::is_pointer_v<Stands_For> || std::is_member_pointer_v<Stands_For>;
}

// The stack a stockpile haul carries and the meal an eat task is for stay out of the default-object files
// but go into the stored row: a task read back after a restart must find its stack again, or it could
// never deliver and would hold its stockpile tile for nothing.
template <class M>
constexpr bool specialization_member_kept(const M& member) {
    using Record = typename M::record_type;
    return (std::is_same_v<Record, StockpileHaulTask> || std::is_same_v<Record, EatTask>) && member.name == "itemid";
}

template <class M>
constexpr bool specialization_member_left_out(const M& member, std::string_view family_base) {
    if (member.name == family_base) return true;
    if (specialization_member_kept(member)) return false;
    if (json_left_out(member)) return true;
    return specialization_type_left_out<typename M::type>();
}

template <class M>
constexpr bool block_specialization_ignore(const M& member) { return specialization_member_left_out(member, "block"); }
template <class M>
constexpr bool entity_specialization_ignore(const M& member) { return specialization_member_left_out(member, "entity"); }
template <class M>
constexpr bool task_specialization_ignore(const M& member) { return specialization_member_left_out(member, "task"); }

// The filters as the JSON rule takes them.
struct Block_Specialization_Filter {
    template <class M> static constexpr bool write_left_out(const M& m) { return block_specialization_ignore(m); }
    template <class M> static constexpr bool read_left_out(const M& m) { return block_specialization_ignore(m); }
};
struct Entity_Specialization_Filter {
    template <class M> static constexpr bool write_left_out(const M& m) { return entity_specialization_ignore(m); }
    template <class M> static constexpr bool read_left_out(const M& m) { return entity_specialization_ignore(m); }
};
struct Task_Specialization_Filter {
    template <class M> static constexpr bool write_left_out(const M& m) { return task_specialization_ignore(m); }
    template <class M> static constexpr bool read_left_out(const M& m) { return task_specialization_ignore(m); }
};

// Companion records of the craft tasks: the item kind as its struct name.
struct _CraftTaskData {
    block_id workshopid = 0;
    craftorder_id craftorderid = 0;
    std::string item_type{};
};
REFLECT(_CraftTaskData, MEMBER(workshopid), MEMBER(craftorderid), MEMBER(item_type));

struct _CraftHaulTaskData {
    block_id workshopid = 0;
    std::string item_type{};
    s32 itemamount = 0;
};
REFLECT(_CraftHaulTaskData, MEMBER(workshopid), MEMBER(item_type), MEMBER(itemamount));

// The text of one object, by the kind its header names; "{}" for a kind without a branch.
std::string block_specialization_to_json(const Block* block);
std::string entity_specialization_to_json(const Entity* entity);
std::string task_specialization_to_json(const Task* task);

std::string _crafttask_specialization_to_json(const CraftTask* task);
std::string _crafthaultask_specialization_to_json(const CraftHaulTask* task);
// True and nothing changed for an empty text; false and nothing changed for a text that does not parse.
// An item kind name that names no kind leaves the task with no item kind (null), which is no failure.
bool _crafttask_apply_specialization_from_json(CraftTask* task, std::string_view text);
bool _crafthaultask_apply_specialization_from_json(CraftHaulTask* task, std::string_view text);

template <class Kind>
struct Specialization_Filter_Of;
template <class Kind>
    requires std::is_same_v<member_type_at<Kind, 0>, Block>
struct Specialization_Filter_Of<Kind> {
    using type = Block_Specialization_Filter;
};
template <class Kind>
    requires std::is_same_v<member_type_at<Kind, 0>, Entity>
struct Specialization_Filter_Of<Kind> {
    using type = Entity_Specialization_Filter;
};
template <class Kind>
    requires std::is_same_v<member_type_at<Kind, 0>, Task>
struct Specialization_Filter_Of<Kind> {
    using type = Task_Specialization_Filter;
};

// Reads a text into a fresh record of the kind, which starts from the kind's declared initial values (not
// its default object), and only on success hands it over whole. Keys without a kept member are passed
// over; null puts NaN into a float and leaves any other member at its initial value; a malformed text or
// one with anything after the object fails and `out` is left alone.
template <class Kind>
bool specialization_from_json(std::string_view text, Kind& out) {
    Kind parsed{};
    if (!json_read_document<typename Specialization_Filter_Of<Kind>::type>(text, parsed, type_name_of<Kind>()))
        return false;
    out = std::move(parsed);
    return true;
}
