/*
 * Describes what a workshop consumes and yields: up to sixteen input rows and sixteen output rows
 * of item kind and amount, held inline, so that a copy shares nothing with its source but the item
 * kinds pointed at.
 */
#pragma once

#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/type_info.h"

enum class WORKSHOP_TYPE : u8 { NONE = 0, WOODWORK = 1, MILL = 2, BAKERY = 3 };
REFLECT_ENUM(WORKSHOP_TYPE, NONE, WOODWORK, MILL, BAKERY);

struct RecipeItemRow {
    const TypeInfo* item_type = nullptr;
    s32 amount = 0;
};
REFLECT(RecipeItemRow, MEMBER(item_type), MEMBER(amount));

inline constexpr int RECIPE_ROWS = 16;

// Fixed size, copied by value into a workshop; the all-zero recipe stands for none.
struct Recipe {
    RecipeItemRow inputs[RECIPE_ROWS]{};
    // Must not exceed RECIPE_ROWS, the length of `inputs`.
    s32 input_count = 0;
    RecipeItemRow outputs[RECIPE_ROWS]{};
    s32 output_count = 0;
    const TypeInfo* primary_output = nullptr;
    WORKSHOP_TYPE workshop_type = WORKSHOP_TYPE::NONE;
};
REFLECT(Recipe,
    MEMBER(inputs),
    MEMBER(input_count),
    MEMBER(outputs),
    MEMBER(output_count),
    MEMBER(primary_output),
    MEMBER(workshop_type));
