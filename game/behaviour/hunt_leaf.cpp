/*
 * Runs one tick of a hunt: the prey is resolved into a `Prey` snapshot, then distance and chunk
 * groups choose between striking and chasing. Striking writes through the live record, so it is
 * entered only when the snapshot carries one, while chasing needs just the prey's tile. What lasts
 * between ticks sits in the AttackNode (both timers, the last target tile, the path's endpoint)
 * and in the fobble's path, whose next tile is at the back.
 */
#include "game/behaviour/hunt_leaf.h"

#include "definitions/logger.h"
#include "game/navigation/unreachable_walk_targets.h"
#include "game/behaviour/walk_leaf.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/walk_search_budget.h"
#include "game/chunk/world_shared_hold.h"
#include "game/economy/economy_ledger.h"
#include "game/object/records/animals.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/entity/huntable.h"
#include "game/item/item_spawn.h"
#include "game/navigation/path_assembly.h"
#include "game/navigation/tile_search.h"
#include "game/object/type_info.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/task/task_clock.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lookup.h"

#include <algorithm>

namespace {

using enum BehaviourReturnType;

// What the leaf knows of its prey this tick: the live record when this thread may touch it, else the view's
// copy.
struct Prey {
    Entity* live = nullptr;  // null when read from the view
    entity_id id = 0;
    const TypeInfo* kind = nullptr;
    world_pos p{};
    s32 health = 0;
    chunk_group_id group = 0;  // where its id is registered; 0 when it is not
    // Still false after every early return of `look_up_prey`, so this one flag also tells
    // `tick_attack` that the prey is gone.
    bool huntable = false;
};

// The group is looked up first because it decides which source may be read. A missing group, view
// entry or entity returns the snapshot as far as it was filled.
Prey look_up_prey(entity_id id) {
    Prey prey;
    prey.id = id;
    chunk_group_id group = 0;
    if (!find_entity_chunk_group_id(id, &group)) return prey;
    prey.group = group;
    // Another group's entity belongs to another thread, so only the view's copy is read here.
    // `live` stays null on this path, which later rules out a strike.
    if (on_group_thread() && group != current_group_thread()) {
        const CreatureViewEntry* entry = find_creature_in_view(id);
        if (!entry) return prey;
        prey.kind = entry->kind;
        prey.p = entry->p;
        prey.health = entry->health;
        prey.huntable = is_huntable_view_entry(entry);
        return prey;
    }
    Entity* entity = get_entity(id);
    if (!entity) return prey;
    prey.live = entity;
    prey.kind = entity->entity_type;
    prey.p = entity->p;
    prey.health = entity->health;
    prey.huntable = is_huntable_entity(entity);
    return prey;
}

// Needs `prey.live`, which the group test in `tick_attack` guarantees. The meat is spawned before
// the prey is touched, so a refused spawn has nothing to undo.
BehaviourReturnType kill(Fobble* fobble, Prey& prey, world_tile prey_tile, const HuntTask* hunt) {
    (void)fobble;
    // Every kind other than Cow gets the pig's amount, so a further huntable kind needs a case of
    // its own here.
    const s64 count = prey.kind == type_of<Cow>() ? COW_RAW_MEAT : PIG_RAW_MEAT;
    World_Shared_Hold hold;
    const ItemSpawnResult spawn = spawn_raw_meat(prey_tile, count, hunt->task.owner_id);
    if (!spawn.ok) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS, "hunt.loot failed target=% type=% count=% error=%", prey.id,
            type_display_name(prey.kind), count, static_cast<u32>(spawn.error));
        return RUNNING;
    }
    const bool item_recorded = record_item_spawn_committed_change(spawn);
    EconomicProductionEvent event;
    event.producer_id = hunt->task.owner_id;
    event.game_created = -1.0;
    event.location = prey_tile;
    event.kind = ECONOMIC_PRODUCTION_KIND::HUNTING;
    event.source_id = prey.id;
    add_production_event_line(&event, type_of<RawMeat>(), count, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    const bool event_recorded = record_economic_production_event(get_chunk_group(prey_tile), event) != 0;
    Entity* body = prey.live;
    body->health = 0;
    // DESTROYED is or-ed in, so the other state bits survive, and it is set before the DESTROY
    // change is recorded.
    body->lifecycle_state =
        static_cast<ENTITY_STATE>(static_cast<u8>(body->lifecycle_state) | static_cast<u8>(ENTITY_STATE::DESTROYED));
    const bool prey_recorded = record_entity_committed_change(body, CommittedWorldOperation::DESTROY);
    // By now the meat exists and the prey is marked destroyed. With no way back to a consistent
    // world, a failed record stops the program.
    if (!item_recorded || !event_recorded || !prey_recorded)
        fatal_assertion("Hunt completion commit publication failed target=% stack=%", prey.id, spawn.id);
    return SUCCESS;
}

