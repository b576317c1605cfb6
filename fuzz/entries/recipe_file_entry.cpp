/*
 * Runs recipe definitions from arbitrary text through the catalogue one by one, checking its size
 * and newest entry after each. The process's own catalogue is moved aside first, so each input
 * starts from an empty one, and is moved back on the single way out. A document that does not
 * parse skips the loop and passes.
 */
#include "fuzz/entries/recipe_file_entry.h"

#include "definitions/context.h"
#include "game/object/json_rule.h"
#include "game/object/kind_codes.h"
#include "game/recipe/recipe_catalogue.h"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void drop_line(Context&, std::string_view, void*, const Log_Info&) {}

bool fail(const char* why) {
    std::fprintf(stderr, "fuzz_recipe_file: %s\n", why);
    return false;
}

bool is_item_kind(const TypeInfo* type) { return type && item_type_code(type) != ITEM_TYPE::NONE; }

// The count is checked first because it bounds the loop over the array behind rows.
bool rows_sound(const RecipeItemRow* rows, s32 count) {
    if (count < 1 || count > RECIPE_ROWS) return false;
    for (s32 i = 0; i < count; ++i) {
        if (!is_item_kind(rows[i].item_type) || rows[i].amount <= 0) return false;
    }
    return true;
}

bool recipe_sound(const Recipe& recipe) {
    const WORKSHOP_TYPE type = recipe.workshop_type;
    return rows_sound(recipe.inputs, recipe.input_count) && rows_sound(recipe.outputs, recipe.output_count) &&
           is_item_kind(recipe.primary_output) &&
           (type == WORKSHOP_TYPE::WOODWORK || type == WORKSHOP_TYPE::MILL || type == WORKSHOP_TYPE::BAKERY);
}

}  // namespace

bool fuzz_recipe_file(const std::uint8_t* data, std::size_t size) {
    Context& ctx = context();
    Logger_Proc logger = ctx.logger;
    ctx.logger = drop_line;
    std::vector<Recipe> kept;
    kept.swap(recipe_catalogue);
    bool ok = true;
    RecipeFile file;
    if (json_read_document(std::string_view(reinterpret_cast<const char*>(data), size), file, RECIPE_FILE)) {
        for (const RecipeDefinition& definition : file.recipes) {
            const std::size_t before = recipe_catalogue.size();
            const bool taken = add_recipe_definition(definition);
            // With 3 recipes held, a taken definition must leave 4 and a refused one 3; only then
            // can back() be taken for the new recipe.
            if (recipe_catalogue.size() != before + (taken ? 1 : 0)) {
                ok = fail(taken ? "a taken definition did not add one recipe" : "a refused definition changed the catalogue");
                break;
            }
            if (taken && !recipe_sound(recipe_catalogue.back())) {
                ok = fail("the catalogue took a recipe that breaks its rules");
                break;
            }
        }
    }
    // Both failure paths leave the loop by break, not return, so that this restore also runs for
    // them.
    recipe_catalogue = std::move(kept);
    ctx.logger = logger;
    return ok;
}
