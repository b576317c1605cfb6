#include "tests/support/test_world.h"

#include "game/behaviour/game_rules.h"
#include "game/chunk/chunk.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/chunk/chunk_group_threads.h"
#include "game/chunk/tilemap.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/simulation/chunk_group_reset.h"
#include "game/simulation/chunk_group_step.h"
#include "game/simulation/player_timetable.h"
#include "game/task/task_manager.h"
#include "game/world_runtime/world_runtime_binding.h"

void Test_World::start() {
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
    shutdown_chunk_groups();
    reset_tilemap_chunk_storage();
    reset_tilemap_chunk_group_storage();
    rebuild_tilemap(&world_tilemap);
    bind_world_runtime({});
    reset_game_rules();
}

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
    chunk->group = group;
    chunk->chunk_group = group->id;
    group->chunks.push_back(chunk->key);
    return chunk;
}

Player* Test_World::add_player_with_task_manager(player_id id) {
    Player player;
    init_player_defaults(&player);
    player.id = id;
    player.task_manager = new TaskManager;
    init_task_manager(player.task_manager);
    authoritative_players[id] = player;
    return get_player(id);
}
