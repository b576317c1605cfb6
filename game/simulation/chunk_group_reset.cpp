/*
 * Empties every chunk group and the tilemap-wide indexes that refer to their contents. Within a
 * group, creatures are visited while their records still exist, because their trees and index
 * entries are reached through them; the entity storage goes later. Vectors are swapped with empty
 * temporaries, which gives up their memory where `clear` would keep the capacity. State held
 * outside the groups is reset once, after the loop.
 */
#include "game/simulation/chunk_group_reset.h"

#include "definitions/logger.h"
#include "game/navigation/unreachable_walk_targets.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/walk_search_budget.h"
#include "game/entity/creature_effects.h"
#include "game/entity/creature_view.h"
#include "game/stockpile/stockpile_hauling.h"

#include <vector>

namespace {

// Drops the index entries of a creature and of the stacks it carries, and frees its behaviour tree, which
// nothing else would free once the storage is gone.
template <class Kind>
void forget_creature(Kind& record) {
    Entity& creature = family_base<Entity>(record);
    if (record.behaviour) {
        // Tested only when a tree exists, so a world whose creatures have none can be reset
        // without the hook.
        if (!creature_teardown_hooks.free_creature_behaviour)
            fatal_assertion("creature % has a behaviour tree and no teardown installed to free it", creature.id);
        creature_teardown_hooks.free_creature_behaviour(&creature);
    }
    world_tilemap.entity_group_index.erase(creature.id);
    // The slots name the stacks whose locators must go, so they are read before the swap below
    // drops them. Id 0 is an empty slot and has no locator.
    for (const ItemSlot& slot : creature.item_slots.slots)
        if (slot.stack_id != 0) item_locator_table_remove(&world_tilemap.item_locators, slot.stack_id);
    std::vector<ItemSlot>().swap(creature.item_slots.slots);
}

}  // namespace

CreatureTeardownHooks creature_teardown_hooks;

void reset_tilemap_chunk_group_storage() {
    for (ChunkGroup& group : world_tilemap.chunk_groups) {
        // Must run before `reset_entity_storage` below, which would take the behaviour pointers
        // away with the records.
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&group.entities),
                                  [](Kind& creature) { forget_creature(creature); });
        });
        for (const ItemStack& stack : group.item_pool.stacks)
            if (stack.id != 0) item_locator_table_remove(&world_tilemap.item_locators, stack.id);
        std::vector<ItemStack>().swap(group.item_pool.stacks);
        std::vector<ItemPlacement>().swap(group.item_pool.placements);
        std::vector<ItemSlot>().swap(group.world_item_slots.slots);
        // The count moves on instead of returning to 0, so one remembered from before the reset no
        // longer matches.
        group.world_item_slots.changes += 1;
        group.ground_walk = {};
        reset_ground_stack_index(&group.ground_stacks);
        reset_ground_stack_index(&group.stockpile_stacks);
        reset_committed_change_journal(&group.committed_changes);
        EconomicEventList().swap(group.economic_events.events);
        reset_entity_storage(&group.entities);
        std::vector<chunk_key>().swap(group.chunks);
        group.active = false;
    }
    reset_walk_search_budgets();
    forget_unreachable_walk_targets();
    reset_creature_effects();
    reset_creature_view();
    // The stacks are gone, and their waits for a new haul with them.
    reset_stockpile_haul_waits();
    std::vector<ChunkGroup*>().swap(world_tilemap.active_groups);
    // Sweeps out entries that no creature or stack visited above accounted for.
    world_tilemap.entity_group_index.clear();
    item_locator_table_clear(&world_tilemap.item_locators);
}
