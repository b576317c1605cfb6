#pragma once

// The family base of the task kinds: every task kind embeds a `Task` as its first member `task`.

#include "engine/math/vec2l.h"
#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/records/item.h"
#include "game/object/ids.h"
#include "game/object/object.h"

#include <vector>

enum class TASK_STATE : u8 { NONE = 0, QUEUED = 1, ASSIGNED = 2, RUNNING = 3, COMPLETED = 4, CANCELLED = 5 };
REFLECT_ENUM(TASK_STATE, NONE, QUEUED, ASSIGNED, RUNNING, COMPLETED, CANCELLED);

enum class HAUL_STATE : u8 { START = 0, GRABBING = 1, HAULING = 2 };
REFLECT_ENUM(HAUL_STATE, START, GRABBING, HAULING);

enum class TASK_TOOL_REQUIREMENT : u8 { NONE = 0, OPTIONAL = 1, REQUIRED = 2 };
REFLECT_ENUM(TASK_TOOL_REQUIREMENT, NONE, OPTIONAL, REQUIRED);

// The tool a task's work wants.
struct TaskToolSpec {
    TOOL_ACTION action = TOOL_ACTION::NONE;
    TASK_TOOL_REQUIREMENT requirement = TASK_TOOL_REQUIREMENT::NONE;
    s32 minimum_power = 0;
};
REFLECT(TaskToolSpec, MEMBER(action), MEMBER(requirement), MEMBER(minimum_power));

// The fobble named may not take the task before `retry_at` (monotonic seconds since start-up).
struct TaskAssignmentRetry {
    entity_id fobble_id = 0;  // 0: free slot
    f64 retry_at = 0;
};
REFLECT(TaskAssignmentRetry, MEMBER(fobble_id), MEMBER(retry_at));

inline constexpr int TASK_ASSIGNMENT_RETRY_SLOTS = 8;

struct Task {
    Object object{type_of<Task>()};
    const TypeInfo* task_type = nullptr;  // the concrete kind; set only by a kind's initialiser
    task_id id = 0;
    player_id owner_id = 0;
    task_id parent_id = 0;            // 0 for a root
    entity_id assigned_fobble_id = 0;  // 0 when none
    TASK_STATE state = TASK_STATE::NONE;
    u64 revision = 0;
    std::vector<task_id> children{};
    world_tile location{};
    TaskToolSpec tool{};
    item_id claimed_tool_id = 0;
    bool walk_failed = false;
    f64 next_assignment_attempt_time = 0;
    TaskAssignmentRetry assignment_retries[TASK_ASSIGNMENT_RETRY_SLOTS]{};
    // The seeks' memo of whether the location is a remembered unreachable target for every worker, with the
    // stamp it was taken at (game/navigation/unreachable_walk_targets.h); kept in memory only, under the
    // shared-state hold. `unreachable_until` > 0: unreachable until then.
    u64 unreachable_stamp_table = 0;
    u64 unreachable_stamp_walk_rule = 0;
    f64 unreachable_until = 0;
};
REFLECT(Task,
    BASE(object),
    MEMBER(task_type, JsonIgnore),
    MEMBER(id),
    MEMBER(owner_id),
    MEMBER(parent_id),
    MEMBER(assigned_fobble_id),
    MEMBER(state),
    MEMBER(revision, NoNetworking, JsonIgnore),
    MEMBER(children),
    MEMBER(location),
    MEMBER(tool, NoNetworking, JsonIgnore),
    MEMBER(claimed_tool_id, NoNetworking, JsonIgnore),
    MEMBER(walk_failed, NoNetworking, JsonIgnore),
    MEMBER(next_assignment_attempt_time, NoNetworking, JsonIgnore),
    MEMBER(assignment_retries, NoNetworking, JsonIgnore));
