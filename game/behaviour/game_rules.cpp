/*
 * Fills the function tables through which lower layers call the game's rules, and empties them
 * again. Installing mixes direct assignments with calls to installers that write their own entries
 * into shared tables. Nothing here runs a rule; control comes back later through the tables, so
 * they must be filled before the first chunk loads.
 */
#include "game/behaviour/game_rules.h"

#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/fobble_behaviour.h"
#include "game/behaviour/fobble_update.h"
#include "game/behaviour/haul_leaves.h"
#include "game/behaviour/need_leaves.h"
#include "game/behaviour/work_leaves.h"
#include "game/block/resource_blocks.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tilemap_teardown_hooks.h"
#include "game/economy/exchange_custody.h"
#include "game/entity/animal_update.h"
#include "game/entity/creature_effects.h"
#include "game/entity/entity_item_holder.h"
#include "game/item/item_holders.h"
#include "game/simulation/authoritative_world_storage.h"
#include "game/simulation/chunk_group_reset.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/stockpile/stockpile_item_holder.h"
#include "game/task/task_claims.h"
#include "game/task/task_effects.h"
#include "game/task/task_manager.h"
#include "game/task/task_release.h"

void install_game_rules() {
    tilemap_teardown_hooks.deinit_block_runtime = deinit_authoritative_chunk_contents;
    creature_teardown_hooks.free_creature_behaviour = free_creature_behaviour;
    // A chunk's acting set is built by the rules it is stepped with, so these go in before any chunk loads.
    reset_resource_block_warnings();
    install_block_updates();
    install_animal_updates(&chunk_group_update_table);
    // Shares the table with the animals' installer and writes only the fobbles' entry, at the type
    // code minus 1: a code of 3 would land at index 2.
    install_fobble_update(&chunk_group_update_table);
    install_task_effect_rules(&creature_effect_rules);
    // Before any stack is loaded into a stockpile or onto a carrier.
    install_stockpile_item_holder(&item_holder_table);
    install_entity_item_holder(&item_holder_table);
    install_walk_and_work_leaves();
    install_haul_leaves();
    install_hunt_and_need_leaves();
    install_item_announcement_hook();
    install_stockpile_haul_claim();
    install_withdrawal_custody_claim();
    install_behaviour_release_hook();
}

void reset_game_rules() {
    tilemap_teardown_hooks = {};
    creature_teardown_hooks = {};
    chunk_group_update_table = {};
    // This table goes through its own reset instead of an assignment of {}, because its default
    // effects must remain.
    reset_creature_effect_rules();
    item_holder_table = {};
    reset_behaviour_tick_table();
    // Assigning {} puts the whole struct back to its defaults, so a hook set by anyone else is
    // dropped too.
    resource_block_hooks = {};
    task_claim_hooks = {};
    task_release_hooks = {};
}
