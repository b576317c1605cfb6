/*
 * Decides for each resource kind whether a block has work in a group step, and gathers the tests
 * in a table indexed by kind code. Each test first narrows the generic block to its kind through
 * as_kind, which also turns away null and destroyed blocks, and then reads the kind's own fields.
 */
#include "game/block/block_acting_rules.h"

#include "game/object/block_storage.h"
#include "game/object/kind_codes.h"

namespace {

bool destroyed(const Block* block) {
    return (static_cast<u8>(block->state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) != 0;
}

template <class Kind>
const Kind* as_kind(const Block* block) {
    if (!block || block->block_type != type_of<Kind>() || destroyed(block)) return nullptr;
    return block_as<Kind>(const_cast<Block*>(block));
}

template <class Kind>
bool depletes(const Block* block) {
    const Kind* resource = as_kind<Kind>(block);
    // Health 0 with producer 7 depletes; health 0 with producer 0 does not, and neither does
    // health 1 with any producer.
    return resource && resource->block.health <= 0 && resource->economic_producer_id != 0;
}

template <class Kind>
void set_rule(std::array<Block_Acting_Rule, Block_Kinds::size>& rules, Block_Acting_Rule rule) {
    // Kind codes start at 1, so code 1 fills slot 0.
    rules[static_cast<std::size_t>(block_type_code(type_of<Kind>())) - 1] = rule;
}

}  // namespace

bool bush_acts(const Block* block) {
    const Bush* bush = as_kind<Bush>(block);
    return bush && (bush->bushstate == BUSH_STATE::IDLE || bush->bushstate == BUSH_STATE::GROWING);
}

bool wheat_acts(const Block* block) {
    const Wheat* wheat = as_kind<Wheat>(block);
    return wheat && wheat->wheatstate == WHEAT_STATE::GROWING;
}

bool tree_acts(const Block* block) { return depletes<Tree>(block); }

bool iron_ore_acts(const Block* block) { return depletes<IronOre>(block); }

std::array<Block_Acting_Rule, Block_Kinds::size> block_acting_rules() {
    std::array<Block_Acting_Rule, Block_Kinds::size> rules{};
    set_rule<Bush>(rules, bush_acts);
    set_rule<Wheat>(rules, wheat_acts);
    set_rule<Tree>(rules, tree_acts);
    set_rule<IronOre>(rules, iron_ore_acts);
    return rules;
}
