/*
 * Stops at the first row still owed; a null kind, the empty kind or an amount of 0 or less owes
 * nothing.
 */
#include "game/block/needed_materials.h"

#include "game/object/records/block.h"
#include "game/object/empty.h"

bool needed_materials_remaining(const Block* block) {
    if (!block) return false;
    for (const NeededMaterial& row : block->needed_materials)
        if (row.material && row.material != type_of<Empty>() && row.amount > 0) return true;
    return false;
}
