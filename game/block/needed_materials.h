#pragma once

// Whether a block under construction still waits for material.

struct Block;

// True when one of the block's eight rows names an item kind (not the empty kind) with an amount above 0;
// false for null.
bool needed_materials_remaining(const Block* block);
