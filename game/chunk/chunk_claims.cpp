/*
 * Gives each player a home chunk by walking a spiral of candidates until one passes the distance
 * rules. A candidate must first be accepted by the storing hook, and then enters two tables that
 * hold the same claims under different keys: one answers repeated requests by an owner, the other
 * gives chunks their owner. The spiral index saved with a claim moves the starting point of later
 * searches.
 */
#include "game/chunk/chunk_claims.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/chunk/tilemap.h"

#include <algorithm>
#include <cmath>

std::unordered_map<player_id, ChunkClaim> home_chunk_claims_by_owner;
std::unordered_map<chunk_key, ChunkClaim, Chunk_Key_Hash> home_chunk_claims_by_key;
s64 next_home_claim_spiral_index = 0;

s64 home_claim_round(f32 v) {
    if (v >= 0.0f) return static_cast<s64>(std::floor(v + 0.5f));
    // Negative values are mirrored, rounded and mirrored back: -2.5 becomes 2.5, floor(3.0) is 3,
    // and the answer is -3. Adding 0.5 to -2.5 directly would floor to -2.
    return -static_cast<s64>(std::floor(-v + 0.5f));
}

chunk_key home_claim_candidate(s64 index) {
    const f32 angle = static_cast<f32>(index) * HOME_CLAIM_GOLDEN_ANGLE;
    const f32 root = static_cast<f32>(std::sqrt(static_cast<f64>(static_cast<f32>(std::max<s64>(index, 0)))));
    // The radius grows with the square root of the index: 20 chunks at index 0, which gives chunk
    // (20, 0), and 20 + 7 * 2 = 34 at index 4.
    const f32 r = HOME_CLAIM_BASE_RADIUS + HOME_CLAIM_RADIUS_GROWTH * root;
    const f32 c = static_cast<f32>(std::cos(static_cast<f64>(angle)));
    const f32 s = static_cast<f32>(std::sin(static_cast<f64>(angle)));
    return chunk_key(home_claim_round(c * r), home_claim_round(s * r));
}

bool chunk_intersects_reserved_home_center(chunk_key key) {
    const ChunkTileBounds bounds = chunk_world_tile_bounds(key);
    // Clamping 0 into the chunk's bounds yields its tile nearest to the centre on this axis. Chunk
    // (19, 0) starts at tile 608, exactly on the radius, and is reserved; chunk (20, 0) starts at
    // 640 and is not.
    const f32 dx = static_cast<f32>(std::clamp<s64>(0, bounds.first.x, bounds.last.x));
    const f32 dy = static_cast<f32>(std::clamp<s64>(0, bounds.first.y, bounds.last.y));
    return dx * dx + dy * dy <= HOME_CLAIM_RESERVED_RADIUS * HOME_CLAIM_RESERVED_RADIUS;
}

bool claim_too_close_to_existing(chunk_key key) {
    for (const auto& [owner, claim] : home_chunk_claims_by_owner) {
        const s64 dx = claim.key.x - key.x;
        const s64 dy = claim.key.y - key.y;
        // The comparison is strict: a home 7 chunks away along one axis gives 49 and is allowed,
        // while an offset of (5, 4) gives 41 and is too close.
        if (dx * dx + dy * dy < HOME_CLAIM_MIN_DISTANCE_SQUARED) return true;
    }
    return false;
}

bool chunk_home_claim_candidate_valid(chunk_key key) {
    if (chunk_intersects_reserved_home_center(key)) return false;
    if (home_chunk_claims_by_key.contains(key)) return false;
    return !claim_too_close_to_existing(key);
}

HomeChunkClaimResult allocate_home_chunk_claim(player_id owner) {
    if (auto found = home_chunk_claims_by_owner.find(owner); found != home_chunk_claims_by_owner.end()) {
        return {true, found->second};
    }
    // The search runs on a copy: the next index moves only when a claim is remembered, so a refused store
    // is tried again from the same index.
    s64 index = next_home_claim_spiral_index;
    for (s64 tried = 0; tried < HOME_CLAIM_CANDIDATE_BUDGET; ++tried, ++index) {
        const chunk_key key = home_claim_candidate(index);
        if (!chunk_home_claim_candidate_valid(key)) continue;
        const ChunkClaim claim{key, owner, index};
        // A claim counts only once it is stored; without a port nothing can store it.
        auto accept = chunk_lifecycle_hooks().accept_home_chunk_claim_target;
        if (!accept || !accept(claim)) return {};
        remember_chunk_claim(claim);
        log(LOG_NONE, LOG_TOPIC_CONTENT, "Claimed home chunk % for player % at spiral index %.", key, owner, index);
        return {true, claim};
    }
    log(LOG_ERROR, LOG_TOPIC_CONTENT, "Could not find a valid home chunk claim for player % after % candidates.", owner,
        HOME_CLAIM_CANDIDATE_BUDGET);
    return {};
}

void remember_chunk_claim(const ChunkClaim& claim) {
    home_chunk_claims_by_owner[claim.owner_id] = claim;
    home_chunk_claims_by_key[claim.key] = claim;
    // The index only rises, so claims may be remembered in any order: index 5 followed by index 2
    // leaves it at 6.
    if (claim.spiral_index >= next_home_claim_spiral_index) next_home_claim_spiral_index = claim.spiral_index + 1;
    // The groups read a chunk's owner while they step; this runs between their steps.
    if (Chunk* chunk = get_chunk(claim.key)) chunk->owner_id = claim.owner_id;
}

void apply_chunk_claim_owner(Chunk* chunk) {
    if (!chunk) return;
    auto found = home_chunk_claims_by_key.find(chunk->key);
    // `find` is used so that asking about an unclaimed key adds no empty entry to the table.
    chunk->owner_id = found == home_chunk_claims_by_key.end() ? 0 : found->second.owner_id;
}

void reset_home_chunk_claims() {
    home_chunk_claims_by_owner.clear();
    home_chunk_claims_by_key.clear();
    next_home_claim_spiral_index = 0;
}

s64 area_tile_count(world_tile a, world_tile b) {
    // Both corners count, hence the + 1 on each axis: (0, 0) and (3, 1) span 4 * 2 = 8 tiles.
    return (std::max(a.x, b.x) - std::min(a.x, b.x) + 1) * (std::max(a.y, b.y) - std::min(a.y, b.y) + 1);
}

bool area_command_allowed(world_tile a, world_tile b) {
    // Testing the chunk first bounds each side to 32 tiles, so the count below cannot overflow
    // however far apart the given corners are.
    if (world_tile_to_chunk_key(a) != world_tile_to_chunk_key(b)) return false;
    return area_tile_count(a, b) <= AREA_COMMAND_MAX_TILES;
}
