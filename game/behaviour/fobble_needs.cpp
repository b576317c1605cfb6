/*
 * Sets up a fobble's body, wears it down with game time and ends its life when starvation has used
 * up its health. A hunger step turns real time into game time, lowers hunger first and, once that
 * is 0, gathers starvation into whole points that go through the shared damage function. When that
 * function reports a death, the death routine takes over and records the end itself, so the caller
 * publishes only on true. The nearest-fobble search stands apart from this and only reads a
 * group's storage.
 */
#include "game/behaviour/fobble_needs.h"

#include "definitions/logger.h"
#include "game/behaviour/fobble_behaviour.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/entity_spawn.h"
#include "game/entity/fobble_names.h"
#include "game/item/item_transfer.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/task/task_cancel.h"
#include "game/task/task_lookup.h"
#include "game/task/timetable_services.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Everything the fobble carries goes to the ground under it, its held tool too. A stack the ground refuses
// stays where it is (and is published by the drop as released); the next one is tried all the same.
void put_down_everything(Fobble* fobble) {
    // The ids are copied out first, because a drop takes its stack out of the very slots this loop
    // would be walking.
    std::vector<item_id> carried;
    carried.reserve(fobble->entity.item_slots.slots.size());
    for (const ItemSlot& slot : fobble->entity.item_slots.slots)
        if (slot.stack_id != 0) carried.push_back(slot.stack_id);
    const world_tile tile = world_to_tile(fobble->entity.p);
    for (item_id id : carried) {
        if (!drop_entity_item_to_world(id, tile))
            log(LOG_WARNING, LOG_TOPIC_TASKS, "fobble id=% could not put down stack=% at %", fobble->entity.id, id, tile);
    }
    fobble->equipped_tool_id = 0;
}

}  // namespace

void init(Fobble* fobble, entity_id id, player_id owner, world_pos p) {
    if (!fobble) return;
    init_entity_identity(&fobble->entity, id, owner, p);
    fobble->entity.health = FOBBLE_STARTING_HEALTH;
    fobble->hunger = FOBBLE_SATED_HUNGER;
    fobble->name = generate_fobble_name();
}

void init_ability_defaults(Ability* abilities) {
    if (!abilities) return;
    *abilities = Ability{.attack = 1, .defence = 1, .crafting = 1, .building = 1, .woodcutting = 1, .mining = 1,
                         .agility = 1};
}

bool apply_entity_damage(Entity* creature, s32 amount) {
    if (!creature || amount <= 0) return false;
    // Clamped at 0: health 5 with damage 8 ends at 0, not -3, and the answer is true.
    creature->health = std::max<s32>(0, creature->health - amount);
    return creature->health <= 0;
}

bool update_fobble_hunger(Fobble* fobble, f32 dt) {
    if (!fobble || entity_is_destroyed(fobble->entity)) return false;
    const f32 gd = authoritative_game_delta(dt);
    bool changed = false;
    if (fobble->hunger > 0.0f && gd > 0.0f) {
        fobble->hunger = std::max(0.0f, fobble->hunger - gd * FOBBLE_HUNGER_PER_GAME_SECOND);
        changed = true;
    }
    // Any hunger above 0 wipes the starvation gathered so far, so a fobble that eats and starves
    // again starts from zero.
    if (fobble->hunger > 0.0f) {
        fobble->starvation_accum = 0.0f;
        return changed;
    }
    if (!(gd > 0.0f)) return changed;
    fobble->starvation_accum += gd * FOBBLE_STARVATION_PER_GAME_SECOND;
    if (fobble->starvation_accum < 1.0f) return changed;
    // Only whole points become damage and the fraction waits for later steps: 18 game seconds from
    // an empty accumulator give 1.5, which costs 1 health and leaves 0.5. Truncating without
    // keeping the rest would lose damage on short steps.
    const f32 whole = std::trunc(fobble->starvation_accum);
    fobble->starvation_accum -= whole;
    if (!apply_entity_damage(&fobble->entity, static_cast<s32>(whole))) return true;
    fobble_die_of_starvation(fobble);
    return false;
}

void fobble_die_of_starvation(Fobble* fobble) {
    if (!fobble) return;
    const entity_id id = fobble->entity.id;
    World_Shared_Hold hold;
    log(LOG_WARNING, LOG_TOPIC_TASKS, "fobble id=% starved to death", id);
    put_down_everything(fobble);
    // DESTROYED first: the cancellation then finds no live fobble to release, to put down for or to record.
    fobble->entity.lifecycle_state =
        static_cast<ENTITY_STATE>(static_cast<u8>(fobble->entity.lifecycle_state) | static_cast<u8>(ENTITY_STATE::DESTROYED));
    // The id is saved before the fobble's own fields are cleared, since the cancellation below
    // still has to find the task by it.
    const task_id held = fobble->taskid;
    fobble->assigned = false;
    fobble->taskid = 0;
    if (held != 0) task_cancel_for_dying_fobble(get_task(held), "fobble starved", id);
    free_fobble_behaviour(fobble);
    if (!record_entity_committed_change(&fobble->entity, CommittedWorldOperation::DESTROY))
        fatal_assertion("fobble starvation death publication failed fobble=%", id);
}

Fobble* get_closest_fobble(world_tile tile) {
    require_off_group_threads("closest fobble search");
    ChunkGroup* group = get_chunk_group(tile);
    if (!group) return nullptr;
    const world_pos corner = tile_to_world(tile);
    Fobble* best = nullptr;
    f32 best_distance = 3.4028235e38f;
    bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](Fobble& fobble) {
        const f32 d = distance(fobble.entity.p, corner);
        if (d < best_distance) {
            best_distance = d;
            best = &fobble;
        }
    });
    return best;
}
