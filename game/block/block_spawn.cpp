/*
 * Holds the parts of block building that need no template: the common header fields, the log
 * costs, the next id and the paying down of materials. The spawn templates call init_block and
 * then the cost overload of the kind. consume_block_material later lowers the same material rows
 * that those overloads fill.
 */
#include "game/block/block_spawn.h"

#include "game/world_runtime/world_runtime_binding.h"

#include <algorithm>

namespace {

constexpr s32 DEFAULT_CONSTRUCTION_LOGS = 16;

s32 workshop_construction_logs(WORKSHOP_TYPE type) {
    switch (type) {
        case WORKSHOP_TYPE::MILL: return 12;
        case WORKSHOP_TYPE::BAKERY: return 20;
        // These types leave the switch for the shared default, as does a value outside the enum.
        case WORKSHOP_TYPE::WOODWORK:
        case WORKSHOP_TYPE::NONE: break;
    }
    return DEFAULT_CONSTRUCTION_LOGS;
}

void set_log_cost(Block* block, s32 logs) { block->needed_materials[0] = {type_of<Log>(), logs}; }

}  // namespace

void init_block(Block* block, block_id id, player_id owner, world_tile tile) {
    block->id = id;
    block->owner_id = owner;
    block->pos = tile;
    // The flag is added with OR, so flags already set in the kind's default state survive.
    block->state = BLOCK_STATE(static_cast<u8>(block->state) | static_cast<u8>(BLOCK_STATE::BUILDING));
}

block_id allocate_block_id() { return world_block_id_counter()->take(); }

void apply_block_construction_cost(Bed* block) { set_log_cost(&block->block, DEFAULT_CONSTRUCTION_LOGS); }
void apply_block_construction_cost(Wall* block) { set_log_cost(&block->block, DEFAULT_CONSTRUCTION_LOGS); }
void apply_block_construction_cost(Exchange* block) { set_log_cost(&block->block, DEFAULT_CONSTRUCTION_LOGS); }
void apply_block_construction_cost(Workshop* block) { set_log_cost(&block->block, workshop_construction_logs(block->type)); }
// A wheat field is sown, not built from materials.
void apply_block_construction_cost(Wheat*) {}

BlockSpawnResult block_spawn_failure(BlockSpawnError error) { return {false, 0, world_tile{}, error}; }

s64 consume_block_material(Block* block, const TypeInfo* material, s64 amount) {
    s64 rest = std::max<s64>(0, amount);
    if (!block) return rest;
    for (NeededMaterial& row : block->needed_materials) {
        if (rest <= 0) break;
        if (row.material != material || row.amount <= 0) continue;
        // With rows of 5 and 3 and an amount of 6, the first row gives 5 and the second 1, leaving
        // 0 and 2 and a rest of 0. The take never exceeds the row's own amount, so the row cannot
        // go below zero.
        const s64 take = std::min<s64>(row.amount, rest);
        row.amount -= static_cast<s32>(take);
        rest -= take;
    }
    return rest;
}

std::string_view block_type_name(u8 code) {
    // Codes outside the kind list are stopped here because the result of the lookup is
    // dereferenced at once.
    if (code < 1 || code > Block_Kinds::size) return {};
    return block_type_from_code(code)->name;
}