BehaviourReturnType strike(Fobble* fobble, AttackNode* attack, Prey& prey, world_tile prey_tile, const HuntTask* hunt,
                           f32 dt) {
    fobble->entity.a = {};
    fobble->entity.v = {};
    attack->attack_timer += dt;
    if (attack->attack_timer < ATTACK_STRIKE_INTERVAL) return RUNNING;
    // Subtracting instead of zeroing keeps the rhythm: with dt 0.4 the timer reads 0.4, 0.8, 1.2,
    // strikes and keeps 0.2. One tick lands at most one blow, however long dt is.
    attack->attack_timer -= ATTACK_STRIKE_INTERVAL;
    // A prey at 60 goes to 35, then 10, then is clamped to 0. The zero is not written here but
    // left to `kill`, so a refused spawn leaves the prey at 10.
    const s32 health = std::max(0, prey.health - ATTACK_STRIKE_DAMAGE);
    if (health > 0) {
        prey.live->health = health;
        record_entity_committed_change(prey.live, CommittedWorldOperation::UPDATE);
        return RUNNING;
    }
    return kill(fobble, prey, prey_tile, hunt);
}

// Keeps or replaces the path, then moves one step along it. It fails when the prey's tile has no
// group, the target is remembered as unreachable or the search finds nothing.
BehaviourReturnType chase(Fobble* fobble, AttackNode* attack, world_tile prey_tile, const HuntTask* hunt, f32 dt) {
    Entity& body = fobble->entity;
    attack->attack_timer = 0;
    attack->repath_timer -= dt;
    if (attack->hascalculatedpath) {
        // Once the path is used up, the fobble is still walking to the endpoint, so that tile is
        // tested instead.
        const world_tile next = fobble->path.empty() ? attack->path_endpoint : fobble->path.back();
        if (!is_traversable(next)) {
            fobble->path.clear();
            attack->hascalculatedpath = false;
            attack->repath_timer = 0;
        }
    }
    // The last target tile and the timer are renewed only by a successful plan, so a chaser held
    // back by the budget asks again on the next tick.
    if (!attack->hascalculatedpath || attack->last_target_tile != prey_tile || attack->repath_timer <= 0) {
        const world_tile start = world_to_tile(body.p);
        const ChunkGroup* group = get_chunk_group(prey_tile);
        if (!group) return FAILURE;
        const auto fail = [&] {
            log(LOG_WARNING, LOG_TOPIC_TASKS, "hunt path failed: fobble=% task=% target=% start=% target_tile=%",
                body.id, hunt->task.id, hunt->target, start, prey_tile);
            return FAILURE;
        };
        // A chase plans as a walk does: a tile where the search just failed fails again without a search,
        // and the searches share the worker's pace of failures and the group's budget per step. A chaser
        // held back keeps to the path it has, or stands.
        const f64 now = task_clock_now();
        if (walk_target_known_unreachable(prey_tile, start, now)) return fail();
        const chunk_group_id own_group = current_group_thread();
        WalkSearchBudget& budget = walk_search_budget_of(own_group);
        // The walker's own pace applies on every thread, the group's budget only when there is a
        // current group. The charge after the search follows the same condition.
        if (walker_failed_searches_used_up(&budget, body.id, now, WALK_FAILED_SEARCHES_PER_SECOND) ||
            (own_group != 0 && !may_search_walk_now(&budget, body.id))) {
            if (!attack->hascalculatedpath) {
                body.a = {};
                body.v = {};
                return RUNNING;
            }
        } else {
            // The thread's running total is read before and after, and the difference is this
            // search's cost: 1200 before and 1550 after charge 350.
            const s64 tiles_before = navigation_counts_on_this_thread().tile_steps;
            InteractionPathResult plan = find_interaction_path(start, prey_tile, group->id, false);
            // Charged before the result is looked at, so a failed search is paid for too.
            if (own_group != 0)
                charge_walk_search(&budget, body.id, navigation_counts_on_this_thread().tile_steps - tiles_before);
            if (!plan.found) {
                count_walker_failed_search(&budget, body.id, now);
                remember_unreachable_walk_target(prey_tile, start, now);
                return fail();
            }
            fobble->path = std::move(plan.path);
            // The path is stored goal first: for a walk A, B, C it holds C, B, A, and dropping A
            // leaves B as the next tile.
            if (!fobble->path.empty()) fobble->path.pop_back();  // the start
            attack->hascalculatedpath = true;
            attack->last_target_tile = prey_tile;
            // Kept apart from the path, which empties as tiles are popped, so the last stretch
            // still has a destination.
            attack->path_endpoint = plan.reached;
            attack->repath_timer = ATTACK_REPLAN_INTERVAL;
        }
    }
    // Chosen anew, since a replan above may have replaced the path.
    const world_tile next = fobble->path.empty() ? attack->path_endpoint : fobble->path.back();
    const vec2 point = tile_to_world_center(next);
    fobble->target_p = point;
    const f32 d = distance(vec2(body.p), point);
    // Reaching a waypoint spends the tick: the tile is popped and acceleration cut to a fortieth
    // (80 becomes 2), and steering resumes next tick. At the endpoint nothing is left to pop, and
    // the leaf keeps running until the prey is in range or a replan is due.
    if (d < WALK_WAYPOINT_RADIUS) {
        if (!fobble->path.empty()) fobble->path.pop_back();
        body.a = body.a / 40.0f;
        return RUNNING;
    }
    if (point != vec2(body.p)) {
        steer_fobble_toward(fobble, point, dt);
        record_entity_committed_change(&body, CommittedWorldOperation::UPDATE);
    }
    return RUNNING;
}

}  // namespace

