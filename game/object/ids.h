#pragma once

#include "definitions/types.h"

// Object ids. 0 is never a live object's id. Ids generated from the world seed (blocks and creatures of
// generated content) carry GENERATED_ID_BIT and never come from or raise a counter.
using entity_id = u64;
using block_id = u64;
using item_id = u64;
using task_id = u64;
using player_id = u64;
using stockpile_id = u64;
using craftorder_id = u64;
using ask_order_id = u64;
using bid_order_id = u64;
using transaction_id = u64;

inline constexpr u64 GENERATED_ID_BIT = u64(1) << 62;

// Derived by world generation from the seed, the kind and the tile: bit 62 is set.
constexpr bool is_generated_block_id(block_id id) { return (id & GENERATED_ID_BIT) != 0; }
constexpr bool is_generated_entity_id(entity_id id) { return (id & GENERATED_ID_BIT) != 0; }
using chunk_group_id = u64;
