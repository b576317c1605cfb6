#include "game/entity/entity_committed_change_recorders.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/stepped_creature.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/entity.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/item/item_store.h"

#include <optional>

namespace {

using enum CommittedWorldOperation;

bool carried_slot_off_tile(const Entity& entity) {
    if (entity.item_slots.slots.empty()) return false;
    const world_tile tile = world_to_tile(entity.p);
    for (const ItemSlot& slot : entity.item_slots.slots)
        if (!(slot.pos == tile)) return true;
    return false;
}

}  // namespace

s64 synchronize_authoritative_entity_item_positions(Entity* entity) {
    if (!entity) return 0;
    World_Shared_Hold hold;
    const world_tile tile = world_to_tile(entity->p);
    s64 published = 0;
    for (ItemSlot& slot : entity->item_slots.slots) {
        if (slot.pos == tile) continue;
        slot.pos = tile;
        ItemStack* stack = slot_get_stack(&slot);
        if (!stack) continue;
        bump_item_stack_revision(stack);
        if (!record_item_committed_change(stack, UPDATE))
            fatal_assertion("entity-owned item position publication failed entity=% stack=%", entity->id, stack->id);
        published += 1;
    }
    return published;
}

bool record_entity_committed_change(Entity* entity, CommittedWorldOperation operation, bool continuous_only) {
    if (!entity || operation == NONE) return false;
    // A group thread changes only its own creatures; an effect on another group's goes through the queue of
    // game/entity/creature_effects.h. Every change of a creature is recorded, so the check sits here.
    // Walking and grazing animals record every step: their group is found once for the check and the
    // journal both, and for the creature the group step has in hand it is that step's group, which holds it.
    chunk_group_id holder = 0;
    const Stepped_Creature& stepped = stepped_creature();
    const bool in_hand = stepped.record == entity && stepped.group != 0;
    if (in_hand) holder = stepped.group;
    const bool found = in_hand || find_entity_chunk_group_id(entity->id, &holder);
    if (on_group_thread() && found) require_own_group(holder, "recording a creature");
    // A carried stack that must follow the creature to a new tile may sit in another group's pool, which that
    // group's thread may grow meanwhile, and a creature outside every group records into the host journal:
    // both are shared between the groups, so only then does the publication take the shared-state hold (the
    // rule beside `ChunkGroup`). Otherwise it touches the creature and its own group's journal alone, and the
    // groups' walking and grazing animals do not queue on one mutex every step. The slots' tiles are read
    // without the hold: only the creature's own group changes them.
    CommittedChangeJournal* journal = committed_change_journal_of_group(entity->id != 0 && found, holder);
    const bool follow = operation != DESTROY && carried_slot_off_tile(*entity);
    std::optional<World_Shared_Hold> hold;
    if (follow || journal == &host_committed_change_journal) hold.emplace();
    // What a creature carries moves with it, so its stacks reach the consumers before the creature does.
    if (follow) synchronize_authoritative_entity_item_positions(entity);
    apply_counted_revision(&entity->revision, operation);
    CommittedWorldChange change{CommittedWorldObjectKind::ENTITY, operation, entity->id, entity->revision, 0};
    if (entity->id != 0 && found) change.place = entity_place(holder, *entity);
    change.continuous_only = continuous_only;
    return record_committed_world_change(journal, change, &entity->journal_entry);
}
