/*
 * Holds the built-in recipes and writes them out as the JSON recipe file.
 */
#include "game/recipe/recipe_file.h"

#include "engine/files.h"
#include "engine/paths.h"
#include "game/object/json_rule.h"

RecipeFile make_default_recipe_file() {
    RecipeFile file;
    // Fields run primary output, workshop, inputs, outputs: a mill turns 4 ItemWheat into 1 Flour,
    // and a bakery turns 2 Flour into 1 Bread.
    file.recipes = {
        {"ItemBed", WORKSHOP_TYPE::WOODWORK, {{"Log", 16}}, {{"ItemBed", 1}}},
        {"Axe", WORKSHOP_TYPE::WOODWORK, {{"Log", 2}}, {{"Axe", 1}}},
        {"Flour", WORKSHOP_TYPE::MILL, {{"ItemWheat", 4}}, {{"Flour", 1}}},
        {"Bread", WORKSHOP_TYPE::BAKERY, {{"Flour", 2}}, {{"Bread", 1}}},
    };
    return file;
}

void write_default_recipes() {
    make_directory(data_path("data"));
    write_entire_file(data_path(RECIPE_FILE), json_write_document(make_default_recipe_file()));
}
