#pragma once

// The block kinds other than the workshop and the exchange, with their compiled defaults.

#include "game/object/records/block.h"

enum class BUSH_STATE : u8 { NONE = 0, IDLE = 1, GROWING = 2, GROWN = 3 };
REFLECT_ENUM(BUSH_STATE, NONE, IDLE, GROWING, GROWN);

enum class WHEAT_STATE : u8 { NONE = 0, IDLE = 1, GROWING = 2, GROWN = 3 };
REFLECT_ENUM(WHEAT_STATE, NONE, IDLE, GROWING, GROWN);

struct Bed {
    Block block{.block_type = type_of<Bed>()};
    entity_id sleeping_fobble_id = 0;  // the fobble holding the sleep claim, 0 when free
};
REFLECT(Bed, BASE(block), MEMBER(sleeping_fobble_id, NoNetworking, JsonIgnore));

struct Bush {
    Block block{.block_type = type_of<Bush>(), .health = 100};
    BUSH_STATE bushstate = BUSH_STATE::GROWING;
    f32 growthprogress = 0;
    s64 material = 64;  // items the bush yields
};
REFLECT(Bush, BASE(block), MEMBER(bushstate), MEMBER(growthprogress), MEMBER(material));

struct Door {
    Block block{.block_type = type_of<Door>()};
};
REFLECT(Door, BASE(block));

struct Tree {
    Block block{.block_type = type_of<Tree>(), .health = 100};
    s64 material = 64;                   // logs yielded when depleted
    player_id economic_producer_id = 0;  // credited with the yield
};
REFLECT(Tree, BASE(block), MEMBER(material), MEMBER(economic_producer_id, NoNetworking));

struct Wall {
    Block block{.block_type = type_of<Wall>()};
};
REFLECT(Wall, BASE(block));

struct Wheat {
    Block block{.block_type = type_of<Wheat>()};
    WHEAT_STATE wheatstate = WHEAT_STATE::NONE;
    f32 growthprogress = 0;
};
REFLECT(Wheat, BASE(block), MEMBER(wheatstate), MEMBER(growthprogress));

struct IronOre {
    Block block{.block_type = type_of<IronOre>(), .health = 100};
    s64 material = 4;                    // iron ore items yielded when depleted
    player_id economic_producer_id = 0;  // credited with the yield
};
REFLECT(IronOre, BASE(block), MEMBER(material), MEMBER(economic_producer_id, NoNetworking));
