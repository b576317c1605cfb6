/*
 * Decides whether a tile is grass or water from layered noise plus a bump centred on the world's
 * origin. One tile can be asked about on its own, while chunk generation fills a whole chunk four
 * tiles at a time. Both paths repeat the same octave sum and share the final threshold, so a
 * change to one sum must be made in the other too, or their answers drift apart.
 */
#include "game/chunk/terrain.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/noise/noise.h"

#include <cmath>

namespace {

// The noise coordinate of a tile's sample: tile * 32 wraps as tile arithmetic does (keys come from
// clients), then the offset and the scale in f32.
f32 sample_coordinate(s64 tile) {
    return (static_cast<f32>(wrapping_multiply(tile, TILE_SIZE)) + TERRAIN_SAMPLE_OFFSET) * TERRAIN_NOISE_SCALE;
}

}  // namespace

// A Gaussian of the distance from tile (0, 0): the full amplitude there, about 0.37 of it where
// the squared distance is twice the variance.
f32 central_mountain_bump(world_tile tile) {
    const f32 dx = static_cast<f32>(wrapping_subtract(tile.x, 0));
    const f32 dy = static_cast<f32>(wrapping_subtract(tile.y, 0));
    const f32 d2 = dx * dx + dy * dy;
    const f32 e = -d2 / (2.0f * TERRAIN_BUMP_VARIANCE);
    return TERRAIN_BUMP_AMPLITUDE * static_cast<f32>(std::exp(static_cast<f64>(e)));
}

TILE_TYPE terrain_type_from_noise(world_tile tile, f32 n) {
    const f32 h = n + central_mountain_bump(tile);
    return h >= 0.0f ? TILE_TYPE::GRASS : TILE_TYPE::WATER;
}

f32 terrain_noise(world_tile tile) {
    const f32 sx = sample_coordinate(tile.x);
    const f32 sy = sample_coordinate(tile.y);
    f32 n = noise2(sx, sy);
    f32 f = 2.0f;
    for (s64 octave = 1; octave < TERRAIN_OCTAVES; octave += 1) {
        // Each octave doubles the frequency and halves the weight: the second adds noise2(2x, 2y)
        // / 2, the third noise2(4x, 4y) / 4.
        n = n + noise2(sx * f, sy * f) / f;
        f = f * 2.0f;
    }
    return n;
}

TILE_TYPE procedural_terrain_type(world_tile tile) { return terrain_type_from_noise(tile, terrain_noise(tile)); }

void generate_chunk(Chunk* chunk, EntityStorage* generated_entities) {
    if (!chunk) return;
    const ChunkLifecycleHooks& hooks = chunk_lifecycle_hooks();
    if (hooks.validate_chunk_generation_inputs_for_target)
        hooks.validate_chunk_generation_inputs_for_target(chunk, generated_entities);
    log(LOG_NONE, LOG_TOPIC_CONTENT, "Generating chunk %", chunk->key);

    const chunk_key key = chunk->key;
    for (s64 ty = 0; ty < CHUNK_TILES; ty += 1) {
        const f32 sy = sample_coordinate(wrapping_add(wrapping_multiply(key.y, CHUNK_TILES), ty));
        // CHUNK_TILES must be a multiple of 4, or the last batch would run past the row's end.
        for (s64 tx = 0; tx < CHUNK_TILES; tx += 4) {
            std::array<f32, 4> xs;
            for (s64 j = 0; j < 4; j += 1) xs[j] = sample_coordinate(wrapping_add(wrapping_multiply(key.x, CHUNK_TILES), tx + j));
            std::array<f32, 4> n = noise2x4(xs, sy);
            f32 f = 2.0f;
            for (s64 octave = 1; octave < TERRAIN_OCTAVES; octave += 1) {
                std::array<f32, 4> scaled;
                for (s64 j = 0; j < 4; j += 1) scaled[j] = xs[j] * f;
                const std::array<f32, 4> m = noise2x4(scaled, sy * f);
                for (s64 j = 0; j < 4; j += 1) n[j] = n[j] + m[j] / f;
                f = f * 2.0f;
            }
            for (s64 j = 0; j < 4; j += 1) {
                const world_tile tile = chunk_tile_to_world_tile(key, vec2l{tx + j, ty});
                chunk->tiles[static_cast<std::size_t>(local_tile_index(vec2l{tx + j, ty}))] = terrain_type_from_noise(tile, n[j]);
            }
        }
    }

    // Runs last, so that the hook finds every tile's terrain already set.
    if (hooks.populate_generated_chunk_for_target) hooks.populate_generated_chunk_for_target(chunk, generated_entities);
}
