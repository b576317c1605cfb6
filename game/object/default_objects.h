#pragma once

// Default objects: one per concrete kind, built once at start-up from the kind's compiled default value
// (`T{}`) with the kept members of its data file "data/CDO/<Kind>.cdo" copied over it. A missing file is
// written from the compiled default, a file that cannot be read or parsed is set aside (kept under a new
// name) and written anew from it, and a valid file is never rewritten. The member rule of the files is the JSON rule's (`json_left_out`).
//
// Every procedure here is one generic rule instantiated per record type; the family tables are made from
// the kind lists, in kind-code order.

#include "definitions/format.h"
#include "definitions/logger.h"
#include "engine/data_files.h"
#include "engine/files.h"
#include "engine/paths.h"
#include "engine/reflect/type_list.h"
#include "game/object/json_rule.h"
#include "game/object/kinds.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view CDO_FOLDER = "data/CDO";

// The file's name relative to the game root, in the frame's temporary storage: "data/CDO/Tree.cdo".
template <class T>
std::string_view cdo_file_name() {
    return tprint("%/%.cdo", CDO_FOLDER, type_of<T>()->name);
}

// Copies the members the file rule keeps, at every depth; the destination keeps the others (the kind
// members among them).
template <Reflected T>
void cdo_copy_json_fields(T& destination, const T& source) {
    for_each_member<T>([&]<std::size_t I>(Member_Index<I>) {
        constexpr auto& member = member_at<T, I>;
        using M = member_type_at<T, I>;
        if constexpr (json_left_out(member)) {
            return;
        } else if constexpr (Distinct<M>) {
            cdo_copy_json_fields(static_cast<distinct_base_t<M>&>(member.of(destination)),
                                 static_cast<const distinct_base_t<M>&>(member.of(source)));
        } else if constexpr (Reflected<M>) {
            cdo_copy_json_fields(member.of(destination), member.of(source));
        } else if constexpr (std::is_array_v<M>) {
            std::copy(std::begin(member.of(source)), std::end(member.of(source)), std::begin(member.of(destination)));
        } else {
            member.of(destination) = member.of(source);
        }
    });
}

// Creates "data/CDO" when missing (only that last folder) and writes the value's file; true when written.
template <Reflected T>
bool save_cdo(const T& value) {
    make_directory(data_path(CDO_FOLDER));
    return write_entire_file(data_path(cdo_file_name<T>()), json_write_document(value));
}

// A file's text over `value`: the kept members of the parsed document are copied over it only when the
// whole text reads; otherwise `value` stays as it was. `relative` names the file in the reader's lines.
template <Reflected T>
bool cdo_read_text(std::string_view text, T& value, std::string_view relative) {
    T parsed{};
    if (!json_read_document(text, parsed, relative)) return false;
    cdo_copy_json_fields(value, parsed);
    return true;
}

template <Reflected T>
T load_cdo() {
    T value{};
    std::string_view relative = cdo_file_name<T>();
    std::string path = data_path(relative);
    if (!file_exists(path)) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Missing CDO %, writing initializer defaults.", relative);
        save_cdo(value);
        return value;
    }
    std::string text;
    bool read = read_entire_file(path, text);
    if (!read) json_read_failed(Json_Read{relative}, "", "the file cannot be read");
    if (!read || !cdo_read_text(text, value, relative)) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Invalid CDO %, regenerating from initializer defaults.", relative);
        // The operator's text is kept under another name; one that cannot be moved is not overwritten.
        if (set_unreadable_data_file_aside(relative)) save_cdo(value);
    }
    return value;
}

// One family's table: the default object of each kind at index code - 1, filled once by its registration
// and never changed afterwards. Each entry points at a record of the kind, whose family base lies at its
// start; the table owns the records for as long as it lives (the process, for the tables below).
template <class Base, class List>
struct Cdo_Family {
    bool registered = false;
    std::array<const Base*, List::size> objects{};
    std::vector<std::shared_ptr<const void>> owned;
};

template <class Base, class List>
void register_cdo_family(Cdo_Family<Base, List>& family) {
    if (family.registered) return;
    family.registered = true;
    for_each_type(List{}, [&]<class Kind>() {
        std::shared_ptr<const Kind> object = std::make_shared<const Kind>(load_cdo<Kind>());
        family.objects[kind_code_in<List>(type_of<Kind>()) - 1] = reinterpret_cast<const Base*>(object.get());
        family.owned.push_back(std::move(object));
    });
}

// Registers the family first when needed; null for anything that is not a kind of the family.
template <class Base, class List>
const Base* cdo_family_lookup(Cdo_Family<Base, List>& family, const TypeInfo* type) {
    register_cdo_family(family);
    u8 code = kind_code_in<List>(type);
    if (code == 0) return nullptr;
    return family.objects[code - 1];
}

struct Object;
struct Block;
struct Item;
struct Entity;
struct Order;
struct Task;

using Object_Cdos = Cdo_Family<Object, Object_Types>;
using Block_Cdos = Cdo_Family<Block, Block_Kinds>;
using Item_Cdos = Cdo_Family<Item, Item_Kinds>;
using Entity_Cdos = Cdo_Family<Entity, Entity_Kinds>;
using Order_Cdos = Cdo_Family<Order, Order_Kinds>;
using Task_Cdos = Cdo_Family<Task, Task_Kinds>;

extern Object_Cdos object_cdos;
extern Block_Cdos block_cdos;
extern Item_Cdos item_cdos;
extern Entity_Cdos entity_cdos;
extern Order_Cdos order_cdos;
extern Task_Cdos task_cdos;

// Registered on the main thread at start-up, before any other thread exists; read without a lock after.
void register_block_cdos();
void register_item_cdos();
void register_entity_cdos();
void register_order_cdos();
void register_task_cdos();
// The ten object record types, each of which begins with its `Object` header. Start-up leaves this family
// unregistered: nothing looks these default objects up, so their files are read or written only by a
// lookup.
void register_object_cdos();
// All five families, in kind-code order; the start-up hook's step.
void register_default_objects();

const Block* block_cdo(const TypeInfo* type);
const Item* item_cdo(const TypeInfo* type);
const Entity* entity_cdo(const TypeInfo* type);
const Order* order_cdo(const TypeInfo* type);
const Task* task_cdo(const TypeInfo* type);
const Object* object_cdo(const TypeInfo* type);
