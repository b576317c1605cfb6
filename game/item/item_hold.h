#pragma once

// The hold an item operation takes (the rule beside `ChunkGroup`): the item locks of the pools that hold the
// named stacks and of the pools of their holders, with the pools in `also`, taken at once in group-id order;
// the whole shared-state hold instead when `world` asks for it or one of the stacks lies in a stockpile (the
// grids follow the hold). Nothing is taken that the thread already holds. A stack can move to another pool
// while nothing is held, so its pool is read again once the locks are held, and the locks are taken anew
// when it moved; an id without a stack adds nothing.

#include "game/chunk/world_shared_hold.h"
#include "game/object/ids.h"

#include <initializer_list>
#include <optional>

class Item_Hold {
public:
    explicit Item_Hold(std::initializer_list<item_id> ids, u32 also = 0, bool world = false);
    Item_Hold(const Item_Hold&) = delete;
    Item_Hold& operator=(const Item_Hold&) = delete;

private:
    std::optional<World_Shared_Hold> world_;
    std::optional<Item_Pools_Hold> pools_;
};
