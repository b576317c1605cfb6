#include "game/behaviour/walk_leaf.h"

#include "definitions/logger.h"
#include "game/navigation/unreachable_walk_targets.h"
#include "game/behaviour/worker_local.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/walk_search_budget.h"
#include "game/entity/entity_migration.h"
#include "game/object/records/fobble.h"
#include "game/item/item_hold.h"
#include "game/item/item_store.h"
#include "game/navigation/path_assembly.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/task/task_clock.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lookup.h"

namespace {

using enum BehaviourReturnType;

constexpr f32 STEERING_GAIN = 1000.0f;
constexpr f32 VELOCITY_DAMPING = 15.0f;
constexpr f32 WAYPOINT_ACCELERATION_CUT = 40.0f;
constexpr f32 COASTING_FACTOR = 100.0f;

bool is_haul_kind(const TypeInfo* kind) {
    return kind == type_of<StockpileHaulTask>() || kind == type_of<BuildsiteHaulTask>() ||
           kind == type_of<CraftHaulTask>() || kind == type_of<ExchangeDepositTask>();
}

// The four kinds that first fetch a stack: where their haul state and stack live.
struct Haul_Members {
    HAUL_STATE* haul_state = nullptr;
    item_id itemid = 0;
};

Haul_Members haul_members(Task* task) {
    Haul_Members members;
    visit_task_kind(task, [&]<class Kind>(Kind& haul) {
        if constexpr (std::is_same_v<Kind, StockpileHaulTask> || std::is_same_v<Kind, BuildsiteHaulTask> ||
                      std::is_same_v<Kind, CraftHaulTask> || std::is_same_v<Kind, ExchangeDepositTask>) {
            members.haul_state = &haul.haul_state;
            members.itemid = haul.itemid;
        }
    });
    return members;
}

bool walks_to_location(const TypeInfo* kind) {
    return kind == type_of<WalkTask>() || kind == type_of<BuildTask>() || kind == type_of<CraftTask>() ||
           kind == type_of<SowTask>() || kind == type_of<ReapTask>() || kind == type_of<GatherTask>() ||
           kind == type_of<WoodCutTask>() || kind == type_of<MineOreTask>() || kind == type_of<EatTask>() ||
           kind == type_of<SleepTask>() || kind == type_of<ExchangeWithdrawTask>();
}

struct Target {
    world_tile tile{};
    bool found = false;
};

// The tile of a live stack that lies in a slot, read in one hold of its pool.
Target live_stack_tile(item_id id) {
    Item_Hold hold({id});
    Target target;
    if (!get_item(id)) return target;
    const ItemSlot* slot = get_item_slot(id);
    if (!slot) return target;
    return {slot->pos, true};
}

// Where this walk goes, decided once. A haul's first walk heads for its stack and its second for the
// drop-off; each move of its haul state is published, since the clients show where a haul stands.
Target choose_target(Fobble* fobble, Task* task) {
    if (task->claimed_tool_id != 0) {
        Target target;
        target.found = get_item_pos(task->claimed_tool_id, &target.tile);
        return target;
    }
    if (walks_to_location(task->task_type)) return {task->location, true};
    if (!is_haul_kind(task->task_type)) return {};
    const Haul_Members haul = haul_members(task);
    switch (*haul.haul_state) {
        case HAUL_STATE::START: {
            const Target stack = live_stack_tile(haul.itemid);
            if (!stack.found) return {};
            *haul.haul_state = HAUL_STATE::GRABBING;
            record_task_committed_change(task, CommittedWorldOperation::UPDATE, fobble->entity.id);
            return stack;
        }
        case HAUL_STATE::GRABBING:
            *haul.haul_state = HAUL_STATE::HAULING;
            record_task_committed_change(task, CommittedWorldOperation::UPDATE, fobble->entity.id);
            return {task->location, true};
        case HAUL_STATE::HAULING:
        default:
            return {};
    }
}

void stand_still(Fobble* fobble) {
    fobble->entity.a = {};
    fobble->entity.v = {};
}

BehaviourReturnType arrive(Fobble* fobble, WalkNode* walk) {
    count_arrived_walk();
    stand_still(fobble);
    walk->hascalculatedpath = false;
    walk->hastargetpos = false;
    walk->steering_to_target = false;
    return SUCCESS;
}

// A worker acts on a target only from inside the target's group: next to one of another group it stands
// and waits for migration to register it there. A stored walk has nothing to act on.
bool must_wait_for_migration(const Fobble* fobble, const Task* task, world_tile target) {
    return task->task_type != type_of<WalkTask>() && !walk_interaction_target_is_worker_local(fobble, target);
}

struct Plan {
    Path path;
    world_tile goal{};
    bool found = false;
};

Plan plan_walk(world_tile start, const Task* task, world_tile target, bool* no_group) {
    Plan plan;
    if (task->task_type == type_of<WalkTask>()) {
        PathResult result = find_path(start, target);
        plan.found = result.found;
        plan.path = std::move(result.path);
        plan.goal = target;
        return plan;
    }
    const ChunkGroup* group = get_chunk_group(target);
    if (!group) {
        *no_group = true;
        return plan;
    }
    InteractionPathResult result = find_interaction_path(start, target, group->id, true);
    plan.found = result.found;
    plan.path = std::move(result.path);
    plan.goal = result.reached;
    return plan;
}

// The walk cannot be planned: the task learns that its worker never reached the work, so that it is
// retried rather than cancelled.
BehaviourReturnType fail_walk(Fobble* fobble, Task* task, const WalkNode* walk, world_tile start) {
    log(LOG_WARNING, LOG_TOPIC_TASKS, "walk path failed: fobble=% task=% type=% start=% logical_target=%",
        fobble->entity.id, task->id, task->task_type ? task->task_type->name : std::string_view("null"), start,
        walk->target_tile);
    task->walk_failed = true;
    return FAILURE;
}

}  // namespace

