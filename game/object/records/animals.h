/*
 * Declares two creature records, each embedding the family base and stamping its own kind into it.
 * The REFLECT lists decide what a member walk sees, so next_tile_hint, absent from both lists, is
 * passed over.
 */
#pragma once

// Cows and pigs: the same members, each with its own state enumeration.

#include "engine/math/vec2l.h"
#include "game/object/records/entity.h"

#include <vector>

struct BehaviourNode;

// A byte of 4 matches no enumerator, so `values_listed` refuses it; a new state must join the
// REFLECT_ENUM list too.
enum class COW_STATE : u8 { NONE = 0, IDLE = 1, WALKING = 2, EATING = 3 };
REFLECT_ENUM(COW_STATE, NONE, IDLE, WALKING, EATING);

enum class PIG_STATE : u8 { NONE = 0, IDLE = 1, WALKING = 2, EATING = 3 };
REFLECT_ENUM(PIG_STATE, NONE, IDLE, WALKING, EATING);

struct Cow {
    // Only `entity_type` is overridden: `object_type` still names Entity, and `health` stays 0
    // until set.
    Entity entity{.entity_type = type_of<Cow>()};
    world_pos target_p{};
    COW_STATE state = COW_STATE::IDLE;
    f32 eatingspeed = 1.0f;
    f32 eatingtimer = 5.0f;
    // Copying the record copies this pointer, so both copies refer to one node.
    BehaviourNode* behaviour = nullptr;
    std::vector<world_tile> path{};  // destination first
    f32 wander_think_timer = -1.0f;
    Traversable_Hint next_tile_hint{};  // not stored, not sent
};
REFLECT(Cow,
    BASE(entity),
    MEMBER(target_p),
    MEMBER(state),
    MEMBER(eatingspeed, Editor),
    MEMBER(eatingtimer, Editor),
    MEMBER(behaviour, NoNetworking, JsonIgnore),
    MEMBER(path, NoNetworking, JsonIgnore),
    MEMBER(wander_think_timer, NoNetworking, JsonIgnore));

struct Pig {
    Entity entity{.entity_type = type_of<Pig>()};
    world_pos target_p{};
    // A distinct type from COW_STATE, so the two cannot be mixed without a cast.
    PIG_STATE state = PIG_STATE::IDLE;
    f32 eatingspeed = 1.0f;
    f32 eatingtimer = 5.0f;
    BehaviourNode* behaviour = nullptr;
    std::vector<world_tile> path{};
    f32 wander_think_timer = -1.0f;
    Traversable_Hint next_tile_hint{};  // not stored, not sent
};
REFLECT(Pig,
    BASE(entity),
    MEMBER(target_p),
    MEMBER(state),
    MEMBER(eatingspeed, Editor),
    MEMBER(eatingtimer, Editor),
    MEMBER(behaviour, NoNetworking, JsonIgnore),
    MEMBER(path, NoNetworking, JsonIgnore),
    MEMBER(wander_think_timer, NoNetworking, JsonIgnore));