// HUNTING is set only after the prey has passed the huntable test, so a failed tick leaves the
// fobble's state alone.
BehaviourReturnType tick_attack(Fobble* fobble, BehaviourNode* node, Task* task, f32 dt) {
    if (!fobble || !task || task->task_type != type_of<HuntTask>()) return FAILURE;
    const HuntTask* hunt = task_as<HuntTask>(task);
    AttackNode* attack = behaviour_node_as<BEHAVIOUR_NODE_TYPE::ATTACK>(node);
    Prey prey = look_up_prey(hunt->target);
    if (!prey.huntable) return FAILURE;
    fobble->state = FOBBLE_STATE::HUNTING;
    const world_tile prey_tile = world_to_tile(prey.p);
    const f32 d = distance(vec2(fobble->entity.p), vec2(prey.p));
    chunk_group_id fobble_group = 0;
    const ChunkGroup* tile_group = get_chunk_group(prey_tile);
    // The tile's group counts as well as the prey's, because the meat is spawned on that tile and
    // the production event recorded in its group. A prey 30 units away across a group border is
    // therefore chased, not struck.
    const bool same_group = prey.live && find_entity_chunk_group_id(fobble->entity.id, &fobble_group) &&
                            prey.group != 0 && fobble_group == prey.group && tile_group && tile_group->id == prey.group;
    if (d <= ATTACK_STRIKE_RANGE && same_group) return strike(fobble, attack, prey, prey_tile, hunt, dt);
    return chase(fobble, attack, prey_tile, hunt, dt);
}
