#pragma once

// The family base of the block kinds: every block kind embeds a `Block` as its first member `block`.

#include "engine/math/vec2l.h"
#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/ids.h"
#include "game/object/object.h"

// A flag set: NONE is a complete, live block.
enum class BLOCK_STATE : u8 { NONE = 0, DESTROYED = 2, BUILDING = 4 };
REFLECT_FLAGS(BLOCK_STATE, NONE, DESTROYED, BUILDING);

// One construction row: an item kind still to be delivered (null in a row not in use) and how many.
struct NeededMaterial {
    const TypeInfo* material = nullptr;
    s32 amount = 0;
};
REFLECT(NeededMaterial, MEMBER(material), MEMBER(amount));

inline constexpr int BLOCK_NEEDED_MATERIAL_ROWS = 8;

struct Block {
    Object object{type_of<Block>()};
    const TypeInfo* block_type = nullptr;  // the concrete kind; set only by a kind's initialiser
    block_id id = 0;
    player_id owner_id = 0;
    world_tile pos{};
    s32 health = 0;
    BLOCK_STATE state = BLOCK_STATE::NONE;
    NeededMaterial needed_materials[BLOCK_NEEDED_MATERIAL_ROWS]{};
    f32 build_progress = 0;
    u64 revision = 1;
};
REFLECT(Block,
    BASE(object),
    MEMBER(block_type, JsonIgnore),
    MEMBER(id),
    MEMBER(owner_id),
    MEMBER(pos),
    MEMBER(health),
    MEMBER(state),
    MEMBER(needed_materials),
    MEMBER(build_progress),
    MEMBER(revision, NoNetworking, JsonIgnore));
