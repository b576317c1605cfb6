#pragma once

// The worker creature that players direct.

#include "engine/math/vec2l.h"
#include "game/object/records/player_timetable.h"
#include "game/object/records/entity.h"

#include <string>
#include <vector>

struct BehaviourNode;

struct Ability {
    s32 attack = 1;
    s32 defence = 1;
    s32 crafting = 1;
    s32 building = 1;
    s32 woodcutting = 1;
    s32 mining = 1;
    s32 agility = 1;
};
REFLECT(Ability, MEMBER(attack), MEMBER(defence), MEMBER(crafting), MEMBER(building), MEMBER(woodcutting),
        MEMBER(mining), MEMBER(agility));

enum class FOBBLE_STATE : u8 {
    NONE = 0,
    IDLE = 1,
    WALKING = 2,
    BUILDING = 3,
    CRAFTING = 4,
    SOWING = 5,
    REAPING = 6,
    GATHERING = 7,
    WOODCUTTING = 8,
    MINING = 9,
    HAULING = 10,
    HUNTING = 11,
    EATING = 12,
    SLEEPING = 13,
    FREE_TIME = 14,
};
REFLECT_ENUM(FOBBLE_STATE, NONE, IDLE, WALKING, BUILDING, CRAFTING, SOWING, REAPING, GATHERING, WOODCUTTING,
             MINING, HAULING, HUNTING, EATING, SLEEPING, FREE_TIME);

// What a fobble's last seek of work found, kept by the task selection and read only by it: a walk of the
// queue that found nothing is not repeated while nothing it depended on changed. Not stored, not sent.
struct FobbleSeekMemo {
    bool valid = false;        // the last walk found nothing and met no REQUIRED-tool refusal
    u64 work_generation = 0;   // the owner's `TaskManager::work_generation` when that walk began
    world_pos p{};             // where the fobble stood
    f64 wake_at = 0;           // the earliest deferral or retry time the walk met (task clock)
    s64 logged_count = -1;     // queue count of the last "no suitable task" line; -1: none since an assignment
};

struct Fobble {
    Entity entity{.entity_type = type_of<Fobble>()};
    vec2 target_p{};
    std::string name{};
    f32 speed = 32.0f;  // world units per second
    Ability abilities{};
    f32 hunger = 100.0f;  // 100 sated, 0 starving
    item_id equipped_tool_id = 0;
    bool selected = false;
    item_id target_item_for_building = 0;
    FOBBLE_STATE state = FOBBLE_STATE::IDLE;
    task_id taskid = 0;
    bool assigned = false;  // the task system holds the fobble for `taskid`
    FOBBLE_TIMETABLE_ACTIVITY active_timetable_activity = FOBBLE_TIMETABLE_ACTIVITY::NONE;
    FOBBLE_TIMETABLE_ACTIVITY pending_timetable_activity = FOBBLE_TIMETABLE_ACTIVITY::NONE;
    f64 timetable_retry_at = 0;
    BehaviourNode* behaviour = nullptr;  // the running tree, owned by the fobble
    std::vector<world_tile> path{};
    f32 starvation_accum = 0;
    FobbleSeekMemo seek_memo{};
    Traversable_Hint next_tile_hint{};  // not stored, not sent
};
REFLECT(Fobble,
    BASE(entity),
    MEMBER(target_p),
    MEMBER(name, Editor),
    MEMBER(speed, Editor),
    MEMBER(abilities, Editor),
    MEMBER(hunger, Editor),
    MEMBER(equipped_tool_id),
    MEMBER(selected),
    MEMBER(target_item_for_building, JsonIgnore),
    MEMBER(state, JsonIgnore),
    MEMBER(taskid, JsonIgnore),
    MEMBER(assigned, JsonIgnore),
    MEMBER(active_timetable_activity, NoNetworking, JsonIgnore),
    MEMBER(pending_timetable_activity, NoNetworking, JsonIgnore),
    MEMBER(timetable_retry_at, NoNetworking, JsonIgnore),
    MEMBER(behaviour, NoNetworking, JsonIgnore),
    MEMBER(path, NoNetworking, JsonIgnore),
    MEMBER(starvation_accum, NoNetworking, JsonIgnore));
