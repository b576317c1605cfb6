#pragma once

// The animals' wander, walk and graze machine and their per-step update, one rule over cows and pigs: they
// stand idle for 1 to 3 seconds, draw a tile up to ten tiles off, walk there along a tile path, graze and
// stand idle again. A step records an UPDATE only when what clients and the database see of the animal
// changed; the think timer and the path are the animal's own business.
//
// Threads: `update` runs on the thread of the group whose storage holds the animal. It changes only that
// animal and its group's journal, draws from its thread's generator, and reads chunks of any group (a wander
// target lies up to ten tiles off, perhaps across a border) only through the walk rule and the tile search,
// which the rule beside `ChunkGroup` lets any group read.

#include "game/object/records/animals.h"
#include "game/entity/entity_spawn.h"

// Steering: a pull of 1000 towards the waypoint against a drag of 15 per unit of velocity, a top speed of
// about 66.7 units a second.
inline constexpr f32 ANIMAL_STEERING_PULL = 1000.0f;
inline constexpr f32 ANIMAL_STEERING_DRAG = 15.0f;
// A waypoint counts as reached within this distance; the walk ends within the settling distance.
inline constexpr f32 ANIMAL_WAYPOINT_REACHED = 0.2f;
inline constexpr f32 ANIMAL_SETTLING_DISTANCE = 0.1f;
// Below this speed, in units a second, a walk without a path is over wherever the animal stands.
inline constexpr f32 ANIMAL_RESTING_SPEED = 0.01f;
inline constexpr f32 ANIMAL_GRAZING_TIME = 5.0f;
// A wander target lies up to this many tiles off on each axis.
inline constexpr f32 ANIMAL_WANDER_TILES = 10.0f;

// What of an animal is published (clients, database): the entity header's published fields, then
// `target_p`, `state`, `eatingspeed` and `eatingtimer`. Taken before a step and compared
// after it, so that the step runs in place and copies no path.
struct AnimalDomainState {
    EntityDomainFields entity;
    world_pos target_p{};
    u8 state = 0;
    f32 eatingspeed = 0;
    f32 eatingtimer = 0;
};

template <Generated_Entity_Kind Kind>
AnimalDomainState animal_domain_state(const Kind& animal) {
    return {entity_domain_fields(animal.entity), animal.target_p, static_cast<u8>(animal.state), animal.eatingspeed,
            animal.eatingtimer};
}

// Floats compare exactly.
bool animal_domain_state_differs(const AnimalDomainState& before, const AnimalDomainState& after);

// Whether the two states differ at most in the values that drift with every step of a walk or a meal:
// position, velocity, acceleration, walk target and meal timer. Its changes are recorded as such
// (`CommittedWorldChange::continuous_only`), so that the row of a walking animal may wait.
bool animal_step_only_drifted(const AnimalDomainState& before, const AnimalDomainState& after);

bool cow_domain_state_changed(const Cow& before, const Cow& after);
bool pig_domain_state_changed(const Pig& before, const Pig& after);

// One random value in [0, 1] from the running thread's generator: the low 24 bits over 16777215.
f32 animal_random_draw();

// The machine alone, changing the animal in place.
void update_cow_state(Cow* cow, f32 dt);
void update_pig_state(Pig* pig, f32 dt);

// One step with its publication: a changed domain state records an UPDATE in the animal's journal; a
// refused record stops the process ("cow update publication failed entity=%", "pig ...").
void update(Cow* cow, f32 dt);
void update(Pig* pig, f32 dt);

// The update-table forms of `update`: the group step hands over the stored record's header.
void update_cow_entity(Entity* cow, f32 dt);
void update_pig_entity(Entity* pig, f32 dt);

// Fills the cow and pig entries of the group step's update table (start-up, before any group steps).
struct ChunkGroupUpdateTable;
void install_animal_updates(ChunkGroupUpdateTable* table);

// `spawn_entity` of the kind.
EntitySpawnResult spawn_cow(player_id owner, world_pos pos);
EntitySpawnResult spawn_pig(player_id owner, world_pos pos);