void steer_fobble_toward(Fobble* fobble, vec2 point, f32 dt) {
    Entity& body = fobble->entity;
    const vec2 position = body.p;
    const vec2 direction = fobbles_normalize(point - position, 0.0f, vec2{});
    body.a = direction * STEERING_GAIN - body.v * VELOCITY_DAMPING;
    body.v = body.v + body.a * dt;
    body.p = world_pos(position + body.v * dt);
    note_creature_step(body, type_of<Fobble>(), world_pos(position));
}

BehaviourReturnType tick_walk(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt) {
    if (!fobble || !task) return FAILURE;
    WalkNode* walk = behaviour_node_as<BEHAVIOUR_NODE_TYPE::WALK>(node);
    Entity& body = fobble->entity;

    // 1. What the fobble is seen doing while it walks.
    fobble->state = is_haul_kind(task->task_type) || task->task_type == type_of<ExchangeWithdrawTask>()
                        ? FOBBLE_STATE::HAULING
                        : FOBBLE_STATE::WALKING;

    // 2. The target, once.
    if (!walk->hastargetpos) {
        const Target target = choose_target(fobble, task);
        if (!target.found) return FAILURE;
        walk->target_tile = target.tile;
        walk->hastargetpos = true;
        count_started_walk();
    }

    // 3. A path whose next tile was built on (or whose chunk left READY) is planned again right away.
    if (walk->hascalculatedpath) {
        const world_tile next = fobble->path.empty() ? world_to_tile(world_pos(fobble->target_p)) : fobble->path.back();
        if (!is_traversable(next, &fobble->next_tile_hint)) {
            fobble->path.clear();
            walk->hascalculatedpath = false;
        }
    }

    // 4. The plan. A search that cannot succeed is the dearest of all, so a target that failed a moment
    // ago with nothing changed near it fails again at once; a fobble that used up its failing searches of
    // this second waits for the next; and the group's walkers search within the group's budget per step,
    // waiting in order when it is spent. A waiting fobble stands where it is.
    if (!walk->hascalculatedpath) {
        const world_tile start = world_to_tile(body.p);
        const f64 now = task_clock_now();
        const bool remembers = task->task_type != type_of<WalkTask>();
        if (remembers && walk_target_known_unreachable(walk->target_tile, start, now)) {
            count_skipped_walk_search();
            return fail_walk(fobble, task, walk, start);
        }
        // Off the group threads (tests, tools) there is no step to spread searches over.
        const chunk_group_id group = current_group_thread();
        WalkSearchBudget& budget = walk_search_budget_of(group);
        if (walker_failed_searches_used_up(&budget, body.id, now, WALK_FAILED_SEARCHES_PER_SECOND) ||
            (group != 0 && !may_search_walk_now(&budget, body.id))) {
            stand_still(fobble);
            return RUNNING;
        }
        const s64 tiles_before = navigation_counts_on_this_thread().tile_steps;
        bool no_group = false;
        Plan plan = plan_walk(start, task, walk->target_tile, &no_group);
        if (group != 0) charge_walk_search(&budget, body.id, navigation_counts_on_this_thread().tile_steps - tiles_before);
        if (no_group) return FAILURE;
        count_walk_search(plan.found);
        if (!plan.found) {
            count_walker_failed_search(&budget, body.id, now);
            if (remembers) remember_unreachable_walk_target(walk->target_tile, start, now);
            return fail_walk(fobble, task, walk, start);
        }
        fobble->target_p = tile_to_world_center(plan.goal);
        walk->steering_to_target = false;
        if (plan.goal == start) {
            fobble->path.clear();
            fobble->target_p = body.p;
            walk->hascalculatedpath = true;
            if (must_wait_for_migration(fobble, task, walk->target_tile)) return RUNNING;
            return arrive(fobble, walk);
        }
        plan.path.pop_back();  // the start tile
        fobble->path = std::move(plan.path);
        walk->hascalculatedpath = true;
    }

    // 5. Along the path.
    if (!fobble->path.empty()) {
        fobble->target_p = tile_to_world_center(fobble->path.back());
        const f32 d = distance(body.p, fobble->target_p);
        if (d < WALK_WAYPOINT_RADIUS) {
            fobble->path.pop_back();
            body.a = body.a / WAYPOINT_ACCELERATION_CUT;
            return RUNNING;
        }
        if (!(fobble->target_p == body.p)) steer_fobble_toward(fobble, fobble->target_p, dt);
        return RUNNING;
    }

    // 6. The path used up: coast in, or arrive.
    const f32 d = distance(body.p, fobble->target_p);
    if (d >= WALK_ARRIVAL_RADIUS) {
        if (walk->steering_to_target) {
            steer_fobble_toward(fobble, fobble->target_p, dt);
            return RUNNING;
        }
        const vec2 before = body.p;
        body.v = body.v * (COASTING_FACTOR * dt);
        body.p = world_pos(before + body.v * dt);
        note_creature_step(body, type_of<Fobble>(), world_pos(before));
        // Coasting only slows the fobble down: once it rests short of the point, it would rest there for ever.
        if (distance(before, body.p) < WALK_AT_REST_STEP && distance(body.p, fobble->target_p) >= WALK_ARRIVAL_RADIUS)
            walk->steering_to_target = true;
        return RUNNING;
    }
    if (must_wait_for_migration(fobble, task, walk->target_tile)) {
        stand_still(fobble);
        return RUNNING;
    }
    fobble->target_p = body.p;
    return arrive(fobble, walk);
}
