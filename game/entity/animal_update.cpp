#include "game/entity/animal_update.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_migration.h"
#include "game/navigation/tile_search.h"
#include "game/entity/entity_committed_change_recorders.h"

#include <utility>

namespace {

template <class State>
constexpr State animal_state(u8 code) {
    return static_cast<State>(code);
}

enum : u8 { NONE = 0, IDLE = 1, WALKING = 2, EATING = 3 };

template <Generated_Entity_Kind Kind>
u8 state_code(const Kind& animal) {
    return static_cast<u8>(animal.state);
}

template <Generated_Entity_Kind Kind>
void set_state(Kind* animal, u8 code) {
    animal->state = animal_state<decltype(animal->state)>(code);
}

// The path's storage goes too: an animal keeps no buffer it is not walking along.
void release_path(std::vector<world_tile>* path) { std::vector<world_tile>().swap(*path); }

// Motion stops where the animal stands and that spot becomes its target.
template <Generated_Entity_Kind Kind>
void stop_here(Kind* animal, u8 next_state) {
    animal->entity.a = {};
    animal->entity.v = {};
    animal->target_p = animal->entity.p;
    set_state(animal, next_state);
}

template <Generated_Entity_Kind Kind>
void step_idle(Kind* animal, f32 dt) {
    if (animal->wander_think_timer < 0.0f) {
        animal->wander_think_timer = 1.0f + 2.0f * animal_random_draw();
        return;
    }
    animal->wander_think_timer -= dt;
    if (animal->wander_think_timer > 0.0f) return;

    animal->wander_think_timer = 1.0f + 2.0f * animal_random_draw();
    const f32 span = 2.0f * ANIMAL_WANDER_TILES;
    const f32 tile = static_cast<f32>(TILE_SIZE);
    const f32 dx = (animal_random_draw() * span - ANIMAL_WANDER_TILES) * tile;
    const f32 dy = (animal_random_draw() * span - ANIMAL_WANDER_TILES) * tile;
    const world_tile from = world_to_tile(animal->entity.p);
    const world_tile to = world_to_tile(world_pos(animal->entity.p + make_vec2(dx, dy)));
    if (from == to || !is_traversable(to)) return;

    PathResult found = a_star(from, to);
    if (found.found) {
        animal->path = std::move(found.path);
        animal->path.pop_back();  // the tile it stands on
    }
    // A target the search could not reach (another chunk, walled off) still starts a walk: without a path
    // it ends where the animal stands, and it grazes there.
    set_state(animal, WALKING);
}

template <Generated_Entity_Kind Kind>
void step_walking(Kind* animal, f32 dt) {
    Entity& e = animal->entity;
    const world_tile next = animal->path.empty() ? world_to_tile(animal->target_p) : animal->path.back();
    if (!is_traversable(next, &animal->next_tile_hint)) {
        release_path(&animal->path);
        stop_here(animal, IDLE);
        return;
    }

    if (!animal->path.empty()) {
        // The tile's centre: its corner is shared by four tiles, and settling near it could leave the animal
        // on a neighbour it cannot plan from (water), where it would stand for ever.
        const world_pos waypoint = tile_to_world_center(animal->path.back());
        if (!vec2_equals(animal->target_p, waypoint)) animal->target_p = waypoint;
        if (distance(e.p, animal->target_p) < ANIMAL_WAYPOINT_REACHED) {
            animal->path.pop_back();
            e.a = e.a / 40.0f;
            return;
        }
        const vec2 dir = fobbles_normalize(animal->target_p - e.p, 0.0f, vec2{});
        e.a = dir * ANIMAL_STEERING_PULL - e.v * ANIMAL_STEERING_DRAG;
        e.v = e.v + e.a * dt;
        const world_pos before = e.p;
        e.p = world_pos(e.p + e.v * dt);
        note_creature_step(e, type_of<Kind>(), before);
        return;
    }

    // Without a path nothing steers: the animal coasts to a stop. Where it comes to rest (an earlier stop, a
    // restored walk, a plan that failed before any rest) is where the walk ends.
    if (distance(e.p, animal->target_p) < ANIMAL_SETTLING_DISTANCE || length(e.v) < ANIMAL_RESTING_SPEED) {
        stop_here(animal, EATING);
        return;
    }
    e.v = e.v * (100.0f * dt);
    const world_pos before = e.p;
    e.p = world_pos(e.p + e.v * dt);
    note_creature_step(e, type_of<Kind>(), before);
}

template <Generated_Entity_Kind Kind>
void step_eating(Kind* animal, f32 dt) {
    animal->eatingtimer -= animal->eatingspeed * dt;
    if (animal->eatingtimer <= 0.0f) {
        animal->eatingtimer = ANIMAL_GRAZING_TIME;
        set_state(animal, IDLE);
    }
}

template <Generated_Entity_Kind Kind>
void update_animal_state(Kind* animal, f32 dt) {
    switch (state_code(*animal)) {
        case IDLE: step_idle(animal, dt); break;
        case WALKING: step_walking(animal, dt); break;
        case EATING: step_eating(animal, dt); break;
        default: break;
    }
}

template <Generated_Entity_Kind Kind>
void update_animal(Kind* animal, f32 dt, const char* refused) {
    const AnimalDomainState before = animal_domain_state(*animal);
    update_animal_state(animal, dt);
    const AnimalDomainState after = animal_domain_state(*animal);
    if (!animal_domain_state_differs(before, after)) return;
    if (!record_entity_committed_change(&animal->entity, CommittedWorldOperation::UPDATE,
                                        animal_step_only_drifted(before, after)))
        fatal_assertion(refused, animal->entity.id);
}

}  // namespace

