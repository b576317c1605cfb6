/*
 * Checks the readers of stored column texts, with the first input byte choosing a reader and the
 * remaining bytes being the text. Text that a reader refuses passes. Apart from needed materials,
 * where only the kinds are checked, non-empty accepted text is written out, read into a fresh
 * record and written again, and the two written texts must match; a workshop must also keep its
 * own rules. The reader list and the world binding are made on the first non-empty input, and
 * later inputs share them.
 */
#include "fuzz/entries/stored_rows_entry.h"

#include "definitions/context.h"
#include "game/block/workshop_json_apply.h"
#include "game/item/item_names.h"
#include "game/object/empty.h"
#include "game/object/kind_codes.h"
#include "game/object/records.h"
#include "game/object/specialization_json.h"
#include "game/object/workshop_json.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/world_runtime/world_runtime_binding.h"
#include "targets/server/database/rows/db_accounts.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/runtime_state.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

void drop_line(Context&, std::string_view, void*, const Log_Info&) {}

bool fail(const char* why) {
    std::fprintf(stderr, "fuzz_stored_rows: %s\n", why);
    return false;
}

using Read_Column = bool (*)(std::string_view text);

bool read_needed_materials(std::string_view text) {
    NeededMaterialsRead read = block_needed_materials_from_json(text);
    if (!read.ok) return true;
    for (const NeededMaterial& row : read.rows) {
        const TypeInfo* material = row.material;
        // A null material and Empty both pass; any other type must map to an item code.
        if (material && material != type_of<Empty>() && item_type_code(material) == ITEM_TYPE::NONE)
            return fail("a needed material names a type that is no item kind");
    }
    return true;
}

bool read_timetable(std::string_view text) {
    PlayerTimetable timetable{};
    if (!player_timetable_from_json(text, timetable)) return true;
    // The comparison is between two written texts, since the input may spell the same value
    // differently, for example with other spacing.
    const std::string written = player_timetable_to_json(timetable);
    PlayerTimetable again{};
    if (!player_timetable_from_json(written, again)) return fail("a timetable taken from its column does not read back");
    if (player_timetable_to_json(again) != written) return fail("a timetable changes when written and read back");
    return true;
}

bool workshop_sound(const Workshop& workshop) {
    // The enumerations are compared as ordered values, so BAKERY and CRAFTING must stay the last
    // enumerators for these bounds to hold.
    if (workshop.type > WORKSHOP_TYPE::BAKERY || workshop.workshopstate > WORKSHOP_STATE::CRAFTING)
        return fail("a workshop took a type or state outside its enumeration");
    for (const CraftOrder& order : workshop.orders) {
        if (item_type_code(order.item_type) == ITEM_TYPE::NONE) return fail("a workshop order names no item kind");
    }
    // Without an active recipe the active order id is not looked at; with one, it must match an
    // order, so an empty order list then fails.
    if (!workshop.has_active_recipe) return true;
    for (const CraftOrder& order : workshop.orders) {
        if (order.id == workshop.active_craftorder_id) return true;
    }
    return fail("a workshop's cycle serves none of its orders");
}

bool read_workshop(std::string_view text) {
    // The reader raises the live craft-order count and the id counter for the orders it restores: both go
    // back to what they were, so that inputs do not pile them up.
    s64& live_orders = *world_live_craft_order_count();
    const s64 live_before = live_orders;
    Id_Counter& order_ids = *world_craft_order_id_counter();
    const u64 next_before = order_ids.peek();
    bool ok = true;
    Workshop workshop{};
    if (workshop_apply_specialization_from_json(&workshop, text) && !text.empty()) {
        ok = workshop_sound(workshop);
        const std::string written = workshop_specialization_to_json(&workshop);
        Workshop again{};
        // Each step runs only while ok holds, so the first failure is the one reported, and
        // nothing returns before the counters are put back.
        if (ok && !workshop_apply_specialization_from_json(&again, written)) ok = fail("a workshop's text does not read back");
        if (ok && workshop_specialization_to_json(&again) != written) ok = fail("a workshop changes when written and read back");
    }
    live_orders = live_before;
    order_ids.set(next_before);
    return ok;
}

// Apply and Write are template arguments, so each instance is a plain function with the
// Read_Column signature and can sit in the reader list.
template <class Task_Kind, bool (*Apply)(Task_Kind*, std::string_view), std::string (*Write)(const Task_Kind*)>
bool read_craft_task(std::string_view text) {
    Task_Kind task{};
    if (!Apply(&task, text) || text.empty()) return true;
    const std::string written = Write(&task);
    Task_Kind again{};
    if (!Apply(&again, written)) return fail("a craft task's text does not read back");
    if (Write(&again) != written) return fail("a craft task changes when written and read back");
    return true;
}

template <class Kind>
bool read_specialization(std::string_view text) {
    using Filter = typename Specialization_Filter_Of<Kind>::type;
    Kind record{};
    if (!specialization_from_json(text, record)) return true;
    // Both writes use the kind's own filter, so the comparison covers just the members that this
    // filter lets through.
    const std::string written = json_write_document<Filter>(record);
    Kind again{};
    if (!specialization_from_json(written, again)) return fail("a specialization text does not read back");
    if (json_write_document<Filter>(again) != written) return fail("a specialization changes when written and read back");
    return true;
}

// An input's first byte is an index into this list, so changing the order, or adding a kind in the
// middle, changes which reader a saved input reaches.
const std::vector<Read_Column>& readers() {
    static const std::vector<Read_Column> made = [] {
        std::vector<Read_Column> list = {
            &read_needed_materials,
            &read_timetable,
            &read_workshop,
            &read_craft_task<CraftTask, &_crafttask_apply_specialization_from_json, &_crafttask_specialization_to_json>,
            &read_craft_task<CraftHaulTask, &_crafthaultask_apply_specialization_from_json,
                             &_crafthaultask_specialization_to_json>,
        };
        // The kinds whose column holds the whole record's kept members; the workshop and the two craft
        // tasks have texts of their own, read above.
        auto add = [&list]<class Kind>() {
            // The constexpr test keeps read_specialization from being instantiated for the
            // excluded kinds at all, not just from being listed.
            if constexpr (!std::is_same_v<Kind, Workshop> && !std::is_same_v<Kind, CraftTask> &&
                          !std::is_same_v<Kind, CraftHaulTask>)
                list.push_back(&read_specialization<Kind>);
        };
        for_each_type(Block_Kinds{}, add);
        for_each_type(Entity_Kinds{}, add);
        for_each_type(Task_Kinds{}, add);
        return list;
    }();
    return made;
}

void set_up_once() {
    static const bool done = [] {
        // As the start-up has them when the rows are read: the counters bound and the catalogue loaded, so
        // that a stored cycle can find its recipe.
        bind_server_world_runtime();
        if (recipe_catalogue.empty()) {
            for (const RecipeDefinition& definition : make_default_recipe_file().recipes) add_recipe_definition(definition);
        }
        return true;
    }();
    (void)done;
}

}  // namespace

bool fuzz_stored_rows(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    Context& ctx = context();
    Logger_Proc logger = ctx.logger;
    ctx.logger = drop_line;
    set_up_once();
    const std::vector<Read_Column>& list = readers();
    // Byte 2 picks the workshop reader, as the list holds at least five entries; bytes past the
    // end wrap round by the modulo. A one-byte input gives its reader an empty text.
    bool ok = list[data[0] % list.size()](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    ctx.temporary_storage.reset();
    ctx.logger = logger;
    return ok;
}
