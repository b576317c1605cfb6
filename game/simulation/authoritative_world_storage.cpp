#include "game/simulation/authoritative_world_storage.h"

#include "game/block/craft_order_ids.h"
#include "game/object/records/workshop.h"
#include "game/block/workshop_placement.h"
#include "game/simulation/chunk_group_reset.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/object/records/exchange.h"
#include "game/economy/exchange_ids.h"
#include "game/economy/exchange_market.h"
#include "game/player/authoritative_players.h"
#include "game/player_contract/player_contract_operations.h"
#include "game/stockpile/stockpile_world.h"
#include "game/task/task_manager.h"

void reset_authoritative_world_storage() {
    require_off_group_threads("the world storage's reset");
    deinit_authoritative_players();
    reset_tilemap_chunk_storage();
    deinit_authoritative_stockpiles();
    reset_tilemap_chunk_group_storage();
    // The table, the next contract id and the change revision: a world made anew starts them all again.
    reset_player_contract_authoritative_runtime();
    reset_craft_order_ids();
    reset_exchange_ids();
}

void deinit_authoritative_chunk_contents(Chunk* chunk) {
    if (!chunk) return;
    require_off_group_threads("a chunk's workshops and exchanges teardown");
    // A block marked DESTROYED but still stored owns its orders and stacks all the same: it is torn down too.
    bucket_array_for_each(&kind_array<Workshop>(&chunk->blocks),
                          [](Workshop& workshop) { deinit_workshop_authoritative_runtime(&workshop); });
    bucket_array_for_each(&kind_array<Exchange>(&chunk->blocks),
                          [](Exchange& exchange) { deinit_exchange_authoritative_runtime(&exchange); });
}
