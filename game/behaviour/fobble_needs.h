#pragma once

// A fobble's body: its set-up with health, hunger and a name, the damage it can take, the hunger that falls
// with game time, the starvation that follows, and the death it ends in. Also the search for the fobble
// nearest a tile.
//
// Hunger falls by 1/360 a game second (100 to 0 in 36 000 game seconds, ten real minutes at rate 1);
// starving, a fobble piles up 1/12 a game second and loses each whole point of it as health. A stopped
// clock (rate 0) or a step of 0 or less freezes both.
//
// A death puts down everything the fobble carries (its held tool too) on the ground under it, makes it
// DESTROYED, cancels its task's tree without any seek (no fobble may be handed work in the middle of it,
// least of all the dying one), frees its behaviour tree and records its DESTROY, all in one shared-state
// hold, so that no other group sees it half dead.
//
// Threads: `update_fobble_hunger` and `apply_entity_damage` run on the thread of the creature's own group
// (or the main thread). The hunger step takes no hold; a death takes the shared-state hold and so runs
// outside it. `get_closest_fobble` reads one group's storage directly: the main thread only (checked).

#include "engine/math/vec2l.h"
#include "game/object/records/fobble.h"

// Per game second.
inline constexpr f32 FOBBLE_HUNGER_PER_GAME_SECOND = 0.0027777778f;
inline constexpr f32 FOBBLE_STARVATION_PER_GAME_SECOND = 0.083333336f;
inline constexpr f32 FOBBLE_SATED_HUNGER = 100.0f;
inline constexpr s32 FOBBLE_STARTING_HEALTH = 100;

// Sets up a fobble record directly: its identity (live, revision 1), health 100, hunger 100 and a name from
// the table. Spawning starts from the default object instead.
void init(Fobble* fobble, entity_id id, player_id owner, world_pos p);

// Every member 1.
void init_ability_defaults(Ability* abilities);

// With an amount above 0, lowers the creature's health by it (never below 0) and answers whether the
// creature is dead (health 0); otherwise changes nothing and answers false. False for null.
bool apply_entity_damage(Entity* creature, s32 amount);

// One step of hunger and starvation, dt in real seconds. True when the fobble changed and still lives, so
// that the caller publishes it; false when nothing changed, for a DESTROYED fobble, and after a death (which
// publishes itself).
bool update_fobble_hunger(Fobble* fobble, f32 dt);

// The death of starvation, as described above. A `taskid` naming no task cancels nothing.
void fobble_die_of_starvation(Fobble* fobble);

// The fobble of the tile's group nearest the tile's corner (its fobbles in storage order, the first of equal
// distances winning, none left out for its owner, state or lifecycle); null for an unloaded tile or a group
// without fobbles.
Fobble* get_closest_fobble(world_tile tile);
