#pragma once

// Which blocks of the resource kinds have work in a group step, by each kind's own step rule: a bush that
// is IDLE (it starts to grow) or GROWING, a wheat field that is GROWING, a tree or an iron ore worked down
// to health 0 or below with a producer named (it depletes). Every other state leaves the block as it is,
// so a step that passed it over would change nothing. Beds, doors, exchanges, walls and workshops have no
// step rule and never act. A DESTROYED block never acts.

#include "game/chunk/chunk_group_update.h"

bool bush_acts(const Block* block);
bool wheat_acts(const Block* block);
bool tree_acts(const Block* block);
bool iron_ore_acts(const Block* block);

// The rules in BLOCK_TYPE order, null for the kinds without a step, as `ChunkGroupUpdateTable::block_acts`
// holds them; installed together with the kinds' updates.
std::array<Block_Acting_Rule, Block_Kinds::size> block_acting_rules();
