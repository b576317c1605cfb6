/*
 * Builds the in-memory recipe list from a JSON file and finds a recipe by the kind it makes.
 * init_recipes reads the file and hands each definition to add_recipe_definition, which passes
 * every row through add_recipe_row and appends the recipe only when all checks hold. Item names
 * are resolved to type pointers on the way, so a lookup compares pointers, not text. Lookups
 * return pointers into the vector's storage, which a later append may move, so the list must be
 * complete before anyone keeps one.
 */
#include "game/recipe/recipe_catalogue.h"

#include "definitions/logger.h"
#include "engine/data_files.h"
#include "engine/files.h"
#include "engine/paths.h"
#include "game/chunk/thread_roles.h"
#include "game/item/item_names.h"
#include "game/object/empty.h"
#include "game/object/json_rule.h"

#include <string>

std::vector<Recipe> recipe_catalogue;

namespace {

// Null and Empty both give an empty view, which lets a caller put another name in its message.
std::string_view kind_name(const TypeInfo* kind) {
    if (!kind || kind == type_of<Empty>()) return {};
    return kind->name;
}

bool is_known_workshop_type(WORKSHOP_TYPE type) {
    // The JSON reader takes a number as the enumeration's value unchecked.
    return type == WORKSHOP_TYPE::WOODWORK || type == WORKSHOP_TYPE::MILL || type == WORKSHOP_TYPE::BAKERY;
}

}  // namespace

// Rows accepted before a refused one stay in `recipe`, so a caller that gets false has to drop the
// whole recipe.
bool add_recipe_row(Recipe* recipe, const RecipeItemDefinition& row, bool is_output, std::string_view recipe_name) {
    if (row.amount <= 0) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Recipe row for % has invalid amount %.", row.item, row.amount);
        return false;
    }
    const TypeInfo* kind = item_type_from_name(row.item);
    // An unknown name comes back as the Empty type, not as null.
    if (kind == type_of<Empty>()) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Recipe row references unknown item type \"%\".", row.item);
        return false;
    }
    // Taken by reference: the increment below must change the recipe's own count.
    s32& count = is_output ? recipe->output_count : recipe->input_count;
    if (count >= RECIPE_ROWS) {
        std::string_view name = kind_name(recipe->primary_output);
        if (name.empty()) name = recipe_name;
        if (is_output)
            log(LOG_WARNING, LOG_TOPIC_CONTENT, "Recipe for % has too many outputs. Max is %.", name, RECIPE_ROWS);
        else
            log(LOG_WARNING, LOG_TOPIC_CONTENT, "Recipe for % has too many inputs. Max is %.", name, RECIPE_ROWS);
        return false;
    }
    RecipeItemRow* rows = is_output ? recipe->outputs : recipe->inputs;
    rows[count] = {kind, row.amount};
    count += 1;
    return true;
}

bool add_recipe_definition(const RecipeDefinition& definition) {
    // Built as a local and pushed last, so a refusal at any step has nothing to undo.
    Recipe recipe{};
    recipe.workshop_type = definition.workshop_type;
    if (!definition.primary_output.empty()) {
        recipe.primary_output = item_type_from_name(definition.primary_output);
        if (recipe.primary_output == type_of<Empty>()) {
            log(LOG_WARNING, LOG_TOPIC_CONTENT, "Recipe references unknown primary output \"%\".",
                definition.primary_output);
            return false;
        }
    }
    // Rows are checked before the first output can name the recipe: its text stands in until then.
    std::string_view name = definition.primary_output;
    if (name.empty() && !definition.outputs.empty()) name = definition.outputs.front().item;
    for (const RecipeItemDefinition& row : definition.inputs)
        if (!add_recipe_row(&recipe, row, false, name)) return false;
    for (const RecipeItemDefinition& row : definition.outputs)
        if (!add_recipe_row(&recipe, row, true, name)) return false;
    if (recipe.output_count == 0) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Recipe has no outputs.");
        return false;
    }
    // outputs[0] is filled here because a recipe without outputs was refused above. With no
    // primary output and the outputs Flour, Bread, the recipe becomes one for Flour.
    if (!recipe.primary_output) recipe.primary_output = recipe.outputs[0].item_type;
    if (recipe.input_count == 0) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Recipe for % has no inputs.", kind_name(recipe.primary_output));
        return false;
    }
    if (!is_known_workshop_type(recipe.workshop_type)) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Recipe for % has no workshop type.", kind_name(recipe.primary_output));
        return false;
    }
    recipe_catalogue.push_back(recipe);
    return true;
}

void init_recipes() {
    require_off_group_threads("init_recipes");
    // Swapping with an empty temporary gives back the storage too, which clear() would not do.
    std::vector<Recipe>().swap(recipe_catalogue);
    std::string path = data_path(RECIPE_FILE);
    if (!file_exists(path)) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Missing recipe file %, writing defaults.", RECIPE_FILE);
        write_default_recipes();
    }
    RecipeFile file;
    std::string text;
    if (!read_entire_file(path, text) || !json_read_document(text, file, RECIPE_FILE)) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Invalid recipe file %, using defaults.", RECIPE_FILE);
        // The operator's text is kept under another name; one that cannot be moved is not overwritten.
        if (set_unreadable_data_file_aside(RECIPE_FILE)) write_default_recipes();
        // The defaults replace `file` whole, so nothing a failed read may have put there is used.
        file = make_default_recipe_file();
    }
    // The result is ignored on purpose: one refused definition does not stop the others from
    // loading.
    for (const RecipeDefinition& definition : file.recipes) add_recipe_definition(definition);
    // Here the file was readable but every definition was refused, so it stays on disk unchanged
    // and only memory gets the defaults.
    if (recipe_catalogue.empty()) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "No valid recipes loaded from %, using defaults.", RECIPE_FILE);
        for (const RecipeDefinition& definition : make_default_recipe_file().recipes) add_recipe_definition(definition);
    }
}

Recipe_Lookup find_recipe_for_output(const TypeInfo* kind) {
    if (!kind || kind == type_of<Empty>()) return {};
    // With several recipes for one kind, the one accepted first wins.
    for (const Recipe& recipe : recipe_catalogue)
        if (recipe.primary_output == kind) return {&recipe, true};
    return {};
}
