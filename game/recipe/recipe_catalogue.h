#pragma once

// The recipes the server knows: loaded once at start-up from the recipe file, never empty afterwards, and
// only read from then on (by the main thread and the chunk-group threads, without a lock). A workshop
// copies the recipe of its cycle, so the pointers handed out stay valid while the server runs.

#include "game/recipe/recipe_file.h"

#include <string_view>
#include <vector>

// In the order the definitions were accepted; two recipes may share a primary output.
extern std::vector<Recipe> recipe_catalogue;

// Empties the catalogue and fills it from the recipe file; falls back to the compiled defaults when the
// file is missing, unreadable or yields nothing. Main thread, before any chunk-group thread runs.
void init_recipes();

// Validates one definition and appends its recipe; false with one Content warning when refused, the
// catalogue unchanged.
bool add_recipe_definition(const RecipeDefinition& definition);

// Validates one row and appends it to the recipe's inputs or outputs; false with one Content warning when
// refused. `recipe_name` names the recipe in the message while its primary output is not yet known.
bool add_recipe_row(Recipe* recipe, const RecipeItemDefinition& row, bool is_output,
                    std::string_view recipe_name = {});

struct Recipe_Lookup {
    const Recipe* recipe = nullptr;
    bool found = false;
};

// The first recipe of the catalogue whose primary output is the kind.
Recipe_Lookup find_recipe_for_output(const TypeInfo* kind);
