#include "game/simulation/authoritative_chunk_generation.h"

#include "game/block/block_spawn.h"
#include "game/chunk/terrain.h"
#include "game/chunk/world_tile_chance.h"
#include "game/entity/entity_spawn.h"

namespace {

// Whether any of the eight neighbours of the chunk-local tile is WATER. Neighbours inside the chunk are
// read from its tiles, which generation made equal to the procedural terrain; those beyond its edges are
// evaluated, so a loaded or unloaded neighbour chunk judges alike.
bool has_water_neighbour(const Chunk* chunk, s64 tx, s64 ty, world_tile tile) {
    for (s64 dy = -1; dy <= 1; dy += 1) {
        for (s64 dx = -1; dx <= 1; dx += 1) {
            if (dx == 0 && dy == 0) continue;
            const s64 nx = tx + dx;
            const s64 ny = ty + dy;
            TILE_TYPE kind;
            if (nx >= 0 && nx < CHUNK_TILES && ny >= 0 && ny < CHUNK_TILES) {
                kind = chunk->tiles[static_cast<std::size_t>(local_tile_index(vec2l{nx, ny}))];
            } else {
                kind = procedural_terrain_type(world_tile(wrapping_add(tile.x, dx), wrapping_add(tile.y, dy)));
            }
            if (kind == TILE_TYPE::WATER) return true;
        }
    }
    return false;
}

}  // namespace

void populate_authoritative_generated_chunk(Chunk* chunk, EntityStorage* generated_entities) {
    if (!chunk) return;
    for (s64 ty = 0; ty < CHUNK_TILES; ty += 1) {
        for (s64 tx = 0; tx < CHUNK_TILES; tx += 1) {
            if (chunk->tiles[static_cast<std::size_t>(local_tile_index(vec2l{tx, ty}))] != TILE_TYPE::GRASS) continue;
            const world_tile tile = chunk_tile_to_world_tile(chunk->key, vec2l{tx, ty});

            // The neighbour test costs up to eight terrain evaluations, so it runs only when the chance
            // would place a tree.
            if (world_tile_chance(tile, WORLD_TILE_CHANCE_TREE) > GENERATED_TREE_THRESHOLD &&
                !has_water_neighbour(chunk, tx, ty, tile)) {
                add_generated_block_to_chunk<Tree>(chunk, tile);
            }
            if (world_tile_chance(tile, WORLD_TILE_CHANCE_IRONORE) > GENERATED_IRONORE_THRESHOLD)
                add_generated_block_to_chunk<IronOre>(chunk, tile);
            if (world_tile_chance(tile, WORLD_TILE_CHANCE_BUSH) > GENERATED_BUSH_THRESHOLD)
                add_generated_block_to_chunk<Bush>(chunk, tile);

            const bool occupied = block_tile_is_occupied(chunk, tile);
            const world_pos centre = tile_to_world_center(tile);
            if (world_tile_chance(tile, WORLD_TILE_CHANCE_COW) > GENERATED_COW_THRESHOLD && !occupied)
                add_generated_entity_to_storage<Cow>(generated_entities, centre);
            if (world_tile_chance(tile, WORLD_TILE_CHANCE_PIG) > GENERATED_PIG_THRESHOLD && !occupied)
                add_generated_entity_to_storage<Pig>(generated_entities, centre);
        }
    }
}
