#pragma once

// The recipe file "data/recipes.json": what a game's data folder says about recipes, before validation.
// Members are read by name; a missing key keeps its default, so a definition can be checked afterwards.

#include "game/object/records/recipe.h"

#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view RECIPE_FILE = "data/recipes.json";

struct RecipeItemDefinition {
    std::string item{};  // an item struct name, exact and case-sensitive
    s32 amount = 0;
};
REFLECT(RecipeItemDefinition, MEMBER(item), MEMBER(amount));

struct RecipeDefinition {
    std::string primary_output{};  // empty: the first output's kind names the recipe
    WORKSHOP_TYPE workshop_type = WORKSHOP_TYPE::NONE;
    std::vector<RecipeItemDefinition> inputs{};
    std::vector<RecipeItemDefinition> outputs{};
};
REFLECT(RecipeDefinition, MEMBER(primary_output), MEMBER(workshop_type), MEMBER(inputs), MEMBER(outputs));

struct RecipeFile {
    std::vector<RecipeDefinition> recipes{};
};
REFLECT(RecipeFile, MEMBER(recipes));

// The compiled defaults: what a missing file gets and what the catalogue falls back to.
RecipeFile make_default_recipe_file();

// Creates "data" under the game root when missing (only that folder) and writes the defaults, tab-indented.
// A failed write is not reported here: the read that follows it finds the file unusable.
void write_default_recipes();
