#pragma once

#include "engine/math/vec2.h"
#include "engine/math/vec3.h"
#include "engine/reflect/reflect.h"
#include "game/object/records/player_timetable.h"
#include "game/object/ids.h"
#include "game/object/object.h"

#include <string>
#include <vector>

struct TaskManager;

// A client's input state; the server never changes it.
struct VirtualInput {
    bool up = false;
    bool left = false;
    bool down = false;
    bool right = false;
    bool mouse_left = false;
    bool mouse_middle = false;
    bool mouse_right = false;
    vec2 mouse{};
    vec2 mouse_delta{};
    vec2 mouse_in_world{};
    u32 last_char = 0;
};
REFLECT(VirtualInput, MEMBER(up), MEMBER(left), MEMBER(down), MEMBER(right), MEMBER(mouse_left),
        MEMBER(mouse_middle), MEMBER(mouse_right), MEMBER(mouse), MEMBER(mouse_delta), MEMBER(mouse_in_world),
        MEMBER(last_char));

// One account. The initial value is all zero except the header and `timetable_revision` 1; its timetable
// is therefore not valid until it is set.
struct Player {
    Object object{type_of<Player>()};
    player_id id = 0;
    vec3 colour{};
    std::vector<entity_id> selected_fobbles{};
    PlayerTimetable timetable{};
    u64 timetable_revision = 1;
    vec2 saved_camera_pos{};
    bool saved_camera_pos_set = false;
    std::string username{};  // compared byte for byte
    bool logged_in = false;
    VirtualInput virtual_input{};
    TaskManager* task_manager = nullptr;  // owned by the player
    bool starting_bundle_issued = false;
};
REFLECT(Player,
    BASE(object),
    MEMBER(id),
    MEMBER(colour, Editor),
    MEMBER(selected_fobbles),
    MEMBER(timetable, NoNetworking, JsonIgnore),
    MEMBER(timetable_revision, NoNetworking, JsonIgnore),
    MEMBER(saved_camera_pos, NoNetworking, JsonIgnore),
    MEMBER(saved_camera_pos_set, NoNetworking, JsonIgnore),
    MEMBER(username, Editor),
    MEMBER(logged_in, Editor),
    MEMBER(virtual_input, NoNetworking, JsonIgnore),
    MEMBER(task_manager, NoNetworking, JsonIgnore),
    MEMBER(starting_bundle_issued, NoNetworking, JsonIgnore));
