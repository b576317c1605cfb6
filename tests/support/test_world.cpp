/*
 * Builds, runs and tears down the game world that tests play in, on top of the game's process-wide
 * state. A test calls start(), adds chunks and players, runs frames and ends with stop(). The
 * runtime binding points into the Test_World object, while chunks, groups and players live in
 * global storage. That is why a separate reset clears the globals between tests.
 */
#include "tests/support/test_world.h"

#include "game/behaviour/game_rules.h"
#include "game/block/resource_blocks.h"
#include "game/chunk/chunk_claims.h"
#include "game/chunk/chunk.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/chunk/chunk_group_threads.h"
#include "game/chunk/tilemap.h"
#include "game/economy/exchange_ids.h"
#include "game/player/authoritative_players.h"
#include "game/player/world_budgets.h"
#include "game/player_contract/player_contract_operations.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/simulation/chunk_group_reset.h"
#include "game/simulation/chunk_group_step.h"
#include "game/simulation/player_creature_limit.h"
#include "game/simulation/player_stockpile_limit.h"
#include "game/simulation/player_timetable.h"
#include "game/stockpile/stockpile_world.h"
#include "game/task/player_task_limit.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "game/world_runtime/world_runtime_binding.h"

#include <algorithm>
#include <iterator>

void reset_game_state_of_tests() {
    // Comes first, so that no group thread is still working on the storage cleared below.
    shutdown_chunk_groups();
    reset_authoritative_host();
    // Players with their task managers, chunks, stockpiles and their id counter, groups, contracts with
    // their id counter, the exchange's ids: as a world reset leaves them (the other id counters are bound
    // with a world, which `Test_World` makes anew).
    deinit_authoritative_players();
    reset_tilemap_chunk_storage();
    deinit_authoritative_stockpiles();
    reset_tilemap_chunk_group_storage();
    reset_player_contract_authoritative_runtime();
    reset_exchange_ids();
    rebuild_tilemap(&world_tilemap);
    reset_home_chunk_claims();
    reset_resource_block_warnings();

    // The values must stand in the order of WORLD_BUDGET, since they are copied by position. The
    // static_assert catches a missing or extra entry but not two that are swapped.
    const s64 budgets[] = {DEFAULT_WORLD_CREATURE_LIMIT, DEFAULT_WORLD_TASK_LIMIT, DEFAULT_WORLD_STOCKPILE_LIMIT,
                           DEFAULT_WORLD_CONTRACT_LIMIT, DEFAULT_WORLD_ANIMAL_LIMIT};
    static_assert(std::size(budgets) == static_cast<std::size_t>(WORLD_BUDGET::COUNT));
    std::copy(std::begin(budgets), std::end(budgets), world_budget_limits);
    address_budget_percent = DEFAULT_ADDRESS_BUDGET_PERCENT;
    address_stockpile_limit = DEFAULT_ADDRESS_STOCKPILE_LIMIT;
    player_task_limit = DEFAULT_PLAYER_TASK_LIMIT;
    player_creature_limit = DEFAULT_PLAYER_CREATURE_LIMIT;
    player_stockpile_limit = DEFAULT_PLAYER_STOCKPILE_LIMIT;
    reset_world_budget_refusals();
    reset_player_addresses();
    reset_unloaded_owned_creatures();
    task_seek_shortcut_enabled = true;
    // Replaces the binding with an empty one, dropping pointers into an earlier test's world.
    bind_world_runtime({});
    reset_game_rules();
}

void Test_World::start() {
    // The runtime receives the addresses of this object's own fields, so the object must stay
    // alive until stop() unbinds them.
    bind_world_runtime({.fixed_step = &fixed_step,
                        .time_scale = &time_scale,
                        .world_seed = &world_seed,
                        .next_block_id = &block_ids,
                        .next_entity_id = &entity_ids,
                        .next_item_id = &item_ids,
                        .next_craft_order_id = &craft_order_ids,
                        .next_task_id = &task_ids,
                        .world_clock = &clock,
                        .live_craft_order_count = &live_craft_order_count});
    // The game's rules as the server's start-up installs them.
    install_game_rules();
    rebuild_tilemap(&world_tilemap);
    init_tilemap(&world_tilemap);
}

void Test_World::stop() {
    // Same order as in the full reset: threads first, then chunks and groups. Players, stockpiles
    // and contracts have no call of their own here; reset_game_state_of_tests() has one for each.
    shutdown_chunk_groups();
    reset_tilemap_chunk_storage();
    reset_tilemap_chunk_group_storage();
    rebuild_tilemap(&world_tilemap);
    bind_world_runtime({});
    reset_game_rules();
}

// The order sets what each stage sees. The timetable pass reads the time at which the frame
// begins, because the clock moves only at the end: from 0 with a first frame of 0.5, it sees 0.
// Migration comes before the groups run, so an entity that crosses a border during the step is
// moved in the next frame.
void Test_World::frame(f64 real_seconds) {
    reconcile_all_player_timetables(clock.elapsed_game_seconds);
    drain_authoritative_game_commands();
    migrate_group_crossers();
    run_chunk_groups(real_seconds);
    commit_authoritative_world_changes();
    world_clock_advance(clock, real_seconds);
}

Chunk* Test_World::grass_chunk_in_a_group(chunk_key key) {
    Chunk* chunk = init_chunk(key);
    chunk->tiles.fill(TILE_TYPE::GRASS);
    // Tiles and state are set before the chunk joins, so the group receives it already generated.
    chunk->generation_state = ChunkGenerationState::READY;
    add_chunk_to_a_group_or_make_a_new_one(chunk);
    return chunk;
}

Chunk* Test_World::grass_chunk_in_its_own_group(chunk_key key) {
    Chunk* chunk = init_chunk(key);
    if (!chunk) return nullptr;
    chunk->tiles.fill(TILE_TYPE::GRASS);
    chunk->generation_state = ChunkGenerationState::READY;
    ChunkGroup* group = activate_new_group();
    // The link is made by hand, bypassing the joining rule. The chunk's pointer, its stored group
    // id and the group's key list must all agree.
    chunk->group = group;
    chunk->chunk_group = group->id;
    group->chunks.push_back(chunk->key);
    return chunk;
}

Player* Test_World::add_player_with_task_manager(player_id id) {
    Player player;
    init_player_defaults(&player);
    // Set after the defaults, so they cannot overwrite it.
    player.id = id;
    player.task_manager = new TaskManager;
    init_task_manager(player.task_manager);
    // The table gets a copy that shares the task manager pointer. The local goes away, so the
    // returned pointer is looked up from the table.
    authoritative_players[id] = player;
    return get_player(id);
}