bool animal_domain_state_differs(const AnimalDomainState& before, const AnimalDomainState& after) {
    return entity_domain_fields_differ(before.entity, after.entity) ||
           !vec2_equals(before.target_p, after.target_p) || before.state != after.state ||
           before.eatingspeed < after.eatingspeed || before.eatingspeed > after.eatingspeed ||
           before.eatingtimer < after.eatingtimer || before.eatingtimer > after.eatingtimer;
}

bool animal_step_only_drifted(const AnimalDomainState& before, const AnimalDomainState& after) {
    // The drifting values taken over from after: whatever else differs, a member added later included, is
    // more than a drift.
    AnimalDomainState drifted = before;
    drifted.entity.p = after.entity.p;
    drifted.entity.v = after.entity.v;
    drifted.entity.a = after.entity.a;
    drifted.target_p = after.target_p;
    drifted.eatingtimer = after.eatingtimer;
    return !animal_domain_state_differs(drifted, after);
}

bool cow_domain_state_changed(const Cow& before, const Cow& after) {
    return animal_domain_state_differs(animal_domain_state(before), animal_domain_state(after));
}

bool pig_domain_state_changed(const Pig& before, const Pig& after) {
    return animal_domain_state_differs(animal_domain_state(before), animal_domain_state(after));
}

f32 animal_random_draw() {
    return static_cast<f32>(static_cast<f64>(thread_random_u64() & 0xFFFFFFull) / 16777215.0);
}

void update_cow_state(Cow* cow, f32 dt) { update_animal_state(cow, dt); }
void update_pig_state(Pig* pig, f32 dt) { update_animal_state(pig, dt); }

void update(Cow* cow, f32 dt) { update_animal(cow, dt, "cow update publication failed entity=%"); }
void update(Pig* pig, f32 dt) { update_animal(pig, dt, "pig update publication failed entity=%"); }

// The group step hands out only kinds it found in the kind's own array, so the header is a whole record.
void update_cow_entity(Entity* cow, f32 dt) { update(reinterpret_cast<Cow*>(cow), dt); }
void update_pig_entity(Entity* pig, f32 dt) { update(reinterpret_cast<Pig*>(pig), dt); }

void install_animal_updates(ChunkGroupUpdateTable* table) {
    table->entities[static_cast<std::size_t>(entity_type_code(type_of<Cow>())) - 1] = update_cow_entity;
    table->entities[static_cast<std::size_t>(entity_type_code(type_of<Pig>())) - 1] = update_pig_entity;
}

EntitySpawnResult spawn_cow(player_id owner, world_pos pos) { return spawn_entity<Cow>(owner, pos); }
EntitySpawnResult spawn_pig(player_id owner, world_pos pos) { return spawn_entity<Pig>(owner, pos); }
